// Encoding by type family (see encode.h): one small function per family, picked through the
// family the type table gives a column's type. A new type is one row of result/types.h; a family
// vornd encodes in a new way is one function here and its row in CODECS.
//
// Sections: the raw form that crosses between the threads; the families; the family table; the
// entry points.
#include "engine/encode.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "result/types.h"

namespace vorn::server {
namespace {

// ---- the raw form ----

// What the stepping side takes of one value: its storage class, then nothing (NULL), a number, a
// text or the stored bytes, or for a REAL in an integer column the number and, for the refusal's
// message, its text.
enum class Take : uint8_t { NOTHING, INT, DOUBLE, TEXT, BLOB, DOUBLE_AND_TEXT };

// What a family's encoder reads, by SQLite's storage class (SQLITE_INTEGER 1 to SQLITE_NULL 5).
using TakeRule = std::array<Take, 6>;
constexpr Take N = Take::NOTHING;
// SQLite's text form of every value: texts as stored, dates and times read from their ISO text.
constexpr TakeRule AS_TEXT = {N, Take::TEXT, Take::TEXT, Take::TEXT, Take::TEXT, N};
// The stored bytes (the text form of a number).
constexpr TakeRule AS_BYTES = {N, Take::BLOB, Take::BLOB, Take::BLOB, Take::BLOB, N};
constexpr TakeRule NUMBER_OR_TEXT = {N, Take::INT, Take::DOUBLE, Take::TEXT, Take::TEXT, N};
constexpr TakeRule INTEGER_OR_TEXT = {N, Take::INT, Take::DOUBLE_AND_TEXT, Take::TEXT, Take::TEXT, N};
constexpr TakeRule REAL_OR_TEXT = {N, Take::DOUBLE, Take::DOUBLE, Take::TEXT, Take::TEXT, N};

// One value as its family's encoder reads it back.
struct RawValue {
  int sc = SQLITE_NULL;   // the storage class
  int64_t i = 0;          // Take::INT
  double d = 0;           // Take::DOUBLE and DOUBLE_AND_TEXT
  std::string_view text;  // Take::TEXT, BLOB and DOUBLE_AND_TEXT
};

// The body of take_value, inlined into take_row's loop: a million-row result calls it six
// million times.
inline bool take_one(sqlite3_stmt* st, int i, const TakeRule& rule, RawRows& raw) {
  sqlite3_value* v = sqlite3_column_value(st, i);
  const int sc = sqlite3_value_type(v);
  const size_t at = raw.used;
  char* p = raw.room(1 + 8 + 4);  // the storage class, a number, a length
  p[0] = static_cast<char>(sc);
  size_t k = 1;
  const void* bytes = nullptr;
  switch (rule[static_cast<size_t>(sc)]) {
    case Take::NOTHING: raw.used = at + 1; return true;
    case Take::INT: {
      const int64_t x = sqlite3_value_int64(v);
      std::memcpy(p + 1, &x, 8);
      raw.used = at + 9;
      return true;
    }
    case Take::DOUBLE: {
      const double d = sqlite3_value_double(v);
      std::memcpy(p + 1, &d, 8);
      raw.used = at + 9;
      return true;
    }
    case Take::DOUBLE_AND_TEXT: {
      const double d = sqlite3_value_double(v);
      std::memcpy(p + 1, &d, 8);
      k = 9;
      bytes = sqlite3_value_text(v);
      break;
    }
    case Take::TEXT:
      // Stored UTF-8 text is taken as it lies in the page: sqlite3_value_text would first copy
      // it to add a terminator. Numbers and other encodings get SQLite's text form.
      bytes = sc == SQLITE_TEXT && sqlite3_value_encoding(v) == SQLITE_UTF8 ? sqlite3_value_blob(v)
                                                                            : sqlite3_value_text(v);
      break;
    case Take::BLOB: bytes = sqlite3_value_blob(v); break;
  }
  const int n = sqlite3_value_bytes(v);
  if (!bytes && n > 0) return false;  // SQLite could not make the text form (out of memory)
  const auto len = static_cast<uint32_t>(n);
  std::memcpy(p + k, &len, sizeof len);
  raw.used = at + k + sizeof len;
  if (len > 0) {
    std::memcpy(raw.room(len), bytes, len);
    raw.used += len;
  }
  return true;
}

template <class T>
T get_raw(const char*& p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

std::string_view get_bytes(const char*& p) {
  auto n = get_raw<uint32_t>(p);
  std::string_view v(p, n);
  p += n;
  return v;
}

// Reads back one value that take_one wrote under rule, and moves p past it.
RawValue read_raw(const char*& p, const TakeRule& rule) {
  RawValue v;
  v.sc = static_cast<unsigned char>(*p++);
  assert(v.sc >= SQLITE_INTEGER && v.sc <= SQLITE_NULL);
  switch (rule[static_cast<size_t>(v.sc)]) {
    case Take::NOTHING: break;
    case Take::INT: v.i = get_raw<int64_t>(p); break;
    case Take::DOUBLE: v.d = get_raw<double>(p); break;
    case Take::DOUBLE_AND_TEXT:
      v.d = get_raw<double>(p);
      v.text = get_bytes(p);
      break;
    case Take::TEXT:
    case Take::BLOB: v.text = get_bytes(p); break;
  }
  return v;
}

// ---- the families ----

// Appends the low bytes bytes of v, big-endian (bytes 1, 2, 4 or 8).
void append_be(std::string& out, uint64_t v, int bytes) {
  char b[8];
  result::store_be(b, v);
  out.append(b + 8 - bytes, static_cast<size_t>(bytes));
}

// True when v fits an integer of that width in bytes.
bool fits_width(int64_t v, int width) {
  if (width >= 8) return true;
  const int64_t hi = (int64_t{1} << (8 * width - 1)) - 1;
  return v >= -hi - 1 && v <= hi;
}

// The refusal of a stored value that is no value of col's type.
bool refuse(std::string& why, const WireCol& col, std::string_view text) {
  why = "value '" + std::string(text.substr(0, 60)) + "' of column " + col.name + " is not a valid " +
        result::data_type_name(col.type);
  return false;
}

bool integer_of(const RawValue& v, const WireCol& col, int64_t& n, std::string& why) {
  if (v.sc == SQLITE_INTEGER) {
    n = v.i;
    return true;
  }
  if (v.sc == SQLITE_FLOAT) {
    if (v.d != std::floor(v.d) || std::fabs(v.d) > 9.2e18) return refuse(why, col, v.text);
    n = static_cast<int64_t>(v.d);
    return true;
  }
  return parse_int64(v.text, n) || refuse(why, col, v.text);
}

bool real_of(const RawValue& v, const WireCol& col, double& d, std::string& why) {
  if (v.sc == SQLITE_INTEGER || v.sc == SQLITE_FLOAT) {
    d = v.d;
    return true;
  }
  return parse_double(v.text, d) || refuse(why, col, v.text);
}

// Texts and bytes, and every family vornd makes no column of: as SQLite holds them.
bool encode_as_is(const RawValue& v, const WireCol&, std::string& out, std::string&) {
  out.append(v.text);
  return true;
}

bool encode_boolean(const RawValue& v, const WireCol& col, std::string& out, std::string& why) {
  bool b;
  if (v.sc == SQLITE_INTEGER)
    b = v.i != 0;
  else if (v.sc == SQLITE_FLOAT)
    b = v.d != 0;
  else if (!parse_boolean(v.text, b))
    return refuse(why, col, v.text);
  out.push_back(b ? '1' : '0');
  return true;
}

// TINYINT, SMALLINT, INTEGER and BIGINT, big-endian in the width the type table gives the type: a
// value outside it is refused, never cut.
bool encode_integer(const RawValue& v, const WireCol& col, std::string& out, std::string& why) {
  int64_t n;
  if (!integer_of(v, col, n, why)) return false;
  const int width = result::data_type_info(col.type).size;
  if (!fits_width(n, width)) {
    why = "value " + std::to_string(n) + " of column " + col.name + " does not fit " +
          result::data_type_name(col.type);
    return false;
  }
  append_be(out, static_cast<uint64_t>(n), width);
  return true;
}

// NUMERIC: decimal text with the column's scale (-1: as the number has it).
bool encode_decimal(const RawValue& v, const WireCol& col, std::string& out, std::string& why) {
  const int scale = col.precision == -1 ? -1 : (col.precision & 0xffff);
  char buf[512];
  if (v.sc == SQLITE_INTEGER) {
    auto r = std::to_chars(buf, buf + sizeof buf, v.i);
    out.append(buf, static_cast<size_t>(r.ptr - buf));
    if (scale > 0) {
      out.push_back('.');
      out.append(static_cast<size_t>(std::min(scale, 400)), '0');
    }
  } else if (v.sc == SQLITE_FLOAT) {
    // to_chars gives the same digits as printf's "%.*f" / "%.15g", several times faster: a
    // NUMERIC column of a million rows is formatted here once per value.
    auto r = scale >= 0
                 ? std::to_chars(buf, buf + sizeof buf, v.d, std::chars_format::fixed, std::min(scale, 300))
                 : std::to_chars(buf, buf + sizeof buf, v.d, std::chars_format::general, 15);
    if (r.ec != std::errc()) {
      int n = std::snprintf(buf, sizeof buf, "%.15g", v.d);
      out.append(buf, static_cast<size_t>(std::min(n, static_cast<int>(sizeof buf) - 1)));
    } else {
      out.append(buf, static_cast<size_t>(r.ptr - buf));
    }
  } else {
    double d;
    if (!parse_double(v.text, d)) return refuse(why, col, v.text);
    out.append(trim_blanks(v.text));
  }
  return true;
}

// FLOAT and DOUBLE: the value's IEEE bits in the width of Real, big-endian.
template <class Real>
bool encode_real(const RawValue& v, const WireCol& col, std::string& out, std::string& why) {
  double d;
  if (!real_of(v, col, d, why)) return false;
  const Real r = static_cast<Real>(d);
  std::conditional_t<sizeof(Real) == 4, uint32_t, uint64_t> bits;
  std::memcpy(&bits, &r, sizeof r);
  append_be(out, bits, sizeof r);
  return true;
}

// DATE, TIME and DATETIME: the ISO text read by Parse, big-endian in the width of T.
template <class T, bool (*Parse)(std::string_view, T&)>
bool encode_iso(const RawValue& v, const WireCol& col, std::string& out, std::string& why) {
  T n;
  if (!Parse(v.text, n)) return refuse(why, col, v.text);
  append_be(out, static_cast<std::make_unsigned_t<T>>(n), sizeof n);
  return true;
}

// The load stream's checks: which texts a column of the family takes.
bool accept_any(std::string_view, int32_t) { return true; }
bool accept_integer(std::string_view t, int32_t type) {
  int64_t n;
  return parse_int64(t, n) && fits_width(n, result::data_type_info(type).size);
}
template <class T, bool (*Parse)(std::string_view, T&)>
bool accept_parsed(std::string_view t, int32_t) {
  T v;
  return Parse(t, v);
}

// ---- the family table ----

using result::TypeFamily;

// One family's encoder: the raw value as the family took it, to wire bytes in out.
using Encoder = bool (*)(const RawValue& v, const WireCol& col, std::string& out, std::string& why);
// One family's load check: whether a text is a value of column type type.
using Accepter = bool (*)(std::string_view text, int32_t type);

// One family's whole encoding of a value: read back under the family's rule, then encoded, both
// known at compile time, so that a value costs one call through the table.
template <const TakeRule& Rule, Encoder Encode>
Encoded read_and_encode(const char*& raw, const WireCol& col, std::string& out, std::string& why) {
  const RawValue v = read_raw(raw, Rule);
  if (v.sc == SQLITE_NULL) return Encoded::NULL_VALUE;
  return Encode(v, col, out, why) ? Encoded::VALUE : Encoded::REFUSED;
}

struct FamilyCodec {
  TypeFamily family;
  const TakeRule& take;  // what the stepping thread takes of a value of the family
  Encoded (*encode)(const char*& raw, const WireCol& col, std::string& out, std::string& why);
  Accepter accepts;
};

template <TypeFamily Family, const TakeRule& Rule, Encoder Encode, Accepter Accepts>
constexpr FamilyCodec codec() {
  return {Family, Rule, read_and_encode<Rule, Encode>, Accepts};
}

// vornd types its columns only as BOOLEAN, the integers, NUMERIC, FLOAT, DOUBLE, DATE, TIME,
// DATETIME, CHAR, CLOB, GUID, BINARY and BLOB (types.h); the other families go as they are stored.
using T = TypeFamily;
constexpr std::array<FamilyCodec, result::TYPE_FAMILY_COUNT> CODECS = {{
    codec<T::BYTES, AS_TEXT, encode_as_is, accept_any>(),
    codec<T::NULL_MARK, AS_TEXT, encode_as_is, accept_any>(),
    codec<T::BOOLEAN, NUMBER_OR_TEXT, encode_boolean, accept_parsed<bool, parse_boolean>>(),
    codec<T::INTEGER, INTEGER_OR_TEXT, encode_integer, accept_integer>(),
    codec<T::BIGINT, INTEGER_OR_TEXT, encode_integer, accept_integer>(),
    codec<T::DECIMAL, NUMBER_OR_TEXT, encode_decimal, accept_parsed<double, parse_double>>(),
    codec<T::FLOAT, REAL_OR_TEXT, encode_real<float>, accept_parsed<double, parse_double>>(),
    codec<T::DOUBLE, REAL_OR_TEXT, encode_real<double>, accept_parsed<double, parse_double>>(),
    codec<T::DATE, AS_TEXT, encode_iso<int32_t, parse_date>, accept_parsed<int32_t, parse_date>>(),
    codec<T::TIME, AS_TEXT, encode_iso<int32_t, parse_time>, accept_parsed<int32_t, parse_time>>(),
    codec<T::TIME_TZ, AS_TEXT, encode_as_is, accept_any>(),
    codec<T::DATETIME, AS_TEXT, encode_iso<int64_t, parse_datetime>,
          accept_parsed<int64_t, parse_datetime>>(),
    codec<T::DATETIME_TZ, AS_TEXT, encode_as_is, accept_any>(),
    codec<T::INTERVAL_FIELD, AS_TEXT, encode_as_is, accept_any>(),
    codec<T::INTERVAL_DAYS, AS_TEXT, encode_as_is, accept_any>(),
    codec<T::INTERVAL_Y2M, AS_TEXT, encode_as_is, accept_any>(),
    codec<T::INTERVAL_D2H, AS_TEXT, encode_as_is, accept_any>(),
    codec<T::INTERVAL_D2M, AS_TEXT, encode_as_is, accept_any>(),
    codec<T::INTERVAL_H2M, AS_TEXT, encode_as_is, accept_any>(),
    codec<T::INTERVAL_D2S, AS_TEXT, encode_as_is, accept_any>(),
    codec<T::INTERVAL_H2S, AS_TEXT, encode_as_is, accept_any>(),
    codec<T::INTERVAL_M2S, AS_TEXT, encode_as_is, accept_any>(),
    codec<T::INTERVAL_S, AS_TEXT, encode_as_is, accept_any>(),
    codec<T::GUID, AS_TEXT, encode_as_is, accept_any>(),
    codec<T::TEXT, AS_TEXT, encode_as_is, accept_any>(),
    codec<T::CLOB, AS_TEXT, encode_as_is, accept_any>(),
    codec<T::BINARY, AS_BYTES, encode_as_is, accept_any>(),
    codec<T::BLOB, AS_BYTES, encode_as_is, accept_any>(),
    codec<T::DOUBLES4, AS_TEXT, encode_as_is, accept_any>(),
    codec<T::POINT, AS_TEXT, encode_as_is, accept_any>(),
    codec<T::BOX, AS_TEXT, encode_as_is, accept_any>(),
}};

// Row n encodes family n. A row left out shows as well: the rows after it are out of step, and a
// missing last row is value-initialised to family 0.
constexpr bool codecs_in_step() {
  for (size_t i = 0; i < CODECS.size(); ++i)
    if (static_cast<size_t>(CODECS[i].family) != i) return false;
  return true;
}
static_assert(codecs_in_step(), "CODECS: row n must encode TypeFamily n");

const FamilyCodec& codec_of(int32_t type) {
  return CODECS[static_cast<size_t>(result::data_type_info(type).family)];
}

// The rows of CODECS spread over the type codes, made by the compiler: a million-row result looks
// up what to take and how to encode once per value, and a type's entry is one load away instead of
// a chain through its family.
struct TypeCodec {
  TakeRule take;
  Encoded (*encode)(const char*& raw, const WireCol& col, std::string& out, std::string& why);
};
constexpr std::array<TypeCodec, result::DATA_TYPE_COUNT + 1> BY_TYPE = [] {
  std::array<TypeCodec, result::DATA_TYPE_COUNT + 1> t{};
  for (int32_t code = 0; code <= result::DATA_TYPE_COUNT; ++code) {  // the last: every unknown code
    const FamilyCodec& c = CODECS[static_cast<size_t>(result::data_type_info(code).family)];
    t[static_cast<size_t>(code)] = {c.take, c.encode};
  }
  return t;
}();

const TypeCodec& type_codec(int32_t type) {
  const auto i = static_cast<uint32_t>(type);
  return BY_TYPE[i < result::DATA_TYPE_COUNT ? i : result::DATA_TYPE_COUNT];
}

}  // namespace

// ---- the entry points ----

bool take_value(sqlite3_stmt* st, int i, int32_t type, RawRows& raw) {
  return take_one(st, i, type_codec(type).take, raw);
}

bool take_row(sqlite3_stmt* st, const std::vector<WireCol>& cols, RawRows& raw) {
  const size_t row_start = raw.used;
  const int n = static_cast<int>(cols.size());
  for (int i = 0; i < n; ++i) {
    if (!take_one(st, i, type_codec(cols[static_cast<size_t>(i)].type).take, raw)) {
      raw.used = row_start;
      return false;
    }
  }
  return true;
}

Encoded encode_value(const char*& raw, const WireCol& col, std::string& out, std::string& why) {
  return type_codec(col.type).encode(raw, col, out, why);
}

Encoded encode_value(sqlite3_stmt* st, int i, const WireCol& col, std::string& out, std::string& why) {
  RawRows raw;
  if (!take_value(st, i, col.type, raw)) {
    why = "out of memory reading column " + col.name;
    return Encoded::REFUSED;
  }
  const char* p = raw.buf.data();
  return encode_value(p, col, out, why);
}

bool text_fits_type(std::string_view text, int32_t type) { return codec_of(type).accepts(text, type); }

}  // namespace vorn::server
