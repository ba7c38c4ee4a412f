// The test PKI of scripts/make-test-pki (see that script for what it holds), made once per test
// process in a temporary folder and removed at exit. Header-only; needs VORN_SOURCE_DIR, which
// vorn_test defines.
//
//   const std::string& root = vorn::testsupport::test_pki();   // root/ssl, root/gmssl, root/tlcp, ...
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace vorn::testsupport {

// The folder the script filled. Throws when it cannot be made (the test then fails with the text).
inline const std::string& test_pki() {
  struct Dir {
    std::string path;
    Dir() {
      char tmpl[] = "/tmp/vorn-test-pki-XXXXXX";
      if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
      path = tmpl;
      const std::string cmd =
          std::string(VORN_SOURCE_DIR) + "/scripts/make-test-pki '" + path + "' >/dev/null 2>&1";
      if (::system(cmd.c_str()) != 0) throw std::runtime_error("make-test-pki failed");
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Dir dir;
  return dir.path;
}

}  // namespace vorn::testsupport
