// The password file: where a login whose PASSWORD is empty (on the command line or at the prompt)
// finds its password, so that it need not be typed or put on a command line that other users of
// the machine can read. The file is VORNSQL_PASSFILE, else ~/.vornpass; each line is
//
//   host:port:database:user:password
//
// where a field that is "*" matches any value and "\:" and "\\" stand for a colon and a
// backslash (in the password too, which is the rest of the line). Blank lines and lines that
// begin with "#" are skipped; the first line that matches gives the password.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::console {

// What a line must match: the login's values as the console holds them (the port as its decimal
// text).
struct PassKey {
  std::string_view host;
  std::string_view port;
  std::string_view database;
  std::string_view user;
};

// The password file's path: VORNSQL_PASSFILE when set and not empty, else .vornpass in the home
// folder (HOME, or USERPROFILE); empty when there is none.
std::string password_file_path();

// Looks k up in the file text `text`: true, with the password written into `password` (reserved
// first, so that no copy of it is left in memory set free), for the first line that matches.
bool match_password(std::string_view text, const PassKey& k, std::string& password);

// Looks k up in the password file. A file that group or others may read is ignored with a line
// saying so (so is one that is no regular file, or cannot be read); a missing file says nothing.
// The bytes read are wiped before it returns; the password is never printed.
bool look_up_password(const PassKey& k, std::string& password);

}  // namespace vorn::console
