// How SQLite values become wire values: the type code of a result column (from its declared
// type, or from the first value for expressions) and the bytes of each value in the wire forms of
// the result model's type table (result/types.h). Dates and times are stored as ISO text.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result/protocol.h"

namespace vorn::server {

// A column of a row set as vornd describes it: its type is one of the protocol's codes
// (result::DataType), its flags the protocol's column flags.
struct WireCol {
  std::string name;
  int32_t type = result::TYPE_CHAR;
  int32_t precision = 0;
  int32_t flags = 0;
};

// Maps a declared column type ("NUMERIC(12,3)", "varchar(40)", "DOUBLE PRECISION", ...) to a wire
// type and precision. Returns false for no or an unknown declared type (type from the value).
bool map_declared_type(std::string_view decl, int32_t& type, int32_t& precision);

// The wire type of an expression column from the storage class of its first value.
int32_t type_from_value(int storage_class);

// ISO text forms, counted in the shared calendar (result/calendar.h). parse_date accepts
// "[-]YYYY-MM-DD" optionally followed by a time part (ignored); parse_time "HH:MM[:SS[.fff]]";
// parse_datetime a date, then optionally " " or "T" and a time.
bool parse_date(std::string_view s, int32_t& days);
bool parse_time(std::string_view s, int32_t& ms);
bool parse_datetime(std::string_view s, int64_t& ms);
// Strict numbers: the whole text (blanks around allowed).
bool parse_int64(std::string_view s, int64_t& v);
bool parse_double(std::string_view s, double& v);

// A row set's values cross from the thread that steps SQLite to the one that encodes them in a
// raw form of their own: take_value appends to raw what the encoding of column i (of wire type
// type) reads from the current row of st: its storage class, then its number or its text or blob
// bytes. false when SQLite could not make a text form (out of memory).
struct RawRows {
  std::string buf;  // its size is the room; the first `used` bytes hold values
  size_t used = 0;
  // Room for n more bytes at the end: one check per value instead of a string append per piece
  // (this runs for every value of a million-row result, on the thread that bounds its speed).
  char* room(size_t n) {
    if (buf.size() - used < n) buf.resize(std::max(2 * buf.size(), used + n));
    return buf.data() + used;
  }
};
bool take_value(sqlite3_stmt* st, int i, int32_t type, RawRows& raw);
// Every column of the current row of st; on false nothing of the row stays in raw.
bool take_row(sqlite3_stmt* st, const std::vector<WireCol>& cols, RawRows& raw);

// Appends the wire bytes (without the length prefix) of the raw value at raw to out, converted to
// col's type, and moves raw past it. Returns false with why when the stored value does not fit
// the type (the caller reports it instead of sending a corrupted value). A NULL appends nothing
// and sets is_null. ISO dates and times in the forms SQLite writes are read at fixed positions;
// other forms go through parse_date, parse_time and parse_datetime.
bool encode_value(const char*& raw, const WireCol& col, std::string& out, bool& is_null, std::string& why);

// Both steps at once for column i of the current row of st.
bool encode_value(sqlite3_stmt* st, int i, const WireCol& col, std::string& out, bool& is_null,
                  std::string& why);

// True when text is an acceptable input for a column of wire type t (the load stream's check).
bool text_fits_type(std::string_view text, int32_t t);

}  // namespace vorn::server
