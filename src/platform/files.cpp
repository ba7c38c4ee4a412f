// The file calls of files.h on POSIX: lstat/stat for the kind of a path, opendir/readdir for the
// directory listing, and open with O_NOFOLLOW for EDIT's scratch file.
#include "platform/files.h"
#include "platform/output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string.h>
#include <memory>

namespace vorn::platform {
namespace {

PathKind kind_of(const struct stat& s) {
  if (S_ISREG(s.st_mode)) return PathKind::FILE;
  if (S_ISDIR(s.st_mode)) return PathKind::DIRECTORY;
  return PathKind::OTHER;
}

// Closes the descriptor on every way out of the function that holds it; the negative value of a
// failed open is skipped.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Callers pass errno right after the failed call, before another call can change it. A null why
// drops the reason.
void set_why(std::string* why, int err) {
  if (why) *why = std::strerror(err);
}

}  // namespace

PathKind path_kind(const std::string& path) {
  struct stat s {};
  if (::lstat(path.c_str(), &s) != 0) return PathKind::MISSING;
  if (!S_ISLNK(s.st_mode)) return kind_of(s);
  if (::stat(path.c_str(), &s) != 0) return PathKind::OTHER;  // a dangling link
  PathKind k = kind_of(s);
  return k == PathKind::DIRECTORY ? PathKind::LINKED_DIRECTORY : k;
}

bool list_directory(const std::string& dir, std::vector<DirEntry>& out) {
  out.clear();
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return false;
  // Entry names are relative to dir, while path_kind resolves against the current directory, so
  // the prefix is needed: "a" and "a/" both give "a/".
  const std::string prefix = (!dir.empty() && dir.back() == '/') ? dir : dir + "/";
  while (const dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // An entry removed since readdir returned it is still listed, with kind MISSING.
    out.push_back({name, path_kind(prefix + name)});
  }
  // Bytes compare as unsigned, so "B" sorts before "a" and non-ASCII names come after ASCII ones.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

bool write_private_file(const std::string& path, const std::string& text, std::string* why) {
  FdCloser f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) {
    set_why(why, errno);
    return false;
  }
  // An older file keeps its mode under O_CREAT; this one holds statement text.
  if (::fchmod(f.fd, 0600) != 0) {
    set_why(why, errno);
    return false;
  }
  // The mode is already 0600 here, so the text never lies in a file with an older, wider mode. A
  // nonzero result is the error number.
  if (int e = fd_write_all(f.fd, text.data(), text.size())) {
    set_why(why, e);
    return false;
  }
  return true;
}

bool read_private_file(const std::string& path, size_t limit, std::string& out, bool* too_long,
                       std::string* why) {
  out.clear();
  if (too_long) *too_long = false;
  FdCloser f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  struct stat s {};
  // When open fails, fstat is not called, so errno still belongs to the call that failed.
  if (f.fd < 0 || ::fstat(f.fd, &s) != 0) {
    set_why(why, errno);
    return false;
  }
  if (!S_ISREG(s.st_mode)) {
    // No system call failed here, so errno holds no reason and one is supplied.
    set_why(why, EINVAL);
    return false;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      set_why(why, errno);
      out.clear();
      return false;
    }
    if (n == 0) return true;
    // Tested before appending, so out never exceeds limit. With limit 100000, reads of 65536 and
    // 34464 bytes pass; one more byte fails, with *why left untouched.
    if (out.size() + static_cast<size_t>(n) > limit) {
      if (too_long) *too_long = true;
      out.clear();
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

SecretRead read_secret_file(const std::string& path, size_t limit, std::string& out, std::string* why) {
  out.clear();
  // Without O_NONBLOCK a named pipe put in the file's place would hold the console until a
  // writer comes.
  FdCloser f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) {
    if (errno == ENOENT) return SecretRead::MISSING;
    set_why(why, errno);
    return SecretRead::FAILED;
  }
  struct stat s {};
  if (::fstat(f.fd, &s) != 0) {
    set_why(why, errno);
    return SecretRead::FAILED;
  }
  if (!S_ISREG(s.st_mode)) return SecretRead::NOT_REGULAR;
  // Mode 0640 or 0604 gives SHARED; 0600 passes.
  if (s.st_mode & (S_IRGRP | S_IROTH)) return SecretRead::SHARED;
  if (static_cast<unsigned long long>(s.st_size) > limit) {
    set_why(why, EFBIG);
    return SecretRead::FAILED;
  }
  // Bytes appended to the file after fstat are not read, since the loop stops at this size.
  out.resize(static_cast<size_t>(s.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      set_why(why, errno);
      // clear() only resets the length and leaves the bytes in memory, so they are wiped first,
      // with a call the compiler may not optimize away.
      explicit_bzero(out.data(), out.size());
      out.clear();
      return SecretRead::FAILED;
    }
    if (n == 0) break;  // it shrank while it was read
    got += static_cast<size_t>(n);
  }
  // Shrinking keeps the same buffer, so no second copy of the secret arises.
  out.resize(got);
  return SecretRead::READ;
}

}  // namespace vorn::platform
