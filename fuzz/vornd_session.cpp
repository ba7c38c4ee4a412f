// Fuzzes a whole vornd session: the input is what a client sends on the socket. Inputs starting
// with the byte 'L' are taken as raw login bytes; all others follow a valid login and are taken as
// requests (statement frames, tags, garbage). The seed corpus holds hostile SQL too (the FTS3
// tokenizer, extensions, ATTACH, VACUUM INTO, huge values, pragmas off the allow-list, NUL bytes in
// a text), and loads cut after some batches. The session runs on a
// socket pair against a real database; the fuzzer only checks that it ends without a crash, a hang or a
// sanitizer report.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/database.h"
#include "engine/demo.h"
#include "net/connection.h"
#include "net/server.h"
#include "net/transport.h"
#include "platform/net.h"
#include "session/users.h"

using namespace vorn::server;

namespace {
// The server every fuzzed session belongs to, as main's would be in vornd.
Server& fuzz_server() {
  static Server sv;
  return sv;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/vornd-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  Config& cfg = fuzz_server().cfg;
  cfg.data_dir = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(fuzz_server().cfg.data_dir, ec);
  });
  cfg.quiet = true;
  cfg.login_timeout = 1;
  cfg.request_timeout = 1;
  cfg.statement_timeout_ms = 200;
  cfg.max_statement = 1 << 20;
  cfg.max_param = 1 << 20;
  cfg.max_params_total = 4 << 20;
  cfg.max_load_batch = 1 << 20;
  cfg.debug_pipe_enabled = true;  // the rights' paths are fuzzed too
  cfg.set_user_users = {"fuzz"};
  cfg.heap_limit = 256 << 20;
  configure_sqlite(cfg);
  add_user(cfg, "fuzz", "pw");
  make_own_channel_key(fuzz_server());
  std::string why;
  if (!create_database(tmpl, "test",
                       "create table t(id integer not null, v varchar(10), d date, b blob);"
                       "insert into t values(1,'a','2024-01-01',x'00'),(2,NULL,NULL,NULL);",
                       true, why))
    std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  std::string in;
  if (size > 0 && data[0] == 'L') {
    in.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  } else {
    in = "login database = test user='fuzz' password='pw' auto_commit = 'on' version = '202'";
    in.append(reinterpret_cast<const char*>(data), size);
  }
  std::thread session([fd = sv[1]] { run_session(fuzz_server(), fd); });
  // Write everything, then half-close: the session sees the end of its input.
  std::thread writer([&] {
    vorn::platform::sock_send_all(sv[0], in.data(), in.size());
    ::shutdown(sv[0], SHUT_WR);
  });
  char buf[65536];
  while (::recv(sv[0], buf, sizeof buf, 0) > 0) {}
  writer.join();
  session.join();
  ::close(sv[0]);
  return 0;
}
