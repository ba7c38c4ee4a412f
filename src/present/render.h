// Value rendering: the text of one result value in each of the three places the console writes
// values — the screen cell of the row listing, its copy in the spool file, and the field of an
// export file — and the label and type text of a column. The calendar is result/calendar.h.
//
// Every function appends to a caller's buffer and never allocates per value once the buffer has
// grown to a row's size (the listing clears and reuses one buffer). Integers, dates, times and
// intervals are put together by hand (their digits through std::to_chars), "%e" and "%18.16e"
// come from std::to_chars (the same text as printf), and only the rare "%02.6g" of TIME WITH
// TIME ZONE goes through snprintf.
//
// Table layout (separators, headings) belongs to display.h; of a column this file sees only what
// it is handed: a type code, a precision, a name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "present/settings.h"

namespace vorn::present {

// Where a value text goes. The spool copy repeats the screen text except for BIGINT (no
// trailing blank) and non-finite FLOAT values (a trailing blank); the export field carries its
// own "|" terminator, ignores the NULL text and DATE_FORMAT, and uses the hex form for the time
// zone types and GUID.
enum class Place { SCREEN, SPOOL, EXPORT };

// Appends the text of one value of DataType `type` held as `length` bytes at `data` (the
// FieldValue form: length below 1 is NULL; `data` is NUL-terminated and may be null when NULL).
// A number-typed value shorter than its width is shown in the hex form instead of being read
// past its end. Never fails.
void render_value(std::string& out, int32_t type, const char* data, int32_t length,
                  const ConsoleSettings& settings, Place place);

// The hex form: the first 200 bytes as uppercase digit pairs, "<...> " on screen ("<NULL> " when
// there are no bytes, whatever the NULL setting), "<...>|" in an export field.
inline constexpr int32_t HEX_FORM_MAX_BYTES = 200;
void render_hex(std::string& out, const char* data, int32_t length, Place place);

// The label of a column: its name from the character after the first "%" when it has one,
// otherwise from the character after the first ".", otherwise the whole name. The view points
// into `name`.
std::string_view column_label(std::string_view name);

// Appends the type of a column as headings (SHOW_TYPE) and DESC show it: the type name of
// `type`, then "(precision,scale)" for a NUMERIC column whose `precision` is not -1 (precision in
// the upper 16 bits, scale in the lower 16), "(length)" for codes 30 and 31, nothing otherwise.
void append_type_text(std::string& out, int32_t type, int32_t precision);

// Appends `v` as printf's "%d" would (also for 64-bit values), right-aligned to `width` with
// blanks, or with zeros after the sign when `zero_pad` is set ("%0*d").
void append_int(std::string& out, int64_t v, int width = 0, bool zero_pad = false);

}  // namespace vorn::present
