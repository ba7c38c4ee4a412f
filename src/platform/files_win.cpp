// The file calls of files.h on Windows: file attributes for the kind of a path, FindFirstFileA
// and FindNextFileA for the directory listing, and CreateFileA on the link itself
// (FILE_FLAG_OPEN_REPARSE_POINT) for EDIT's scratch file, so that a symbolic link or junction at
// its name is refused rather than followed.
//
// Windows has no file modes: the scratch file gets the access list its folder hands down, as
// every file the user's programs create there does. Paths are the console's bytes, given to the
// "A" functions in the system's code page, as the console always did.
#include <windows.h>

#include <algorithm>
#include <memory>

#include "platform/files.h"

namespace vorn::platform {
namespace {

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

void set_why(std::string* why, DWORD err) {
  if (!why) return;
  char text[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0, text,
                           sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.')) --n;
  *why = n > 0 ? std::string(text, n) : "system error " + std::to_string(err);
}

// A regular file on a disk, as opposed to a device ("CON", "NUL") or a pipe.
PathKind kind_of_target(const std::string& path) {
  Handle f{CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return PathKind::OTHER;  // a dangling link, a device we may not open
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(f.h) != FILE_TYPE_DISK || !GetFileInformationByHandle(f.h, &info)) return PathKind::OTHER;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::DIRECTORY : PathKind::FILE;
}

// Opens `path` itself, never the target of a link at it. Refuses a link, a directory and
// anything not on a disk (ERROR_CANT_ACCESS_FILE / ERROR_DIRECTORY as the reason).
HANDLE open_own_file(const std::string& path, DWORD access, DWORD disposition, std::string* why) {
  HANDLE h = CreateFileA(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    set_why(why, GetLastError());
    return h;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  DWORD refused = 0;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info))
    refused = ERROR_CANT_ACCESS_FILE;
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    refused = ERROR_CANT_ACCESS_FILE;
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    refused = ERROR_DIRECTORY;
  if (refused == 0) return h;
  CloseHandle(h);
  set_why(why, refused);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

PathKind path_kind(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return PathKind::MISSING;
  if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
    PathKind k = kind_of_target(path);
    return k == PathKind::DIRECTORY ? PathKind::LINKED_DIRECTORY : k;
  }
  if (a & FILE_ATTRIBUTE_DIRECTORY) return PathKind::DIRECTORY;
  return kind_of_target(path);
}

bool list_directory(const std::string& dir, std::vector<DirEntry>& out) {
  out.clear();
  const bool has_separator = !dir.empty() && (dir.back() == '/' || dir.back() == '\\');
  const std::string prefix = has_separator ? dir : dir + "/";
  if (path_kind(dir) != PathKind::DIRECTORY && path_kind(dir) != PathKind::LINKED_DIRECTORY) return false;
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA((prefix + "*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;  // an empty drive root
  std::unique_ptr<void, BOOL (*)(HANDLE)> closer(h, FindClose);
  do {
    std::string name = found.cFileName;
    if (name == "." || name == "..") continue;
    out.push_back({name, path_kind(prefix + name)});
  } while (FindNextFileA(h, &found));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

bool write_private_file(const std::string& path, const std::string& text, std::string* why) {
  Handle f{open_own_file(path, GENERIC_WRITE, OPEN_ALWAYS, why)};
  if (f.h == INVALID_HANDLE_VALUE) return false;
  if (!SetEndOfFile(f.h)) {  // OPEN_ALWAYS keeps an older file's bytes: cut them off
    set_why(why, GetLastError());
    return false;
  }
  const char* p = text.data();
  size_t n = text.size();
  while (n > 0) {
    const DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    DWORD w = 0;
    if (!WriteFile(f.h, p, chunk, &w, nullptr) || w == 0) {
      set_why(why, w == 0 ? ERROR_DISK_FULL : GetLastError());
      return false;
    }
    p += w;
    n -= w;
  }
  return true;
}

bool read_private_file(const std::string& path, size_t limit, std::string& out, bool* too_long,
                       std::string* why) {
  out.clear();
  if (too_long) *too_long = false;
  Handle f{open_own_file(path, GENERIC_READ, OPEN_EXISTING, why)};
  if (f.h == INVALID_HANDLE_VALUE) return false;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.h, buf, sizeof buf, &n, nullptr)) {
      set_why(why, GetLastError());
      out.clear();
      return false;
    }
    if (n == 0) return true;
    if (out.size() + n > limit) {
      if (too_long) *too_long = true;
      out.clear();
      return false;
    }
    out.append(buf, n);
  }
}

SecretRead read_secret_file(const std::string& path, size_t limit, std::string& out, std::string* why) {
  out.clear();
  Handle f{CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return SecretRead::MISSING;
    set_why(why, err);
    return SecretRead::FAILED;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(f.h) != FILE_TYPE_DISK || !GetFileInformationByHandle(f.h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return SecretRead::NOT_REGULAR;
  const unsigned long long size =
      (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > limit) {
    set_why(why, ERROR_FILE_TOO_LARGE);
    return SecretRead::FAILED;
  }
  out.resize(static_cast<size_t>(size));
  size_t got = 0;
  while (got < out.size()) {
    DWORD n = 0;
    if (!ReadFile(f.h, out.data() + got, static_cast<DWORD>(out.size() - got), &n, nullptr)) {
      set_why(why, GetLastError());
      explicit_bzero(out.data(), out.size());
      out.clear();
      return SecretRead::FAILED;
    }
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return SecretRead::READ;
}

}  // namespace vorn::platform
