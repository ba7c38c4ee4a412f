// set_session_param: one session value changed during the session. The Connection keeps the new
// value first (so a later login with these values restores it), then the SET statement goes to
// the server; its outcome is not reported, as the operation returns nothing.
#include "client/session.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/execute.h"
#include "client/internal.h"

namespace vorn::client {
namespace {

// The value inside single quotes, its own single quotes doubled.
std::string quoted(const char* value) {
  std::string s = "'";
  for (const char* p = value; *p; ++p) {
    s += *p;
    if (*p == '\'') s += '\'';
  }
  s += '\'';
  return s;
}

// A signed decimal as the console has always read it: leading blanks, an optional sign, digits;
// 0 when no digit follows. Out-of-range values stop at the int32 limits instead of wrapping.
int32_t decimal_value(const char* text) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > static_cast<int64_t>(INT32_MAX) + 1) v = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  return static_cast<int32_t>(v);
}

// Drops the old copy; keeps a new one when there is a value. False when nothing is to be sent.
bool replace_text(char** field, const char* value) {
  std::free(*field);
  *field = nullptr;
  if (value == nullptr) return false;
  *field = dup_text(value);
  return true;
}

}  // namespace

void set_session_param(Connection* c, const char* name, const char* value) {
  if (c == nullptr || name == nullptr) return;
  std::string statement;
  if (!std::strcmp(name, "char_set")) {
    if (!replace_text(&c->char_set, value)) return;
    statement = "set client_encoding to " + quoted(value);
  } else if (!std::strcmp(name, "iso_level")) {
    if (!replace_text(&c->iso_level, value)) return;
    statement = "set transaction isolation  " + quoted(value);
  } else if (!std::strcmp(name, "time_zone")) {
    if (!replace_text(&c->time_zone, value)) return;
    statement = "set time zone " + quoted(value);
  } else if (!std::strcmp(name, "lock_timeout")) {
    if (value == nullptr) return;
    c->lock_timeout = decimal_value(value);
    statement = "set lock_timeout to " + std::to_string(c->lock_timeout);
  } else if (!std::strcmp(name, "auto_commit")) {
    if (value == nullptr) return;
    bool on = !std::strcmp(value, "on");
    if (!on && std::strcmp(value, "off")) return;
    c->auto_commit = on ? 1 : 0;
    statement = std::string("set auto commit ") + value;
  } else {
    return;
  }
  result::ResultSet* r = execute_sql(c, statement.c_str());
  cancel_rows(c, r);  // a server that answers with rows must not leave them on the connection
  result::result_free(r);
}

}  // namespace vorn::client
