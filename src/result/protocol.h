// What both ends of the wire agree on: the message tags, the data type codes and the column
// flags, the limits both sides hold to, and the big-endian helpers. The client library, the
// presenters and vornd all take these from here, so that the two ends cannot drift apart; the
// result model's type table (result/types.h) is indexed by the codes below and checked against
// them by the compiler.
//
// Every integer on the wire is two's complement, most significant byte first; everything in
// memory is host order. load_be/store_be and big_endian_to_host are the only byte-order
// conversions of the tree.
//
// Sections: message tags | type codes and flags | limits | byte order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vorn::result {

// ---- message tags ------------------------------------------------------------------------------
// One byte that names the message after it. A peer that receives a tag it does not know consumes
// the byte and reads on (no field bytes are read for it).

// Client to server.
inline constexpr char TAG_STATEMENT = '?';  // int32 n, n + 1 bytes (text and its NUL), int32 params
inline constexpr char TAG_CANCEL = '.';     // stop the row transfer in progress; no fields

// Server to client.
inline constexpr char TAG_COLUMNS = 'A';          // a row set: its column list; rows follow
inline constexpr char TAG_ROW = 'R';              // one row: per column an int32 length and bytes
inline constexpr char TAG_DELETED = 'D';          // int32: rows deleted
inline constexpr char TAG_UPDATED = 'U';          // int32: rows updated
inline constexpr char TAG_INSERTED = 'I';         // one row inserted: int32 n, n bytes of its id
inline constexpr char TAG_WARNING = 'W';          // text
inline constexpr char TAG_ERROR = 'E';            // text
inline constexpr char TAG_FATAL = 'F';            // text
inline constexpr char TAG_NOTICE = 'M';           // text, shown at once and not kept
inline constexpr char TAG_FUNCTION_RETURN = 'O';  // int32 (unused), int32 n, n bytes if n > 0
inline constexpr char TAG_END = 'K';              // end of the response (or of the rows)
inline constexpr char TAG_END_ROWS = '$';         // int32 (ignored): end of the rows, as TAG_END

// The one-byte verdict on a login: accepted, or refused (the same byte for every reason).
inline constexpr char LOGIN_ACCEPTED = 'K';
inline constexpr char LOGIN_REFUSED = 'E';

// ---- type codes and flags ----------------------------------------------------------------------

// A column's type code: a 32-bit code; these are the ones with a meaning. The wire form of each
// (width, byte order, what the bytes mean) is the type table's row for it (result/types.h).
enum DataType : int32_t {
  TYPE_EMPTY = 0,
  TYPE_NULL = 1,
  TYPE_BOOLEAN = 2,
  TYPE_TINYINT = 3,
  TYPE_SMALLINT = 4,
  TYPE_INTEGER = 5,
  TYPE_BIGINT = 6,
  TYPE_NUMERIC = 7,
  TYPE_FLOAT = 8,
  TYPE_DOUBLE = 9,
  TYPE_DATE = 10,
  TYPE_TIME = 11,
  TYPE_TIME_TZ = 12,
  TYPE_DATETIME = 13,
  TYPE_DATETIME_TZ = 14,
  TYPE_INTERVAL_Y = 15,
  TYPE_INTERVAL_Y2M = 16,
  TYPE_INTERVAL_M = 17,
  TYPE_INTERVAL_D = 18,
  TYPE_INTERVAL_D2H = 19,
  TYPE_INTERVAL_H = 20,
  TYPE_INTERVAL_D2M = 21,
  TYPE_INTERVAL_H2M = 22,
  TYPE_INTERVAL_MI = 23,
  TYPE_INTERVAL_D2S = 24,
  TYPE_INTERVAL_H2S = 25,
  TYPE_INTERVAL_M2S = 26,
  TYPE_INTERVAL_S = 27,
  TYPE_ROWVERSION = 28,
  TYPE_GUID = 29,
  TYPE_CHAR = 30,
  TYPE_31 = 31,  // unnamed text type
  TYPE_CLOB = 32,
  TYPE_BINARY = 33,
  TYPE_BLOB = 34,
  TYPE_35 = 35,  // unnamed: four doubles, kept as received
  TYPE_POINT = 36,
  TYPE_BOX = 37,
  TYPE_POLYLINE = 38,
  TYPE_POLYGON = 39,
  TYPE_40 = 40,
  TYPE_41 = 41,
  TYPE_42 = 42,
  TYPE_43 = 43,
  TYPE_STREM = 44,
  TYPE_ROWID = 45,
};

