// Users and password hashes (see users.h).
#include "session/users.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/config.h"

namespace vorn::server {

// Turns passwords into salted hashes, reads and writes them as text lines, and checks logins
// against them. Entries reach cfg.users in two ways: add_user hashes a plain password, and
// load_users_file parses lines in the form users_line produces. check_password later repeats the
// hash with the stored entry's own salt and iteration count and compares the results. The
// iteration count selects the algorithm throughout, so it and the salt must be set before
// password_hash runs.
std::string password_hash(const UserEntry& e, std::string_view password) {
  unsigned char md[SHA256_DIGEST_LENGTH] = {0};
  bool ok = false;
  if (e.iterations > 0) {
    ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                           reinterpret_cast<const unsigned char*>(e.salt.data()),
                           static_cast<int>(e.salt.size()), e.iterations, EVP_sha256(), sizeof md, md) == 1;
  } else {
    // Salt and password go in one after the other: no joined copy of the password to wipe.
    unsigned int n = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx, e.salt.data(), e.salt.size()) == 1 &&
         EVP_DigestUpdate(ctx, password.data(), password.size()) == 1 && EVP_DigestFinal_ex(ctx, md, &n) == 1;
    // Accepts null, so a failed allocation needs no branch of its own.
    EVP_MD_CTX_free(ctx);
  }
  // A failed hash never matches a stored one: an empty result has the wrong length.
  return ok ? std::string(reinterpret_cast<char*>(md), sizeof md) : std::string();
}

void add_user(Config& cfg, const std::string& name, std::string_view password) {
  UserEntry e;
  e.iterations = cfg.hash_iterations;
  e.salt.resize(16);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(e.salt.data()), 16) != 1) e.salt.assign(16, 'v');
  e.hash = password_hash(e, password);
  cfg.users[name] = e;
}

namespace {

std::string to_hex(const std::string& b) {
  static const char digits[] = "0123456789abcdef";
  std::string r;
  // Unsigned, so that byte 0xe9 gives index 14 and then 9 ("e9"); a negative char would index
  // outside digits.
  for (unsigned char c : b) {
    r.push_back(digits[c >> 4]);
    r.push_back(digits[c & 15]);
  }
  return r;
}

// Fails on an odd length or a non-hex character, and out may then hold the bytes decoded so far.
// Empty input succeeds with an empty result.
bool from_hex(std::string_view h, std::string& out) {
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

// The ':'-separated fields of a line.
std::vector<std::string_view> fields_of(std::string_view line) {
  // The views point into the caller's text, which must outlive them. Empty fields are kept: "a::b"
  // gives three.
  std::vector<std::string_view> f;
  while (true) {
    size_t c = line.find(':');
    f.push_back(line.substr(0, c));
    if (c == std::string_view::npos) return f;
    line.remove_prefix(c + 1);
  }
}

// One users line into e: the new kind (5 fields) or the old one (3). false when it is neither.
bool parse_users_line(std::string_view line, std::string& name, UserEntry& e) {
  const std::vector<std::string_view> f = fields_of(line);
  std::string_view salt, hash;
  if (f.size() == 5 && f[1] == PBKDF2_TAG) {
    // strtol needs a terminated string, which a view into the line is not.
    const std::string digits(f[2]);
    char* end = nullptr;
    const long n = std::strtol(digits.c_str(), &end, 10);
    // Trailing characters, as in "1000x", leave end short of the terminator. The lower bound keeps
    // 0 for the old kind; the upper one makes the cast to int fit and also refuses strtol's
    // overflow result.
    if (digits.empty() || *end != '\0' || n < 1 || n > 100'000'000) return false;
    e.iterations = static_cast<int>(n);
    salt = f[3];
    hash = f[4];
  } else if (f.size() == 3) {
    e.iterations = 0;
    salt = f[1];
    hash = f[2];
  } else {
    return false;
  }
  name.assign(f[0]);
  // The hash must decode to exactly 32 bytes, that is 64 hex digits. On false, name and e may be
  // partly filled.
  return !name.empty() && from_hex(salt, e.salt) && from_hex(hash, e.hash) &&
         e.hash.size() == SHA256_DIGEST_LENGTH;
}

// A file of password hashes that others may read can be guessed at offline.
void warn_about_mode(int fd, const std::string& path, std::vector<std::string>& warnings) {
  struct stat st {};
  // Mode 0640 has the group read bit and goes on to the warning; 0600 returns here, as does a
  // failed fstat.
  if (::fstat(fd, &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  warnings.push_back("users file " + path + " can be read by group or others (mode " + mode +
                     "): its hashes can be guessed at offline; chmod 600 " + path);
}

}  // namespace

std::string users_line(const std::string& name, const UserEntry& e) {
  // Three fields, so that parse_users_line reads the entry back with iterations 0.
  if (e.iterations == 0) return name + ":" + to_hex(e.salt) + ":" + to_hex(e.hash);
  return name + ":" + std::string(PBKDF2_TAG) + ":" + std::to_string(e.iterations) + ":" + to_hex(e.salt) +
         ":" + to_hex(e.hash);
}

bool load_users_file(Config& cfg, const std::string& path, std::string& why,
                     std::vector<std::string>& warnings) {
  // This descriptor serves only the mode check; the lines are read through the stream.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::ifstream f(path);
  if (fd < 0 || !f) {
    if (fd >= 0) ::close(fd);
    why = "cannot read users file " + path;
    return false;
  }
  warn_about_mode(fd, path, warnings);
  ::close(fd);
  std::string line, name;
  int n = 0;
  while (std::getline(f, line)) {
    // Blank and comment lines count too, so the number in a message matches the file.
    ++n;
    // getline removes only the newline; a CR left behind would make the hash field fail as hex.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    UserEntry e;
    if (!parse_users_line(line, name, e)) {
      why = path + ":" + std::to_string(n) + ": expected name:" + std::string(PBKDF2_TAG) +
            ":iterations:salthex:hashhex (vornd --hash-password NAME writes one)";
      return false;
    }
    if (e.iterations == 0)
      warnings.push_back("users file " + path + ":" + std::to_string(n) + ": user '" + name +
                         "' has an old salted SHA-256 hash; write a new line with vornd --hash-password " +
                         name);
    // A repeated name replaces the earlier entry. Users stored before a bad line stay in cfg.
    cfg.users[name] = e;
  }
  return true;
}

bool check_password(const Config& cfg, const std::string& user, std::string_view password) {
  auto it = cfg.users.find(user);
  // Hash even for an unknown user, as a new line would, so that the time taken does not tell
  // whether the user exists.
  UserEntry unknown;
  unknown.salt.assign(16, 'x');
  unknown.iterations = cfg.hash_iterations;
  const UserEntry& e = it == cfg.users.end() ? unknown : it->second;
  std::string h = password_hash(e, password);
  // Tested only after hashing, to keep the unknown-user path as slow. Equal lengths also keep the
  // comparison within both buffers.
  if (it == cfg.users.end() || h.size() != e.hash.size()) return false;
  return CRYPTO_memcmp(h.data(), e.hash.data(), h.size()) == 0;
}

}  // namespace vorn::server
