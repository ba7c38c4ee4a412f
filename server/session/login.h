// The plain login text, parsed strictly. The client sends one line with no terminator:
//   login database = NAME user='U' password='P'[ encryptor = 'E'][ char_set = 'C']
//   [ time_zone = 'T'][ iso_level = 'I'][ lock_timeout = N] auto_commit = 'on'|'off'
//   version = '202'
// with the clauses in exactly this order and single quotes inside values doubled. Because there
// is no terminator, the reader feeds what has arrived so far and asks whether the text is
// complete yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "session/secret.h"

namespace vorn::server {

struct LoginRequest {
  std::string database, user;
  SecretText password;  // wiped when it is freed; cleared once the login is decided
  std::optional<std::string> encryptor, char_set, time_zone, iso_level;
  int32_t lock_timeout = 0;  // 0 when the clause is absent
  bool auto_commit = true;
  std::string version;
};

enum class LoginParse { COMPLETE, INCOMPLETE, MALFORMED };

// Parses text (the bytes received so far). COMPLETE fills out; INCOMPLETE means that a longer
// text could still be a valid login; MALFORMED means that no continuation can be. Bytes after the
// closing version clause make the text MALFORMED, except NUL fill (the 256-byte login buffer of
// the secure transports). why names the first problem for the server log.
LoginParse parse_login(std::string_view text, LoginRequest& out, std::string* why = nullptr);

}  // namespace vorn::server
