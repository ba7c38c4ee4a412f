// How each value of a row set goes on the wire: in the wire form of its column's type (the result
// model's type table, result/types.h), by the type's family. One row per family in encode.cpp says
// what the stepping thread takes of a value, how the value is encoded, and which texts a column of
// the family accepts (the load stream's check); a static_assert keeps the rows in step with the
// families.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/types.h"

namespace vorn::server {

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

// What became of one value.
enum class Encoded { VALUE, NULL_VALUE, REFUSED };

// Appends the wire bytes (without the length prefix) of the raw value at raw to out, converted to
// col's type, and moves raw past it. REFUSED with why when the stored value does not fit the type
// (the caller reports it instead of sending a corrupted value); a NULL appends nothing.
Encoded encode_value(const char*& raw, const WireCol& col, std::string& out, std::string& why);

// Both steps at once for column i of the current row of st.
Encoded encode_value(sqlite3_stmt* st, int i, const WireCol& col, std::string& out, std::string& why);

// True when text is an acceptable input for a column of wire type t (the load stream's check).
bool text_fits_type(std::string_view text, int32_t t);

}  // namespace vorn::server
