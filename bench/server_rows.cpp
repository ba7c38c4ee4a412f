// How fast vornd sends a large row set: "select * from big" on the demo database (1,000,000 rows,
// six columns), read over loopback by a minimal decoder that only walks the framing. This is the
// server's share of the console's million-row listing; the console's own benchmark measures the
// whole path.
#define VORN_FIXTURE_NO_GTEST
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "../tests/support/vornd_fixture.h"

namespace {

struct Stream {
  int fd;
  std::unique_ptr<char[]> buf{new char[1 << 16]};
  size_t pos = 0, end = 0;
  void fill() {
    ssize_t r = ::recv(fd, buf.get(), 1 << 16, 0);
    if (r <= 0) throw std::runtime_error("vornd closed the connection");
    pos = 0;
    end = static_cast<size_t>(r);
  }
  uint8_t byte() {
    if (pos == end) fill();
    return static_cast<uint8_t>(buf[pos++]);
  }
  int32_t i32() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | byte();
    return static_cast<int32_t>(v);
  }
  void skip(size_t n) {
    while (n > 0) {
      if (pos == end) fill();
      size_t k = std::min(n, end - pos);
      pos += k;
      n -= k;
    }
  }
};

vorn::testsupport::VorndConfig demo_config() {
  vorn::testsupport::VorndConfig cfg;
  cfg.databases = {};
  cfg.args = {"--create-demo", "--quiet"};
  cfg.ready_timeout_ms = 300000;
  return cfg;
}

// One server for the whole run; its destructor at exit stops it and removes its directory.
vorn::testsupport::Vornd& server() {
  static vorn::testsupport::Vornd srv(demo_config());
  return srv;
}

int login(const vorn::testsupport::Vornd& srv) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(srv.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  std::string l = "login database = demo user='" + srv.user() + "' password='" + srv.password() +
                  "' auto_commit = 'on' version = '202'";
  ::send(fd, l.data(), l.size(), 0);
  char k = 0;
  if (::recv(fd, &k, 1, 0) != 1 || k != 'K') throw std::runtime_error("login refused");
  return fd;
}

void BM_VorndSendsMillionRows(benchmark::State& state) {
  auto& srv = server();
  if (!srv.running()) {
    state.SkipWithError(srv.error().c_str());
    return;
  }
  int fd = login(srv);
  Stream in{fd};
  const std::string q = "select * from big";
  std::string req = "?";
  uint32_t n = htonl(static_cast<uint32_t>(q.size()));
  req.append(reinterpret_cast<char*>(&n), 4);
  req += q;
  req.push_back('\0');
  req.append(4, '\0');
  int64_t rows = 0, bytes = 0;
  for (auto _ : state) {
    ::send(fd, req.data(), req.size(), 0);
    int32_t cols = 0;
    while (true) {
      uint8_t t = in.byte();
      if (t == 'K') break;
      if (t == 'A') {
        cols = in.i32();
        for (int c = 0; c < cols; ++c) {
          in.skip(static_cast<size_t>(in.i32()));
          in.skip(12);
        }
      } else if (t == 'R') {
        for (int c = 0; c < cols; ++c) {
          int32_t len = in.i32();
          in.skip(static_cast<size_t>(len));
          bytes += 4 + len;
        }
        ++rows;
      } else {
        state.SkipWithError("unexpected tag in the response");
        break;
      }
    }
  }
  ::close(fd);
  state.SetItemsProcessed(rows);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_VorndSendsMillionRows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
