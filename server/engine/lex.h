// A small scanner for the session statements vornd answers itself (SET, USE, the cursor
// statements, LOAD, ...): case-insensitive keywords, identifiers (plain or "quoted" with ""
// doubling), 'strings' with '' doubling, integers.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::server {

struct Lex {
  std::string_view s;
  size_t i = 0;

  explicit Lex(std::string_view text) : s(text) {}

  static bool ident_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
  }
  void ws() {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  }
  bool end() {
    ws();
    return i >= s.size();
  }
  // Consumes keyword w (whole word, any case).
  bool kw(std::string_view w) {
    ws();
    if (i + w.size() > s.size()) return false;
    for (size_t k = 0; k < w.size(); ++k)
      if (std::toupper(static_cast<unsigned char>(s[i + k])) !=
          std::toupper(static_cast<unsigned char>(w[k])))
        return false;
    if (i + w.size() < s.size() && ident_char(w.back()) && ident_char(s[i + w.size()])) return false;
    i += w.size();
    return true;
  }
  bool sym(char c) {
    ws();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // A token enclosed in q, with q doubled standing for one q: 'text' and "name" alike. On
  // success the cursor moves past the closing q; an unclosed token moves nothing.
  bool quoted(char q, std::string& out) {
    ws();
    out.clear();
    if (i >= s.size() || s[i] != q) return false;
    size_t k = i + 1;
    while (k < s.size()) {
      if (s[k] == q) {
        if (k + 1 < s.size() && s[k + 1] == q) {
          out.push_back(q);
          k += 2;
          continue;
        }
        i = k + 1;
        return true;
      }
      out.push_back(s[k++]);
    }
    return false;
  }
  // 'text' with '' for one quote.
  bool str(std::string& out) { return quoted('\'', out); }
  // name or "quoted name" (not empty).
  bool ident(std::string& out) {
    ws();
    if (i < s.size() && s[i] == '"') return quoted('"', out) && !out.empty();
    out.clear();
    if (i >= s.size() || !(std::isalpha(static_cast<unsigned char>(s[i])) || s[i] == '_')) return false;
    while (i < s.size() && ident_char(s[i])) out.push_back(s[i++]);
    return true;
  }
  bool integer(int64_t& v) {
    ws();
    size_t k = i;
    bool neg = k < s.size() && s[k] == '-';
    if (neg || (k < s.size() && s[k] == '+')) ++k;
    size_t d0 = k;
    int64_t r = 0;
    while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) {
      if (k - d0 >= 18) return false;
      r = r * 10 + (s[k++] - '0');
    }
    if (k == d0) return false;
    i = k;
    v = neg ? -r : r;
    return true;
  }
  // A bare word (letters, digits, '_'), for values like ON, OFF or READ.
  bool word(std::string& out) {
    ws();
    out.clear();
    while (i < s.size() && ident_char(s[i])) out.push_back(s[i++]);
    return !out.empty();
  }
  std::string_view rest() {
    ws();
    return s.substr(i);
  }
};

// SQL identifier quoting: "name" with every " doubled.
inline std::string quote_ident(std::string_view name) {
  std::string r = "\"";
  for (char c : name) {
    if (c == '"') r.push_back('"');
    r.push_back(c);
  }
  r.push_back('"');
  return r;
}

// First keyword of a SQL text, upper case, after blanks, comments and opening parentheses.
inline std::string first_keyword(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (std::isspace(static_cast<unsigned char>(s[i])) || s[i] == '(') {
      ++i;
    } else if (s.substr(i, 2) == "--") {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (s.substr(i, 2) == "/*") {
      size_t e = s.find("*/", i + 2);
      i = e == std::string_view::npos ? s.size() : e + 2;
    } else {
      break;
    }
  }
  std::string w;
  while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i])))
    w.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(s[i++]))));
  return w;
}

}  // namespace vorn::server
