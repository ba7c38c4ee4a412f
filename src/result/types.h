// The type table: for each of the 46 type codes of protocol.h its name, how a value of it is held
// once received, the family that decides how it is shown, how the decoder puts its wire bytes
// into host order, and its width. One constexpr row per code, indexed by the code; the compiler
// checks that row n describes code n, so the table and the DataType enum cannot drift apart.
// A new type is one row here (and, if it is shown in a new way, one family and its function in
// present/render.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "result/protocol.h"

namespace vorn::result {

// How a value of a type is held once received (host byte order for every number).
enum class ValueForm : uint8_t {
  RAW,           // bytes, never interpreted
  TEXT,          // text bytes
  CHAR1,         // BOOLEAN: 1 byte, a character
  INT8,          // 1-byte signed
  INT16,         // 2-byte signed
  INT32,         // 4-byte signed (INTEGER, the 4-byte intervals)
  INT64,         // 8-byte signed (BIGINT, the 8-byte intervals)
  DECIMAL_TEXT,  // NUMERIC: decimal text as the server sent it
  FLOAT32,       // 4-byte IEEE single
  FLOAT64,       // 8-byte IEEE double
  DAYS,          // DATE: int32 days since 1970-01-01
  MS_OF_DAY,     // TIME: int32 milliseconds since midnight
  TIME_TZ,       // int32 ms since midnight, then int16 zone offset in minutes
  DATETIME_MS,   // int64 ms since 1970-01-01 00:00:00
  DATETIME_TZ,   // int64 us since 1970-01-01 00:00:00 at offset 0, then int16 zone minutes
  DOUBLES4_RAW,  // type 35: four doubles in the order and byte order received
  POINT,         // two doubles x, y
  BOX,           // four doubles
};

// The kind of value a type holds, which decides how it is shown (present/render.cpp keeps one
// function per family). Types of one family differ at most in their ValueForm's width.
enum class TypeFamily : uint8_t {
  BYTES,      // never interpreted: shown as hex (EMPTY, ROWVERSION, 38..44, unknown codes)
  NULL_MARK,  // the NULL type: a marker, whatever its bytes
  BOOLEAN,    // one character
  INTEGER,    // TINYINT, SMALLINT, INTEGER: read by the form's width
  BIGINT,
  DECIMAL,  // decimal text
  FLOAT,
  DOUBLE,
  DATE,
  TIME,
  TIME_TZ,
  DATETIME,
  DATETIME_TZ,
  INTERVAL_FIELD,  // one field of years, months, hours or minutes
  INTERVAL_DAYS,
  INTERVAL_Y2M,
  INTERVAL_D2H,
  INTERVAL_D2M,
  INTERVAL_H2M,
  INTERVAL_D2S,
  INTERVAL_H2S,
  INTERVAL_M2S,
  INTERVAL_S,
  GUID,
  TEXT,  // CHAR, type 31, ROWID
  CLOB,
  BINARY,
  BLOB,
  DOUBLES4,  // type 35
  POINT,
  BOX,
};
inline constexpr size_t TYPE_FAMILY_COUNT = static_cast<size_t>(TypeFamily::BOX) + 1;

// How the decoder puts a value's wire bytes into host order: runs of `width` bytes reversed,
// `runs` times from offset 0, then (tail_width > 0) one run of tail_width bytes right after them.
struct ByteOrderRule {
  uint8_t width;  // 0: left as received
  uint8_t runs;
  uint8_t tail_width;  // the zone offset of the TZ types (2 bytes)
};

struct DataTypeInfo {
  int32_t code;      // the DataType this row describes (its index in DATA_TYPES)
  const char* name;  // "" for unnamed codes
  ValueForm form;
  TypeFamily family;
  ByteOrderRule order;
  uint8_t size;  // the value's width for fixed-size forms; 0 for texts and raw bytes
};

namespace type_table {

inline constexpr ByteOrderRule KEEP{0, 0, 0};
inline constexpr ByteOrderRule SWAP16{2, 1, 0};
inline constexpr ByteOrderRule SWAP32{4, 1, 0};
inline constexpr ByteOrderRule SWAP64{8, 1, 0};

inline constexpr DataTypeInfo UNKNOWN{-1, "", ValueForm::RAW, TypeFamily::BYTES, {0, 0, 0}, 0};

constexpr DataTypeInfo row(DataType code, const char* name, ValueForm form, TypeFamily family,
                           ByteOrderRule order = KEEP, uint8_t size = 0) {
  return DataTypeInfo{code, name, form, family, order, size};
}

}  // namespace type_table

// Indexed by code 0..45.
inline constexpr std::array<DataTypeInfo, DATA_TYPE_COUNT> DATA_TYPES = [] {
  using namespace type_table;
  using F = ValueForm;
  using T = TypeFamily;
  return std::array<DataTypeInfo, DATA_TYPE_COUNT>{{
      row(TYPE_EMPTY, "EMPTY", F::RAW, T::BYTES),
      row(TYPE_NULL, "NULL", F::RAW, T::NULL_MARK),
      row(TYPE_BOOLEAN, "BOOLEAN", F::CHAR1, T::BOOLEAN, KEEP, 1),
      row(TYPE_TINYINT, "TINYINT", F::INT8, T::INTEGER, KEEP, 1),
      row(TYPE_SMALLINT, "SMALLINT", F::INT16, T::INTEGER, SWAP16, 2),
      row(TYPE_INTEGER, "INTEGER", F::INT32, T::INTEGER, SWAP32, 4),
      row(TYPE_BIGINT, "BIGINT", F::INT64, T::BIGINT, SWAP64, 8),
      row(TYPE_NUMERIC, "NUMERIC", F::DECIMAL_TEXT, T::DECIMAL),
      row(TYPE_FLOAT, "FLOAT", F::FLOAT32, T::FLOAT, SWAP32, 4),
      row(TYPE_DOUBLE, "DOUBLE", F::FLOAT64, T::DOUBLE, SWAP64, 8),
      row(TYPE_DATE, "DATE", F::DAYS, T::DATE, SWAP32, 4),
      row(TYPE_TIME, "TIME", F::MS_OF_DAY, T::TIME, SWAP32, 4),
      row(TYPE_TIME_TZ, "TIME WITH TIME ZONE", F::TIME_TZ, T::TIME_TZ, {4, 1, 2}, 6),
      row(TYPE_DATETIME, "DATETIME", F::DATETIME_MS, T::DATETIME, SWAP64, 8),
      row(TYPE_DATETIME_TZ, "DATETIME WITH TIME ZONE", F::DATETIME_TZ, T::DATETIME_TZ, {8, 1, 2}, 10),
      row(TYPE_INTERVAL_Y, "INTERVAL_Y", F::INT32, T::INTERVAL_FIELD, SWAP32, 4),
      row(TYPE_INTERVAL_Y2M, "INTERVAL_Y2M", F::INT32, T::INTERVAL_Y2M, SWAP32, 4),
      row(TYPE_INTERVAL_M, "INTERVAL_M", F::INT32, T::INTERVAL_FIELD, SWAP32, 4),
      row(TYPE_INTERVAL_D, "INTERVAL_D", F::INT32, T::INTERVAL_DAYS, SWAP32, 4),
      row(TYPE_INTERVAL_D2H, "INTERVAL_D2H", F::INT32, T::INTERVAL_D2H, SWAP32, 4),
      row(TYPE_INTERVAL_H, "INTERVAL_H", F::INT32, T::INTERVAL_FIELD, SWAP32, 4),
      row(TYPE_INTERVAL_D2M, "INTERVAL_D2M", F::INT32, T::INTERVAL_D2M, SWAP32, 4),
      row(TYPE_INTERVAL_H2M, "INTERVAL_H2M", F::INT32, T::INTERVAL_H2M, SWAP32, 4),
      row(TYPE_INTERVAL_MI, "INTERVAL_MI", F::INT32, T::INTERVAL_FIELD, SWAP32, 4),
      row(TYPE_INTERVAL_D2S, "INTERVAL_D2S", F::INT64, T::INTERVAL_D2S, SWAP64, 8),
      row(TYPE_INTERVAL_H2S, "INTERVAL_H2S", F::INT64, T::INTERVAL_H2S, SWAP64, 8),
      row(TYPE_INTERVAL_M2S, "INTERVAL_M2S", F::INT64, T::INTERVAL_M2S, SWAP64, 8),
      row(TYPE_INTERVAL_S, "INTERVAL_S", F::INT64, T::INTERVAL_S, SWAP64, 8),
      row(TYPE_ROWVERSION, "ROWVERSION", F::RAW, T::BYTES),
      row(TYPE_GUID, "GUID", F::TEXT, T::GUID),
      row(TYPE_CHAR, "CHAR", F::TEXT, T::TEXT),
      row(TYPE_31, "", F::TEXT, T::TEXT),
      row(TYPE_CLOB, "CLOB", F::TEXT, T::CLOB),
      row(TYPE_BINARY, "BINARY", F::RAW, T::BINARY),
      row(TYPE_BLOB, "BLOB", F::RAW, T::BLOB),
      row(TYPE_35, "", F::DOUBLES4_RAW, T::DOUBLES4, KEEP, 32),
      row(TYPE_POINT, "POINT", F::POINT, T::POINT, {8, 2, 0}, 16),
      row(TYPE_BOX, "BOX", F::BOX, T::BOX, {8, 4, 0}, 32),
      row(TYPE_POLYLINE, "POLYLINE", F::RAW, T::BYTES),
      row(TYPE_POLYGON, "POLYGON", F::RAW, T::BYTES),
      row(TYPE_40, "", F::RAW, T::BYTES),
      row(TYPE_41, "", F::RAW, T::BYTES),
      row(TYPE_42, "", F::RAW, T::BYTES),
      row(TYPE_43, "", F::RAW, T::BYTES),
      row(TYPE_STREM, "STREM", F::RAW, T::BYTES),
      row(TYPE_ROWID, "ROWID", F::TEXT, T::TEXT),
  }};
}();

namespace type_table {

// Every row sits at the index of its code, and a byte-order rule never reaches past the width.
constexpr bool rows_in_step() {
  for (size_t i = 0; i < DATA_TYPES.size(); ++i) {
    const DataTypeInfo& t = DATA_TYPES[i];
    if (t.code != static_cast<int32_t>(i) || t.name == nullptr) return false;
    if (t.order.width * t.order.runs + t.order.tail_width > t.size) return false;
  }
  return true;
}
static_assert(rows_in_step(), "DATA_TYPES: row n must describe code n, its byte order within its width");

}  // namespace type_table

// The entry for any code: codes outside 0..45 (negative ones included) have the empty name, RAW.
constexpr const DataTypeInfo& data_type_info(int32_t code) {
  if (code < 0 || code >= DATA_TYPE_COUNT) return type_table::UNKNOWN;
  return DATA_TYPES[static_cast<size_t>(code)];
}

// The name of a code ("" for unnamed and unknown codes). Never null.
constexpr const char* data_type_name(int32_t code) { return data_type_info(code).name; }

}  // namespace vorn::result