// The codes 0..DATA_TYPE_COUNT - 1 are the ones above; any other code is an unknown type.
inline constexpr int32_t DATA_TYPE_COUNT = 46;
static_assert(TYPE_ROWID == DATA_TYPE_COUNT - 1, "DATA_TYPE_COUNT follows the last code");

// The column flags of the column list: only this bit has a meaning; others are carried as sent.
inline constexpr int32_t COLUMN_NOT_NULL = 2;

// The first two int16 items of each parameter of a request with parameters; its third item is
// its type code (TYPE_BLOB or TYPE_CLOB, or the one the caller chose).
inline constexpr int16_t PARAM_HEADER_FIRST = 0;
inline constexpr int16_t PARAM_HEADER_SECOND = 1;

// ---- limits ------------------------------------------------------------------------------------

// The statement buffer of the console, its NUL included: the longest statement a session sends
// is one byte shorter.
inline constexpr size_t STATEMENT_BUFFER_SIZE = 600000;

// The longest statement text a request can carry at all: its length, and its length plus the NUL
// that follows it, must both be int32 values.
inline constexpr size_t MAX_STATEMENT_TEXT = INT32_MAX - 1;

// The client checks for a cancel request every this many rows of a row transfer; the server
// looks for a "." no less often.
inline constexpr int32_t CANCEL_CHECK_ROWS = 200;

// The largest text or block length, and the largest column count, the client accepts from the
// wire; anything above (or negative) is a broken peer, never an allocation.
inline constexpr int32_t MAX_WIRE_LENGTH_DEFAULT = 1 << 30;  // 1 GiB
inline constexpr int32_t MAX_COLUMN_COUNT = 65535;

// The client's login text buffer: the login line is sent in a buffer of this size, NUL-filled.
inline constexpr size_t LOGIN_BUFFER_SIZE = 256;

// ---- byte order --------------------------------------------------------------------------------

// Reverses the order of the width bytes at p, in place (width 2, 4 or 8).
inline void reverse_bytes(void* p, int width) {
  auto* b = static_cast<unsigned char*>(p);
  for (int i = 0, j = width - 1; i < j; ++i, --j) {
    unsigned char t = b[i];
    b[i] = b[j];
    b[j] = t;
  }
}

// Converts width big-endian bytes at p to host order in place (nothing on a big-endian host).
inline void big_endian_to_host(void* p, int width) {
  if constexpr (std::endian::native == std::endian::little) reverse_bytes(p, width);
}

// Swaps the bytes of an unsigned 16-, 32- or 64-bit value.
template <typename U>
inline U byte_swap(U v) {
  static_assert(std::is_unsigned_v<U> &&
                (sizeof(U) == 1 || sizeof(U) == 2 || sizeof(U) == 4 || sizeof(U) == 8));
  if constexpr (sizeof(U) == 1)
    return v;
  else if constexpr (sizeof(U) == 2)
    return static_cast<U>(__builtin_bswap16(v));
  else if constexpr (sizeof(U) == 4)
    return static_cast<U>(__builtin_bswap32(v));
  else
    return static_cast<U>(__builtin_bswap64(v));
}

// Reads an integer of type T stored big-endian at p (any alignment).
template <typename T>
inline T load_be(const void* p) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  U v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = byte_swap(v);
  return static_cast<T>(v);
}

// Stores value big-endian at p (any alignment).
template <typename T>
inline void store_be(void* p, T value) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  U v = static_cast<U>(value);
  if constexpr (std::endian::native == std::endian::little) v = byte_swap(v);
  std::memcpy(p, &v, sizeof v);
}

}  // namespace vorn::result
