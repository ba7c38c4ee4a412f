// Framing rows into batches (frame.h). The search for the row terminator is a byte search
// (memmem), not a text search: a zero byte in the data is data.
#include "loader/frame.h"

#include <cassert>
#include <cstring>

#include "result/protocol.h"

namespace vorn::loader {
namespace {

// The next occurrence of the row terminator in p[0 .. n), or null.
const unsigned char* find_terminator(const unsigned char* p, size_t n, std::string_view rt) {
  if (rt.size() == 1) return static_cast<const unsigned char*>(std::memchr(p, rt[0], n));
  return static_cast<const unsigned char*>(memmem(p, n, rt.data(), rt.size()));
}

}  // namespace

Framed frame_rows(const unsigned char* in, size_t n, bool last, const Terminators& t, unsigned char* batch,
                  size_t capacity, size_t max_row) {
  assert(!t.row.empty() && capacity >= max_row + 5);
  // The row terminator's first byte decides whether a field terminator is added after a row.
  const bool add_field = static_cast<unsigned char>(t.row[0]) != t.field;
  Framed f;
  size_t pos = 0;
  while (pos < n) {
    const unsigned char* hit = find_terminator(in + pos, n - pos, t.row);
    size_t r, step;
    if (hit) {
      r = static_cast<size_t>(hit - (in + pos));
      step = r + t.row.size();
    } else {
      r = n - pos;  // an unfinished row, or the last row of a file without a final terminator
      step = r;
      if (!last) {
        // Its end may hold the start of a terminator that the next read completes.
        f.too_long = r > max_row + t.row.size() - 1;
        break;
      }
    }
    if (r > max_row) {
      f.too_long = true;
      break;
    }
    const size_t framed = r + (add_field ? 1 : 0);
    if (capacity - f.bytes < 4 + framed) {
      f.full = true;
      break;
    }
    unsigned char* out = batch + f.bytes;
    result::store_be(out, static_cast<uint32_t>(framed));
    std::memcpy(out + 4, in + pos, r);
    if (add_field) out[4 + r] = t.field;
    f.bytes += 4 + framed;
    ++f.rows;
    pos += step;
  }
  f.consumed = pos;
  return f;
}

}  // namespace vorn::loader
