// The users who may log in, each password kept only as a PBKDF2-HMAC-SHA256 hash with its salt
// and iteration count (Config::users): from --user with --password or --password-file, or from
// a --users file of the lines --hash-password writes:
//   name:pbkdf2-sha256:ITERATIONS:salthex:hashhex
// Lines of the older form "name:salthex:sha256hex" (one salted SHA-256) are still accepted, and
// named in a start-up warning: a hash that costs one digest lets a stolen file be guessed at
// billions a second.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::server {

struct Config;
struct UserEntry;

// The tag of the hash in a users line.
inline constexpr std::string_view PBKDF2_TAG = "pbkdf2-sha256";

// The hash of password under e's salt and kind: PBKDF2-HMAC-SHA256 with e.iterations (OpenSSL),
// or the old SHA-256(salt || password) when e.iterations is 0. "" when OpenSSL failed (which
// never matches a stored hash).
std::string password_hash(const UserEntry& e, std::string_view password);

// Adds or replaces a user, hashed with a fresh random salt and cfg.hash_iterations.
void add_user(Config& cfg, const std::string& name, std::string_view password);

// The users-file line of a user (without its line end).
std::string users_line(const std::string& name, const UserEntry& e);

// Reads the lines of a users file ('#' starts a comment). false with why on a line it cannot
// read. Adds to warnings what the start-up should say about the file: a mode that lets group or
// others read it, and each line of the old kind.
bool load_users_file(Config& cfg, const std::string& path, std::string& why,
                     std::vector<std::string>& warnings);

// Checks a password in constant time with respect to its contents; an unknown user costs the
// same hash as a known one.
bool check_password(const Config& cfg, const std::string& user, std::string_view password);

}  // namespace vorn::server
