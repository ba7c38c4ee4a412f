// The TABLDR settings (settings.h): the in-place key/value parser, the conversion of each
// setting, and the reading of the field and row terminators.
#include "loader/settings.h"

#include <strings.h>

#include <climits>
#include <cstring>

namespace vorn::loader {
namespace {

bool is_space_or_tab(char ch) { return ch == ' ' || ch == '\t'; }
bool ends_word(char ch) { return ch == ' ' || ch == '\t' || ch == '='; }

// Advances p (not past end) to the first blank, tab or "="; writes a NUL over it and steps past.
char* cut_word(char* p, char* end) {
  while (p < end && !ends_word(*p)) ++p;
  // A word that runs to the end gets no NUL here: the one the caller guarantees at line[end]
  // closes it, and p stays at end, which stops the loops in parse_settings.
  if (p < end) *p++ = '\0';
  return p;
}

int32_t parse_mode(const char* v) {
  if (!strcasecmp(v, "append")) return MODE_APPEND;
  if (!strcasecmp(v, "replace")) return MODE_REPLACE;
  return MODE_INSERT;  // "insert" and anything else
}

// Text settings keep the pointer into the line, while numbers, the mode and the flag are converted
// at once and no longer depend on it.
void store(LoadSettings& s, const char* key, const char* value) {
  auto is = [key](const char* k) { return !strcasecmp(key, k); };
  if (is("table"))
    s.table = value;
  else if (is("datafile"))
    s.datafile = value;
  else if (is("mode"))
    s.mode = parse_mode(value);
  else if (is("ft"))
    s.ft = value;
  else if (is("rt"))
    s.rt = value;
  else if (is("log"))
    s.log = value;
  else if (is("errlog"))
    s.errlog = value;
  else if (is("reindex")) {
    if (!strcasecmp(value, "true"))
      s.reindex = true;
    else if (!strcasecmp(value, "false"))
      s.reindex = false;
  } else if (is("imp_mode"))
    s.imp_mode = parse_int(value);
  else if (is("parse_para"))
    s.parse_para = parse_int(value);
  else if (is("ins_para"))
    s.ins_para = parse_int(value);
}

int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

LoadSettings parse_settings(char* line, size_t begin, size_t end) {
  LoadSettings s;
  char* p = line + begin;
  char* const e = line + end;
  while (p < e) {
    while (p < e && is_space_or_tab(*p)) ++p;
    if (p >= e) break;
    char* key = p;
    p = cut_word(p, e);
    while (p < e && ends_word(*p)) ++p;
    // With nothing left after the key, p equals e and value points at the NUL at line[end], so
    // store gets an empty text, not a null.
    char* value = p;
    p = cut_word(p, e);
    store(s, key, value);
  }
  return s;
}

int32_t parse_int(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    // Clamping after each digit keeps v * 10 + 9 far inside 64 bits however long the text is. The
    // cap is 2147483648, one above INT32_MAX, so that "-2147483648" converts exactly; the positive
    // case is cut to 2147483647 below.
    if (v > static_cast<int64_t>(INT32_MAX) + 1) v = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) return static_cast<int32_t>(-v);
  return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

unsigned char field_terminator_byte(const char* ft) {
  if (ft == nullptr || ft[0] == '\0') return 0;
  // ft[0] is not NUL here, so ft[1] is still inside the text; for a one-character value it is the
  // closing NUL.
  return static_cast<unsigned char>(ft[1]);
}

bool decode_row_terminator(const char* rt, std::string* out) {
  out->clear();
  if ((rt[0] == 'X' || rt[0] == 'x') && rt[1] == '\'') {
    for (const char* p = rt + 2; p[0] != '\0' && p[1] != '\0'; p += 2) {
      // Tested before the digits are converted, since hex_digit gives -1 for a quote and the
      // closing one would reject the value.
      if (p[0] == '\'' || p[1] == '\'') break;
      int hi = hex_digit(p[0]), lo = hex_digit(p[1]);
      if (hi < 0 || lo < 0) return false;
      if (hi == 0 && lo == 0) return false;
      // The first digit is the high half: "7C" gives 7 * 16 + 12 = 124, the byte of "|".
      out->push_back(static_cast<char>(hi << 4 | lo));
      if (out->size() > ROW_TERMINATOR_MAX) return false;
    }
  } else {
    out->assign(rt);
  }
  return !out->empty() && out->size() <= ROW_TERMINATOR_MAX;
}

}  // namespace vorn::loader
