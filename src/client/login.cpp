// The login message: one line of text whose pieces and order the server expects exactly. Values
// inside single quotes have their own single quotes doubled, so that no value can end its quotes
// early and add clauses of its own; the database name goes in unquoted and is therefore checked.
#include "client/login.h"

#include <cstdio>
#include <cstring>

namespace vorn::client {
namespace {

// Appends to a fixed buffer and remembers whether anything did not fit.
struct Builder {
  char* out;
  size_t capacity;  // including the NUL
  size_t len = 0;
  bool overflow = false;

  void put(const char* s, size_t n) {
    if (overflow || len + n + 1 > capacity) {
      overflow = true;
      return;
    }
    std::memcpy(out + len, s, n);
    len += n;
    out[len] = '\0';
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void put_quoted_value(const char* s) {
    for (const char* p = s; *p; ++p) {
      if (*p == '\'')
        put("''", 2);
      else
        put(p, 1);
    }
  }
};

}  // namespace

int build_login_message(const LoginValues& v, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return -1;
  out[0] = '\0';
  Builder b{out, capacity};
  b.put("login database = ");
  b.put(v.database ? v.database : "");
  b.put(" user='");
  b.put_quoted_value(v.user ? v.user : "");
  b.put("' password='");
  b.put_quoted_value(v.password ? v.password : "");
  b.put("'");
  struct Optional {
    const char* head;
    const char* value;
  };
  const Optional optional[] = {{" encryptor = '", v.encryptor},
                               {" char_set = '", v.char_set},
                               {" time_zone = '", v.time_zone},
                               {" iso_level = '", v.iso_level}};
  for (const Optional& o : optional) {
    if (o.value == nullptr) continue;
    b.put(o.head);
    b.put_quoted_value(o.value);
    b.put("'");
  }
  if (v.lock_timeout > 0) {
    char digits[20];  // any int32 in decimal, with its sign and NUL
    int k = std::snprintf(digits, sizeof digits, "%d", v.lock_timeout);
    b.put(" lock_timeout = ");
    b.put(digits, static_cast<size_t>(k));
  }
  b.put(v.auto_commit ? " auto_commit = 'on'" : " auto_commit = 'off'");
  b.put(" version = '");
  b.put(LOGIN_VERSION);
  b.put("'");
  if (b.overflow) {
    out[0] = '\0';
    return -1;
  }
  return static_cast<int>(b.len);
}

const char* database_name_problem(const char* database) {
  if (database == nullptr || *database == '\0') return "a database name is required";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(database); *p; ++p) {
    if (*p == ' ') return "the database name contains a blank";
    if (*p == '\'' || *p == '"') return "the database name contains a quote";
    if (*p < 0x20 || *p == 0x7f) return "the database name contains a control character";
  }
  return nullptr;
}

}  // namespace vorn::client
