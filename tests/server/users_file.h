// A users file for vornd's --users, made by vornd --hash-password as an administrator would: each
// name's password is NAME-pw. Removed when it goes out of scope. Header-only.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>

namespace vorn::testraw {

struct UsersFile {
  std::string path;
  // Lines for names, with extra_args given to vornd before --hash-password (--hash-iterations N).
  explicit UsersFile(std::initializer_list<const char*> names, const std::string& extra_args = "") {
    char tmpl[] = "/tmp/vornd-users-XXXXXX";
    int fd = ::mkstemp(tmpl);  // mode 0600
    if (fd >= 0) ::close(fd);
    path = tmpl;
    for (const char* n : names) {
      std::string cmd = "echo '" + std::string(n) + "-pw' | " + VORN_BIN_DIR + "/vornd " + extra_args +
                        " --hash-password " + n + " >> " + path;
      if (std::system(cmd.c_str()) != 0) path.clear();
    }
  }
  ~UsersFile() { ::unlink(path.c_str()); }
  UsersFile(const UsersFile&) = delete;
  UsersFile& operator=(const UsersFile&) = delete;
};

}  // namespace vorn::testraw
