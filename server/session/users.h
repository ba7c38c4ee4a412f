// The users who may log in: a salted SHA-256 of each password in Config::users, from --user with
// --password or --password-file, or from a --users file of "name:salthex:sha256hex" lines.
#pragma once

#include <string>
#include <string_view>

namespace vorn::server {

struct Config;

// Computes SHA-256(salt || password) (OpenSSL), without copying the password.
std::string password_hash(const std::string& salt, std::string_view password);
// Adds or replaces a user with a fresh random salt.
void add_user(Config& cfg, const std::string& name, const std::string& password);
// Reads "name:salthex:hashhex" lines ('#' starts a comment). Returns false with why on error.
bool load_users_file(Config& cfg, const std::string& path, std::string& why);
// Checks a password in constant time with respect to its contents.
bool check_password(const Config& cfg, const std::string& user, std::string_view password);

}  // namespace vorn::server
