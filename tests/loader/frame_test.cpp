// Framing rows into batches: the field-terminator rule, empty rows, a last row without its
// terminator, unfinished rows left for the next read, a full batch, a row over the limit.
#include "loader/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "result/protocol.h"

using namespace vorn::loader;

namespace {

constexpr size_t BIG = 1 << 20;

struct Cut {
  Framed f;
  std::vector<std::string> rows;  // the framed rows, decoded back
};

Cut cut(const std::string& in, bool last, const Terminators& t, size_t capacity = BIG,
        size_t max_row = 1000) {
  std::vector<unsigned char> batch(capacity);
  Cut c;
  c.f = frame_rows(reinterpret_cast<const unsigned char*>(in.data()), in.size(), last, t, batch.data(),
                   capacity, max_row);
  size_t off = 0;
  for (uint32_t r = 0; r < c.f.rows; ++r) {
    uint32_t n = vorn::result::load_be<uint32_t>(batch.data() + off);
    c.rows.emplace_back(reinterpret_cast<const char*>(batch.data()) + off + 4, n);
    off += 4 + n;
  }
  EXPECT_EQ(off, c.f.bytes);
  return c;
}

using Rows = std::vector<std::string>;

TEST(Frame, FieldTerminatorRule) {
  struct Case {
    std::string in, rt;
    bool last;
    Rows rows;
    size_t consumed;
  } cases[] = {
      {"a|b|c\n", "\n", false, {"a|b|c|"}, 6},                  // the row and one field terminator
      {"a|b|\n", "|\n", false, {"a|b"}, 5},                     // terminator begins with "|"
      {"1|x\r\n2|y\r\n", "\r\n", false, {"1|x|", "2|y|"}, 10},  // CR LF
      {"1|x\n\n2|y\n", "\n", false, {"1|x|", "|", "2|y|"}, 9},  // an empty row is a row
      {"\n", "\n", false, {"|"}, 1},                            // also at the start
      {"1|x\n2|y", "\n", false, {"1|x|"}, 4},                   // unfinished: left for later
      {"1|x\n2|y", "\n", true, {"1|x|", "2|y|"}, 7},            // the file's last row
      {"1|x|\n2|y|", "|\n", true, {"1|x", "2|y|"}, 9},          // last row taken as written
      {"1|x\r\n2|y\r", "\r\n", false, {"1|x|"}, 5},             // half a terminator waits
      {"", "\n", true, {}, 0},
      {"a;;b;;;;c", ";;", true, {"a|", "b|", "|", "c|"}, 9},
      {std::string("a\0b|c\n", 6), "\n", false, {std::string("a\0b|c|", 6)}, 6},  // a zero byte is data
  };
  for (const auto& k : cases) {
    Cut c = cut(k.in, k.last, Terminators{k.rt, '|'});
    EXPECT_EQ(c.rows, k.rows) << k.in;
    EXPECT_EQ(c.f.consumed, k.consumed) << k.in;
    EXPECT_FALSE(c.f.full) << k.in;
    EXPECT_FALSE(c.f.too_long) << k.in;
  }
}

TEST(Frame, FullBatchStopsBetweenRows) {
  // Rows of 3 bytes + field terminator take 8 bytes each: 20 bytes hold two of them.
  Terminators t{"\n", ','};
  Cut c = cut("aaa\nbbb\nccc\n", false, t, 20, 10);
  EXPECT_TRUE(c.f.full);
  EXPECT_EQ(c.rows, (Rows{"aaa,", "bbb,"}));
  EXPECT_EQ(c.f.consumed, 8u);
  Cut rest = cut("ccc\n", false, t, 20, 10);
  EXPECT_EQ(rest.rows, (Rows{"ccc,"}));
}

TEST(Frame, RowsOverTheLimit) {
  Terminators t{"\r\n", '|'};
  // A finished row of max_row bytes is taken; one byte more is not.
  EXPECT_EQ(cut("12345\r\n", false, t, 64, 5).rows, (Rows{"12345|"}));
  Cut c = cut("1\r\n123456\r\n2\r\n", false, t, 64, 5);
  EXPECT_TRUE(c.f.too_long);
  EXPECT_EQ(c.rows, (Rows{"1|"}));
  EXPECT_EQ(c.f.consumed, 3u);
  // Unfinished: max_row bytes and the first byte of the terminator may still be a good row...
  c = cut("12345\r", false, t, 64, 5);
  EXPECT_FALSE(c.f.too_long);
  EXPECT_EQ(c.f.consumed, 0u);
  // ...one byte more cannot be.
  EXPECT_TRUE(cut("123456\r", false, t, 64, 5).f.too_long);
  EXPECT_TRUE(cut("123456", true, t, 64, 5).f.too_long);
}

}  // namespace
