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

// One parse: the cursor, whether the text came zero-filled (it is then whole: a missing byte makes
// it malformed rather than still arriving), and where the first problem is named.
struct Parse {
  Scan c;
  bool padded;
  std::string* why;
  // The verdict on a step that did not succeed.
  LoginParse failed(Step st, const char* what) const {
    return st == Step::MORE && !padded ? LoginParse::INCOMPLETE : fail(why, what);
  }
};

// What a part of the text comes to: nothing when it was read whole (the next part follows), else
// the verdict on the whole text.
using Verdict = std::optional<LoginParse>;

Verdict database_user_password(Parse& p, LoginRequest& r) {
  Scan& c = p.c;
  Step st = lit(c, "login database = ");
  if (st != Step::OK) return p.failed(st, "login text does not start with 'login database = '");
  size_t start = c.i;
  while (!c.eof() && c.s[c.i] != ' ') ++c.i;
  if (c.eof()) return p.failed(Step::MORE, "login text ends in the database name");
  r.database.assign(c.s.substr(start, c.i - start));
  if (!valid_database_name(r.database)) return fail(p.why, "invalid database name");
  // The user and password clauses have no blanks around their '='.
  if ((st = lit(c, " user='")) != Step::OK) return p.failed(st, "bad user clause");
  if ((st = quoted(c, r.user)) != Step::OK) return p.failed(st, "bad user value");
  if ((st = lit(c, " password='")) != Step::OK) return p.failed(st, "bad password clause");
  if ((st = quoted(c, r.password)) != Step::OK) return p.failed(st, "bad password value");
  return std::nullopt;
}

// The optional clauses, each when present, in their order.
Verdict optional_clauses(Parse& p, LoginRequest& r) {
  Scan& c = p.c;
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
    if (c.s.size() - c.i < head.size()) return p.failed(Step::MORE, "login text ends in a clause");
    std::string v;
    if (Step st = clause(c, o.key, v); st != Step::OK) return p.failed(st, "bad optional clause");
    *o.dst = std::move(v);
  }
  if (!at(c, " lock_timeout = ")) return std::nullopt;
  if (Step st = lit(c, " lock_timeout = "); st != Step::OK) return p.failed(st, "bad lock_timeout");
  int64_t v = 0;
  size_t digits = 0;
  while (!c.eof() && std::isdigit(static_cast<unsigned char>(c.s[c.i]))) {
    v = v * 10 + (c.s[c.i++] - '0');
    if (++digits > 9) return fail(p.why, "lock_timeout out of range");
  }
  if (c.eof()) return p.failed(Step::MORE, "login text ends in lock_timeout");
  if (digits == 0) return fail(p.why, "lock_timeout is not a number");
  r.lock_timeout = static_cast<int32_t>(v);
  return std::nullopt;
}

Verdict auto_commit_and_version(Parse& p, LoginRequest& r) {
  Scan& c = p.c;
  std::string ac;
  if (Step st = clause(c, "auto_commit", ac); st != Step::OK) return p.failed(st, "bad auto_commit clause");
  if (ac == "on")
    r.auto_commit = true;
  else if (ac == "off")
    r.auto_commit = false;
  else
    return fail(p.why, "auto_commit is neither 'on' nor 'off'");
  if (Step st = clause(c, "version", r.version, true); st != Step::OK)
    return p.failed(st, "bad version clause");
  if (r.version != "202") return fail(p.why, "unsupported login version");
  if (!c.eof()) return fail(p.why, "bytes after the version clause");
  return std::nullopt;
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
  Parse p{Scan{text}, padded, why};
  LoginRequest r;
  for (auto part : {database_user_password, optional_clauses, auto_commit_and_version})
    if (Verdict v = part(p, r)) return *v;
  out = std::move(r);
  return LoginParse::COMPLETE;
}

}  // namespace vorn::server
