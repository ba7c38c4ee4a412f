// Helpers shared by the NTLS engine's tests: hex, files, and from tests/support the test PKI
// and connected loopback sockets.
#pragma once

#include "tlcp/tlcp_int.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "../support/tcp_pair.h"
#include "../support/test_pki.h"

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

// The tlcp/ folder of the test PKI (tests/support/test_pki.h), one per test process.
inline const std::string& pki_dir() {
  static const std::string p = vorn::testsupport::test_pki() + "/tlcp";
  return p;
}

// A connected pair of TCP sockets on 127.0.0.1 (port chosen by the system): {client, server}.
using vorn::testsupport::tcp_pair;

}  // namespace tlcp_test
