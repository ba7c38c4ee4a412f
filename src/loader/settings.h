// The TABLDR command's settings: the in-place parser of "key=value" pairs, the conversions of
// each setting, and the interpretation of the two terminators that the load uses.
//
// The parser cuts the command line in place: every value is a piece of the line itself, ended by
// a NUL written over the blank, tab or "=" that followed it. So the line must stay alive (and
// unchanged) as long as the LoadSettings made from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn::loader {

inline constexpr const char* DEFAULT_LOG = "./vorn_load.log";
inline constexpr const char* DEFAULT_ERROR_LOG = "./vorn_load_err.log";

// The longest row terminator, in bytes (it is kept as a text of at most 8 bytes with its NUL).
inline constexpr size_t ROW_TERMINATOR_MAX = 7;

// mode values
inline constexpr int32_t MODE_INSERT = 0;
inline constexpr int32_t MODE_APPEND = 1;
inline constexpr int32_t MODE_REPLACE = 2;

// The settings of one TABLDR command. Texts point into the parsed line; null: not given.
struct LoadSettings {
  const char* table = nullptr;     // inserted into the statement as written
  const char* datafile = nullptr;  // path of the data file
  int32_t mode = MODE_INSERT;      // "insert" 0, "append" 1, "replace" 2, anything else 0
  const char* ft = nullptr;        // field terminator as an SQL literal, quotes included: '|'
  const char* rt = nullptr;        // row terminator: X'hex digits' (X or x) or its own text
  const char* log = nullptr;       // null: DEFAULT_LOG
  const char* errlog = nullptr;    // null: DEFAULT_ERROR_LOG
  bool reindex = false;            // "true" sets it, "false" clears it, anything else keeps it
  int32_t imp_mode = 0;            // the USE MODE clause's number (0: no clause)
  int32_t parse_para = 1;          // second number of the PARALLEL clause
  int32_t ins_para = 1;            // first number of the PARALLEL clause
};

// Parses the settings in line[begin .. end) in place (see the file comment): pairs of a key and
// a value joined by "=", by "=" with blanks around it, or by blanks alone; keys compared without
// regard to case, unknown keys ignored with their value, the last of a repeated key kept. A key
// with nothing after it gets the empty value. Values hold no blank, tab or "=".
// Requires begin <= end and line[end] == NUL (a word that runs to the end is ended by it).
LoadSettings parse_settings(char* line, size_t begin, size_t end);

// A decimal integer from the start of text: leading blanks and a sign allowed, reading stops at
// the first non-digit, no digits give 0. Values beyond 32 bits saturate.
int32_t parse_int(const char* text);

// The field terminator byte: the character after the opening quote of the ft value ('|' gives
// "|"). A value shorter than two characters gives 0 (the statement then carries what the user
// wrote, and the server judges it).
unsigned char field_terminator_byte(const char* ft);

// The row terminator's bytes, into *out. X'..' or x'..': pairs of hexadecimal digits up to a
// quote or the end of the value; otherwise the value's own text. False (the load must not start)
// for a pair that is not two hexadecimal digits, a zero byte, an empty terminator, or one of more
// than ROW_TERMINATOR_MAX bytes: rows are found by searching for these bytes, and none of those
// can be searched for.
bool decode_row_terminator(const char* rt, std::string* out);

}  // namespace vorn::loader
