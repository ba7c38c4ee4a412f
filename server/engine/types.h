// SQLite's types and texts as the wire sees them: the type code of a result column (from its
// declared type, or from the first value for expressions) and the strict readers of the texts a
// value may be stored as. Dates and times are stored as ISO text; how each value goes on the wire
// is encode.h's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
// parse_datetime a date, then optionally " " or "T" and a time. The forms SQLite's own date
// functions write are read at fixed positions first (a million-row listing reads one per value);
// everything else goes through the general reader, which decides.
bool parse_date(std::string_view s, int32_t& days);
bool parse_time(std::string_view s, int32_t& ms);
bool parse_datetime(std::string_view s, int64_t& ms);
// Strict numbers: the whole text (blanks around allowed).
bool parse_int64(std::string_view s, int64_t& v);
bool parse_double(std::string_view s, double& v);
// A truth value: 1, t, true, y, yes, on or their opposites, in any case (blanks around allowed).
bool parse_boolean(std::string_view s, bool& v);

// s without the blanks around it.
std::string_view trim_blanks(std::string_view s);

}  // namespace vorn::server
