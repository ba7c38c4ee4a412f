// Users and password hashes (see users.h).
#include "session/users.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fstream>

#include "core/config.h"

namespace vorn::server {

std::string password_hash(const std::string& salt, std::string_view password) {
  // Salt and password go in one after the other: no joined copy of the password to wipe.
  unsigned char md[SHA256_DIGEST_LENGTH] = {0};
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, salt.data(), salt.size()) == 1 &&
            EVP_DigestUpdate(ctx, password.data(), password.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, md, &n) == 1;
  EVP_MD_CTX_free(ctx);
  // A failed digest never matches a stored hash: an empty result has the wrong length.
  return ok ? std::string(reinterpret_cast<char*>(md), sizeof md) : std::string();
}

void add_user(Config& cfg, const std::string& name, const std::string& password) {
  UserEntry e;
  e.salt.resize(16);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(e.salt.data()), 16) != 1) e.salt.assign(16, 'v');
  e.hash = password_hash(e.salt, password);
  cfg.users[name] = e;
}

namespace {
bool from_hex(const std::string& h, std::string& out) {
  if (h.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < h.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int a = nib(h[i]), b = nib(h[i + 1]);
    if (a < 0 || b < 0) return false;
    out.push_back(static_cast<char>(a * 16 + b));
  }
  return true;
}
}  // namespace

bool load_users_file(Config& cfg, const std::string& path, std::string& why) {
  std::ifstream f(path);
  if (!f) {
    why = "cannot read users file " + path;
    return false;
  }
  std::string line;
  int n = 0;
  while (std::getline(f, line)) {
    ++n;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t a = line.find(':'), b = line.rfind(':');
    UserEntry e;
    if (a == std::string::npos || a == b || a == 0 || !from_hex(line.substr(a + 1, b - a - 1), e.salt) ||
        !from_hex(line.substr(b + 1), e.hash) || e.hash.size() != SHA256_DIGEST_LENGTH) {
      why = path + ":" + std::to_string(n) + ": expected name:salthex:sha256hex";
      return false;
    }
    cfg.users[line.substr(0, a)] = e;
  }
  return true;
}

bool check_password(const Config& cfg, const std::string& user, std::string_view password) {
  auto it = cfg.users.find(user);
  // Hash even for an unknown user so that the time taken does not tell whether the user exists.
  std::string salt = it == cfg.users.end() ? std::string(16, 'x') : it->second.salt;
  std::string h = password_hash(salt, password);
  if (it == cfg.users.end() || h.size() != it->second.hash.size()) return false;
  return CRYPTO_memcmp(h.data(), it->second.hash.data(), h.size()) == 0;
}

}  // namespace vorn::server
