// Cutting the data file into framed rows: the part of the load that turns bytes read from the
// file into the batches of the stream, kept apart from files and sockets so that it can be tested
// on its own.
//
// A framed row is a 4-byte big-endian length and that many bytes; a batch is a run of framed rows
// (the row count and byte count in front of it are the sender's). Each row is sent with one
// field terminator after it, unless the row terminator itself began with the field terminator (so
// "a|b|c" + LF with field terminator "|" goes as "a|b|c|", and "a|b|" + LF with row terminator
// "|" LF goes as "a|b"): the server always finds a field terminator after the last field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn::loader {

struct Terminators {
  std::string_view row;  // 1 to 7 bytes; may hold any byte but a zero
  unsigned char field;   // the field terminator byte
};

// Where frame_rows stopped.
struct Framed {
  size_t consumed = 0;    // input bytes taken: whole rows with their terminators
  uint32_t rows = 0;      // rows appended to the batch
  size_t bytes = 0;       // bytes appended to the batch
  bool full = false;      // the next row would not fit the batch: send it and call again
  bool too_long = false;  // the next row is longer than max_row: it and what follows are left
};

// Frames the complete rows of in[0 .. n) into batch[0 .. capacity), in file order. Rows are the
// bytes before each occurrence of the row terminator; an empty row is a row. With last set (the
// end of the file is inside the input), the bytes after the last terminator are one final row;
// otherwise they are left for the next call, with more data behind them. A row of more than
// max_row bytes stops the framing (too_long), as does an unfinished one already longer than
// max_row. Requires capacity >= max_row + 5, so that an empty batch always takes one row.
Framed frame_rows(const unsigned char* in, size_t n, bool last, const Terminators& t, unsigned char* batch,
                  size_t capacity, size_t max_row);

}  // namespace vorn::loader
