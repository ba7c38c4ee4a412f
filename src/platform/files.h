// The file calls the console makes where the platforms differ: what a path names, the listing
// of a directory (the stand-in for the Windows file search), and the private scratch file of
// EDIT, which must never be written or read through a symbolic link.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vorn::platform {

enum class PathKind {
  MISSING,           // nothing there, or its status cannot be read
  FILE,              // a regular file (also through a symbolic link)
  DIRECTORY,         // a directory that is not reached through a symbolic link
  LINKED_DIRECTORY,  // a symbolic link to a directory
  OTHER,             // a device, pipe, socket or dangling link: nothing a script can be read from
};

// What `path` names. A symbolic link as the last component is looked at itself first: a link to a
// directory is LINKED_DIRECTORY, a link to a regular file is FILE.
PathKind path_kind(const std::string& path);

struct DirEntry {
  std::string name;  // the entry's name inside its directory, never "." or ".."
  PathKind kind;
};

// Lists the entries of directory `dir` (all but "." and ".."), sorted by name in byte order so
// that the order does not depend on the file system. False, with `out` empty, when the directory
// cannot be opened.
bool list_directory(const std::string& dir, std::vector<DirEntry>& out);

// Writes `text` to `path`, created with mode 0600 or truncated (and set to 0600), refusing a
// symbolic link at `path`. False with *why set (the system's reason) when it cannot be written
// whole.
bool write_private_file(const std::string& path, const std::string& text, std::string* why);

// Reads `path` whole into `out`, refusing a symbolic link and anything that is not a regular
// file. At most `limit` bytes are accepted: a longer file sets *too_long and returns false with
// `out` empty. False with *why set when it cannot be read.
bool read_private_file(const std::string& path, size_t limit, std::string& out, bool* too_long,
                       std::string* why);

// How reading a file of secrets (the console's password file) went.
enum class SecretRead {
  READ,         // `out` holds the file
  MISSING,      // there is no such file
  NOT_REGULAR,  // it is a folder, a device, a pipe: not read (a pipe would wait for a writer)
  SHARED,       // group or others may read it (POSIX modes): not read
  FAILED,       // it could not be read, or holds more than the limit: *why says why
};

// Reads the file of secrets `path` whole into `out`, which is sized once before the bytes arrive,
// so that no copy of them stays behind in memory set free; the caller wipes `out` when done. The
// checks are on the file itself (a symbolic link is followed to it): a regular file that neither
// group nor others may read (Windows has no such modes: its access lists are the folder's). At
// most `limit` bytes.
SecretRead read_secret_file(const std::string& path, size_t limit, std::string& out, std::string* why);

}  // namespace vorn::platform
