// Helpers shared by the NTLS engine's tests: hex, files, a fresh PKI per test process made by the
// project's own script, and connected loopback sockets.
#pragma once

#include "tlcp/tlcp_int.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tlcp_test {

using vorn::tlcp::Bytes;

inline Bytes unhex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string hex(vorn::tlcp::ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += d[c >> 4], s += d[c & 15];
  return s;
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The back end under test: ctest runs every case of these binaries once per back end
// (VORN_TLCP_TEST_BACKEND=openssl or gcrypt) and once with the choice per operation (unset). A
// back end the build lacks ends the binary before any case runs, so it cannot pass unseen.
inline const std::string& backend_under_test() {
  static const std::string name = [] {
    const char* b = getenv("VORN_TLCP_TEST_BACKEND");
    if (b == nullptr || *b == '\0') return std::string("best");
    if (!vorn::tlcp::use_backend(b)) {
      fprintf(stderr, "VORN_TLCP_TEST_BACKEND=%s: no such back end in this build\n", b);
      exit(2);
    }
    return std::string(b);
  }();
  return name;
}
inline const std::string& BACKEND_CHOSEN_BEFORE_MAIN = backend_under_test();

inline std::string vectors_dir() { return std::string(VORN_SOURCE_DIR) + "/tests/tlcp/vectors"; }

// A temporary directory removed at exit; one fresh PKI in it per test process.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/vorn-tlcp-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path + "'";
    (void)!system(cmd.c_str());
  }
};

inline const std::string& pki_dir() {
  static TempDir dir;
  static bool made = [] {
    const std::string cmd =
        std::string(VORN_SOURCE_DIR) + "/scripts/make-test-pki '" + dir.path + "/pki' >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) throw std::runtime_error("make-test-pki failed");
    return true;
  }();
  (void)made;
  static const std::string p = dir.path + "/pki/tlcp";
  return p;
}

// A connected pair of TCP sockets on 127.0.0.1 (port chosen by the system).
inline std::pair<int, int> tcp_pair() {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  int c = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("cannot connect");
  int s = accept(l, nullptr, nullptr);
  close(l);
  return {c, s};
}

}  // namespace tlcp_test
