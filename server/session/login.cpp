// Strict incremental parser of the plain login text (see login.h for the grammar).
#include "session/login.h"

#include <cctype>

#include "engine/database.h"

namespace vorn::server {
namespace {

// A cursor over the received text that distinguishes "ran out of bytes" (the login may still be
// arriving) from "saw a wrong byte".
struct Scan {
  std::string_view s;
  size_t i = 0;
  bool eof() const { return i >= s.size(); }
};

enum class Step { OK, MORE, BAD };

// Expects the literal lit at the cursor.
Step lit(Scan& c, std::string_view lit) {
  for (char ch : lit) {
    if (c.eof()) return Step::MORE;
    if (c.s[c.i] != ch) return Step::BAD;
    ++c.i;
  }
  return Step::OK;
}

// Reads a single-quoted value with '' standing for one quote; the opening quote is already
// consumed. A NUL or line break inside a value is refused.
// A quote at the very end of the text closes the value only for the last clause (final): any
// other value must be followed by more clauses, and the quote may be the first of a pair.
template <class Text>
Step quoted(Scan& c, Text& out, bool final = false) {
  out.clear();
  while (true) {
    if (c.eof()) return Step::MORE;
    char ch = c.s[c.i++];
    if (ch == '\0' || ch == '\n' || ch == '\r') return Step::BAD;
    if (ch != '\'') {
      out.push_back(ch);
      continue;
    }
    if (c.eof()) return final ? Step::OK : Step::MORE;
    if (c.s[c.i] == '\'') {
      out.push_back('\'');
      ++c.i;
      continue;
    }
    return Step::OK;
  }
}

// Reads " KEY = 'value'" (the leading blank included).
Step clause(Scan& c, std::string_view key, std::string& out, bool final = false) {
  std::string head = " ";
  head += key;
  head += " = '";
  Step st = lit(c, head);
  if (st != Step::OK) return st;
  return quoted(c, out, final);
}

// True when the text at the cursor starts (or, if the text ends early, could start) with lit.
bool at(const Scan& c, std::string_view lit) {
  size_t n = std::min(lit.size(), c.s.size() - c.i);
  return c.s.substr(c.i, n) == lit.substr(0, n) && c.i < c.s.size();
}

LoginParse fail(std::string* why, const char* what) {
  if (why) *why = what;
  return LoginParse::MALFORMED;
}

}  // namespace

LoginParse parse_login(std::string_view text, LoginRequest& out, std::string* why) {
  // The secure transports send the login in a zero-filled buffer: the text ends at the first NUL.
  size_t nul = text.find('\0');
  bool padded = nul != std::string_view::npos;
  if (padded) {
    for (size_t k = nul; k < text.size(); ++k)
      if (text[k] != '\0') return fail(why, "bytes after the login's zero fill");
    text = text.substr(0, nul);
  }
  Scan c{text};
  LoginRequest r;
  auto more_or = [&](Step st, const char* what) {
    return st == Step::MORE && !padded ? LoginParse::INCOMPLETE : fail(why, what);
  };

  Step st = lit(c, "login database = ");
  if (st != Step::OK) return more_or(st, "login text does not start with 'login database = '");
  size_t start = c.i;
  while (!c.eof() && c.s[c.i] != ' ') ++c.i;
  if (c.eof()) return more_or(Step::MORE, "login text ends in the database name");
  r.database.assign(text.substr(start, c.i - start));
  if (!valid_database_name(r.database)) return fail(why, "invalid database name");

  // The user and password clauses have no blanks around their '='.
  if ((st = lit(c, " user='")) != Step::OK) return more_or(st, "bad user clause");
  if ((st = quoted(c, r.user)) != Step::OK) return more_or(st, "bad user value");
  if ((st = lit(c, " password='")) != Step::OK) return more_or(st, "bad password clause");
  if ((st = quoted(c, r.password)) != Step::OK) return more_or(st, "bad password value");

  struct Opt {
    const char* key;
    std::optional<std::string>* dst;
  } opts[] = {{"encryptor", &r.encryptor},
              {"char_set", &r.char_set},
              {"time_zone", &r.time_zone},
              {"iso_level", &r.iso_level}};
  for (auto& o : opts) {
    std::string head = std::string(" ") + o.key + " = '";
    if (!at(c, head)) continue;
    if (c.s.size() - c.i < head.size()) return more_or(Step::MORE, "login text ends in a clause");
    std::string v;
    if ((st = clause(c, o.key, v)) != Step::OK) return more_or(st, "bad optional clause");
    *o.dst = std::move(v);
  }
  if (at(c, " lock_timeout = ")) {
    if ((st = lit(c, " lock_timeout = ")) != Step::OK) return more_or(st, "bad lock_timeout");
    int64_t v = 0;
    size_t digits = 0;
    while (!c.eof() && std::isdigit(static_cast<unsigned char>(c.s[c.i]))) {
      v = v * 10 + (c.s[c.i++] - '0');
      if (++digits > 9) return fail(why, "lock_timeout out of range");
    }
    if (c.eof()) return more_or(Step::MORE, "login text ends in lock_timeout");
    if (digits == 0) return fail(why, "lock_timeout is not a number");
    r.lock_timeout = static_cast<int32_t>(v);
  }
  std::string ac;
  if ((st = clause(c, "auto_commit", ac)) != Step::OK) return more_or(st, "bad auto_commit clause");
  if (ac == "on")
    r.auto_commit = true;
  else if (ac == "off")
    r.auto_commit = false;
  else
    return fail(why, "auto_commit is neither 'on' nor 'off'");
  if ((st = clause(c, "version", r.version, true)) != Step::OK) return more_or(st, "bad version clause");
  if (r.version != "202") return fail(why, "unsupported login version");
  if (!c.eof()) return fail(why, "bytes after the version clause");
  out = std::move(r);
  return LoginParse::COMPLETE;
}

}  // namespace vorn::server
