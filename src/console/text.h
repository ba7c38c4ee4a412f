// Small text helpers shared inside the console: case-blind comparison, the blank-and-tab
// scanning that every console command uses, and printf into a string. Internal to src/console.
#pragma once

#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace vorn::console {

// The text a printf `format` makes of its arguments, for a message kept before it is shown.
__attribute__((format(printf, 1, 2))) inline std::string printf_text(const char* format, ...) {
  va_list a, b;
  va_start(a, format);
  va_copy(b, a);
  const int n = std::vsnprintf(nullptr, 0, format, a);
  va_end(a);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, b);
  va_end(b);
  return out;
}

inline char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares without regard to ASCII case.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

// True when `text` begins with `prefix`, compared without regard to case.
inline bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// White space as the C library's word scans and number conversions see it (the "C" locale).
inline bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `text` without its leading white space.
inline std::string_view skip_space(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  return text.substr(i);
}

// One input line as the line analysis sees it: the raw characters, the first non-blank
// position and the trimmed end (one past the last character that is not a blank or a tab).
// Tests on the end of the line use `end`; what is copied into the statement buffer is `raw`.
struct LineView {
  std::string_view raw;
  size_t start = 0;
  size_t end = 0;

  explicit LineView(std::string_view line) : raw(line) {
    end = raw.size();
    while (end > 0 && is_blank(raw[end - 1])) --end;
    while (start < end && is_blank(raw[start])) ++start;
  }
  bool blank() const { return start >= end; }
  bool ends_with_semicolon() const { return end > 0 && raw[end - 1] == ';'; }
  bool at_end(size_t p) const { return p >= end; }
  // The first position at or after `p` that is not a blank or a tab.
  size_t skip_blanks(size_t p) const {
    while (p < end && is_blank(raw[p])) ++p;
    return p;
  }
};

}  // namespace vorn::console
