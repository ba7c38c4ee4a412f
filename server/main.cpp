// vornd: the stand-in VORNDB server on SQLite. Reads the command line (options.h), prepares the
// databases asked for, listens (loopback unless told otherwise), prints one ready line and serves
// each connection on a thread of its own until SIGINT or SIGTERM (net/listener.h).
//
// Sections: start-up (memory, users, databases); serving (the stop signals, the listening socket);
// main.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <span>

#include "core/log.h"
#include "core/wire.h"
#include "engine/database.h"
#include "engine/demo.h"
#include "net/admission.h"
#include "net/listener.h"
#include "net/server.h"
#include "options.h"
#include "platform/net.h"
#include "session/users.h"

using namespace vorn::server;
namespace platform = vorn::platform;

namespace {

// ---- start-up ----

// A huge value passes through blocks of its size (SQLite's expanded value, the raw row chunk, the
// response buffer), and SQLite frees its own as soon as the row is stepped past, before the
// response buffer grows. glibc maps such blocks on their own, but freeing one raises its mapping
// threshold to that size (and its trim threshold to twice that): the blocks after it come from the
// session thread's arena, and their pages stay resident once freed, since free trims an arena only
// above the raised trim threshold and malloc_trim never trims the top of a thread's arena. A fixed
// threshold keeps every block above KEPT_CAPACITY in a mapping of its own, unmapped when it is
// freed; the smaller blocks, which row sets reuse, still come from the arenas.
void map_large_blocks_apart() {
#ifdef __GLIBC__
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(KEPT_CAPACITY));
#endif
}

int hash_password(StartUp& st) {
  std::string pw;
  std::getline(std::cin, pw);
  if (!pw.empty() && pw.back() == '\r') pw.pop_back();
  Config c;
  c.hash_iterations = st.cfg.hash_iterations;
  add_user(c, st.hash_name, pw);
  OPENSSL_cleanse(pw.data(), pw.size());
  std::printf("%s\n", users_line(st.hash_name, c.users[st.hash_name]).c_str());
  return 0;
}

// Adds the user of --user/--password; at least one user must exist afterwards.
void settle_users(StartUp& st) {
  Config& cfg = st.cfg;
  if (!st.user.empty()) {
    if (!st.have_password) die("--user needs --password or --password-file");
    add_user(cfg, st.user, st.password);
    std::fill(st.password.begin(), st.password.end(), '\0');
  } else if (st.have_password) {
    die("--password needs --user");
  }
  if (cfg.users.empty())
    die("no user: give --user and --password, or --users FILE (there is no built-in one)");
  for (const auto& [names, opt] : {std::pair{&cfg.debug_all_users, "--debug-pipe-all"},
                                   std::pair{&cfg.set_user_users, "--allow-set-user"}})
    for (const std::string& n : *names)
      if (!cfg.users.count(n)) die(std::string(opt) + " names an unknown user '" + n + "'");
}

void create_databases(const StartUp& st) {
  for (const auto& [name, file] : st.init_dbs) {
    std::string why;
    bool ok = file.empty() ? create_database(st.cfg.data_dir, name, "", false, why)
                           : create_database_from_file(st.cfg.data_dir, name, file, why);
    if (!ok) die(why);
  }
}

// The data folder, the demo database, the users and the databases the command line asks for.
// false when vornd has done its work (it only made the demo database).
bool prepare(StartUp& st) {
  Config& cfg = st.cfg;
  if (cfg.data_dir.empty()) die("--data DIR is required (see vornd --help)");
  struct stat dst;
  if (::stat(cfg.data_dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode))
    die("data folder " + cfg.data_dir + " does not exist");
  if (st.demo) {
    std::string why;
    if (!create_demo(cfg.data_dir, static_cast<long>(st.demo_rows), why)) die("demo database: " + why);
    if (st.user.empty() && cfg.users.empty()) {
      std::printf("vornd: created %s/demo.db\n", cfg.data_dir.c_str());
      return false;
    }
    log_line(cfg, "created " + cfg.data_dir + "/demo.db");
  }
  settle_users(st);
  // Said whatever --quiet asks: these are about the server's set-up, not about a session.
  for (const std::string& w : st.warnings) std::fprintf(stderr, "vornd: warning: %s\n", w.c_str());
  create_databases(st);
  std::string note = fit_descriptor_limit(cfg);
  if (!note.empty()) log_line(cfg, note);
  configure_sqlite(cfg);
  return true;
}

// ---- serving ----

int g_stop_pipe[2] = {-1, -1};

void on_signal(int) {
  char b = 's';
  (void)!::write(g_stop_pipe[1], &b, 1);
}

// Makes the stop pipe (sv.stop_fd) that SIGINT and SIGTERM write to.
void catch_stop_signals(Server& sv) {
  platform::net_startup();  // a client gone away is a failed send, not SIGPIPE
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) die("pipe failed");
  sv.stop_fd = g_stop_pipe[0];
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

platform::Socket make_listener(const Config& cfg, int& port) {
  uint32_t address = 0;
  if (!platform::parse_ipv4(cfg.listen_host.c_str(), &address))
    die("--listen needs a dotted IPv4 address, got '" + cfg.listen_host + "'");
  // A long accept queue: under a flood of connections a real client's connect still finds room
  // while the listener works through the queue (the kernel caps it at net.core.somaxconn).
  platform::Socket fd = platform::tcp_listen(address, static_cast<uint16_t>(cfg.listen_port), 4096);
  if (fd == platform::INVALID_SOCKET)
    die("cannot listen on " + cfg.listen_host + ":" + std::to_string(cfg.listen_port) + ": " +
        std::strerror(errno));
  port = platform::local_port(fd);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  map_large_blocks_apart();  // before any allocation it should govern, and before any thread
  Server sv;                 // outlives every session: the listener joins them all before it returns
  StartUp st(sv.cfg, sv.faults);
  parse_command_line(st, std::span<char*>(argv + 1, static_cast<size_t>(argc > 0 ? argc - 1 : 0)));
  switch (st.then) {
    case StartUp::Then::HELP: std::fputs(help_text().c_str(), stdout); return 0;
    case StartUp::Then::VERSION: std::printf("vornd %s\n", VORN_VERSION); return 0;
    case StartUp::Then::HASH_PASSWORD: return hash_password(st);
    case StartUp::Then::SERVE: break;
  }
  if (!prepare(st)) return 0;
  const Config& cfg = sv.cfg;
  if (!cfg.tls_dir.empty()) {
    std::string why;
    if (!load_secure_contexts(sv.secure, cfg.tls_dir, why)) die(why);
  }
  make_own_channel_key(sv);  // without it "~ssl~" logins are refused, everything else works
  catch_stop_signals(sv);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) die("pipe failed");
  int port = 0;
  platform::Socket lfd = make_listener(cfg, port);
  std::printf("vornd: ready on %s:%d\n", cfg.listen_host.c_str(), port);
  std::fflush(stdout);
  serve_connections(sv, lfd, st.lifeline, wake, g_stop_pipe[1]);
  return 0;
}
