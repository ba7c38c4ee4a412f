// The result model: the type table as the result reads it (names of columns, the widths of the
// number forms), the row store with its 1000-row blocks, the cursor and its waiting semantics,
// release, and the value accessors. Streamed results and their RowSource: row_source_test.cpp.
#include "result/result.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"

using namespace vorn::result;

namespace {

// A row of one INTEGER value n, stored as the decoder stores it.
ResultRow* int_row(ResultSet* r, int32_t n) {
  auto* row = static_cast<ResultRow*>(row_alloc(r, sizeof(FieldValue)));
  char* p = row_alloc_bytes(r, 5);
  std::memcpy(p, &n, 4);
  p[4] = '\0';
  row[0] = FieldValue{4, p};
  return row;
}

ResultSet* rows_result(int32_t count, bool complete = true) {
  ResultSet* r = result_new();
  result_set_kind(r, RESULT_ROWS);
  result_set_columns(r, 1)[0].type = TYPE_INTEGER;
  for (int32_t i = 0; i < count; ++i) result_append_row(r, int_row(r, i));
  if (complete) result_set_complete(r);
  return r;
}

int32_t at(const ResultRow* row) { return value_int32(row, 0); }

}  // namespace

// A column names its type as headings and DESC print it; codes without a name, and codes outside
// the table, give the empty text.
TEST(TypeTable, ColumnsNameTheirTypes) {
  struct Case {
    int32_t code;
    const char* name;
  };
  const Case cases[] = {{TYPE_CHAR, "CHAR"},
                        {TYPE_TIME_TZ, "TIME WITH TIME ZONE"},
                        {TYPE_ROWID, "ROWID"},
                        {TYPE_STREM, "STREM"},
                        {TYPE_31, ""},
                        {TYPE_35, ""},
                        {TYPE_40, ""},
                        {TYPE_41, ""},
                        {TYPE_42, ""},
                        {TYPE_43, ""},
                        {46, ""},
                        {-1, ""},
                        {INT32_MIN, ""}};
  ResultSet* r = result_new();
  ColumnInfo* cols = result_set_columns(r, static_cast<int32_t>(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) cols[i].type = cases[i].code;
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_STREQ(type_name(r, static_cast<int32_t>(i)), cases[i].name) << cases[i].code;
    EXPECT_EQ(column_type(r, static_cast<int32_t>(i)), cases[i].code);
  }
  result_free(r);
}

// The pieces of a value of each fixed-size form, as the renderer reads them: (byte offset,
// width). One-byte forms are read as the byte itself; raw and text forms have no width.
struct Piece {
  int offset, width;
};
std::vector<Piece> pieces_of(ValueForm form, int size) {
  switch (form) {
    case ValueForm::INT16: return {{0, 2}};
    case ValueForm::INT32:
    case ValueForm::DAYS:
    case ValueForm::MS_OF_DAY:
    case ValueForm::FLOAT32: return {{0, 4}};
    case ValueForm::INT64:
    case ValueForm::DATETIME_MS:
    case ValueForm::FLOAT64: return {{0, 8}};
    case ValueForm::TIME_TZ: return {{0, 4}, {4, 2}};  // the milliseconds, then the zone offset
    case ValueForm::DATETIME_TZ: return {{0, 8}, {8, 2}};
    case ValueForm::DOUBLES4_RAW:
    case ValueForm::POINT:
    case ValueForm::BOX: return {{0, 8}, {size - 8, 8}};  // the first and the last double
    default: return {};
  }
}

// A piece read through the accessor of its width, as its bits.
int64_t read_piece(const ResultRow* row, Piece p) {
  if (p.width == 2) return p.offset == 0 ? value_int16(row, 0) : value_int16_at(row, 0, p.offset);
  if (p.width == 4) return static_cast<uint32_t>(value_int32(row, 0));
  if (p.offset == 0) return value_int64(row, 0);
  const double d = value_double_at(row, 0, p.offset);
  int64_t bits;
  std::memcpy(&bits, &d, 8);
  return bits;
}

// Every fixed-size form of the table is read back by the accessors at the width the table gives
// it (the decoder stores exactly that many bytes, the renderer reads them back), and a value one
// byte short of that width reads its last piece as 0 rather than past its end.
TEST(TypeTable, EveryNumberFormReadsBackAtItsWidth) {
  ResultSet* r = result_new();
  int checked = 0;
  for (const DataTypeInfo& t : DATA_TYPES) {
    const std::vector<Piece> pieces = pieces_of(t.form, t.size);
    if (t.size <= 1 || t.form == ValueForm::RAW || t.form == ValueForm::TEXT) continue;
    SCOPED_TRACE(t.name[0] ? t.name : "unnamed");
    ASSERT_FALSE(pieces.empty()) << "a fixed-size form the accessors do not read";
    // A value of the table's width, every byte distinct, and the same value one byte short.
    char* bytes = row_alloc_bytes(r, t.size + 1u);
    for (int k = 0; k < t.size; ++k) bytes[k] = static_cast<char>(0x11 * (k + 1));
    bytes[t.size] = '\0';
    const FieldValue whole[1] = {{t.size, bytes}};
    const FieldValue shorter[1] = {{t.size - 1, bytes}};
    for (const Piece& p : pieces) {
      int64_t want = 0;
      std::memcpy(&want, bytes + p.offset, static_cast<size_t>(p.width));
      if (p.width == 2) want = static_cast<int16_t>(want);
      EXPECT_EQ(read_piece(whole, p), want) << "at " << p.offset;
    }
    EXPECT_EQ(read_piece(shorter, pieces.back()), 0);
    ++checked;
  }
  EXPECT_GE(checked, 20) << "the table's number forms were all seen";
  result_free(r);
}

TEST(ResultSet, CreationDefaults) {
  ResultSet* r = result_new();
  EXPECT_EQ(result_ok(r), 1);
  EXPECT_EQ(result_message(r), nullptr);
  EXPECT_EQ(result_message_level(r), MSG_NONE);
  EXPECT_EQ(result_kind(r), RESULT_NONE);
  EXPECT_EQ(result_row_count(r), 0);
  EXPECT_FALSE(result_complete(r));
  EXPECT_EQ(result_error_code(r), 0);
  EXPECT_STREQ(result_last_insert_id(r), "");
  EXPECT_EQ(result_position(r), -1);
  result_free(r);  // nobody fills it: released at once, no wait
}

TEST(ResultSet, LastInsertIdKeepsAtMost24Bytes) {
  ResultSet* r = result_new();
  result_set_last_insert_id(r, "12345", 5);
  EXPECT_STREQ(result_last_insert_id(r), "12345");
  std::string longer(40, 'x');
  longer[23] = 'y';
  result_set_last_insert_id(r, longer.data(), longer.size());
  EXPECT_EQ(std::string(result_last_insert_id(r)), longer.substr(0, 24));
  result_free(r);
}

TEST(Cursor, EmptyResult) {
  ResultSet* r = rows_result(0);
  EXPECT_EQ(result_next(r), nullptr);
  EXPECT_EQ(result_position(r), 0);
  EXPECT_EQ(result_previous(r), nullptr);
  EXPECT_EQ(result_position(r), -1);
  EXPECT_EQ(result_row_at(r, 0), nullptr);
  EXPECT_EQ(result_current(r), nullptr);
  result_free(r);
}

TEST(Cursor, ForwardAndBackwardAcrossBlocks) {
  ResultSet* r = rows_result(2500);
  for (int32_t i = 0; i < 2500; ++i) {
    ResultRow* row = result_next(r);
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(at(row), i);
    if (i == 999 || i == 1000 || i == 1001) { EXPECT_EQ(at(result_current(r)), i); }
  }
  EXPECT_EQ(result_next(r), nullptr);
  EXPECT_EQ(result_position(r), 2500);
  for (int32_t i = 2499; i >= 0; --i) {
    ResultRow* row = result_previous(r);
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(at(row), i);
  }
  EXPECT_EQ(result_previous(r), nullptr) << "before the first row";
  EXPECT_EQ(result_position(r), -1);
  EXPECT_EQ(at(result_next(r)), 0) << "and forwards again from the start";
  result_free(r);
}

TEST(Cursor, RowsAroundTheFirstBlockBoundary) {
  ResultSet* r = rows_result(1002);
  result_seek(r, 998);
  EXPECT_EQ(at(result_next(r)), 999);
  EXPECT_EQ(at(result_next(r)), 1000);
  EXPECT_EQ(at(result_next(r)), 1001);
  result_to_end(r);
  EXPECT_EQ(result_position(r), 1002);
  EXPECT_EQ(at(result_previous(r)), 1001);
  EXPECT_EQ(at(result_previous(r)), 1000);
  EXPECT_EQ(at(result_previous(r)), 999);
  result_free(r);
}

TEST(Cursor, PreviousOnTheFirstRow) {
  ResultSet* r = rows_result(3);
  EXPECT_EQ(at(result_next(r)), 0);
  EXPECT_EQ(result_previous(r), nullptr);
  EXPECT_EQ(result_position(r), -1);
  EXPECT_EQ(result_current(r), nullptr);
  result_free(r);
}

TEST(Cursor, SeekRowAtAndRewind) {
  ResultSet* r = rows_result(3001);
  struct Case {
    int32_t n;
    int32_t row;  // -1: none
    int32_t position;
  };
  const Case cases[] = {{0, 0, 0},        {2999, 2999, 2999}, {1000, 1000, 1000}, {3000, 3000, 3000},
                        {3001, -1, 3001}, {999999, -1, 3001}, {5, 5, 5},          {-3, -1, -1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.n);
    ResultRow* row = result_row_at(r, k.n);
    if (k.row < 0) {
      EXPECT_EQ(row, nullptr);
    } else {
      EXPECT_EQ(at(row), k.row);
    }
    EXPECT_EQ(result_position(r), k.position);
    if (k.row >= 0) { EXPECT_EQ(at(result_current(r)), k.row); }
  }
  result_seek(r, 3001);
  EXPECT_EQ(at(result_previous(r)), 3000) << "back from after the end";
  result_seek(r, 1500);
  EXPECT_EQ(at(result_next(r)), 1501);
  EXPECT_EQ(at(result_previous(r)), 1500);
  result_rewind(r);
  EXPECT_EQ(result_position(r), -1);
  EXPECT_EQ(at(result_next(r)), 0);
  result_free(r);
}

// The store filled by one thread while another reads: the cursor waits for rows, polling.
TEST(Cursor, WaitsForRowsStillArriving) {
  ResultSet* r = rows_result(0, false);
  result_set_filling(r);
  std::thread producer([r] {
    for (int32_t i = 0; i < 3000; ++i) {
      result_append_row(r, int_row(r, i));
      if (i % 500 == 0) vorn::platform::sleep_ms(2);
    }
    result_set_complete(r);
  });
  EXPECT_EQ(at(result_row_at(r, 2500)), 2500) << "waits until row 2500 arrived";
  result_rewind(r);
  int32_t n = 0;
  while (ResultRow* row = result_next(r)) ASSERT_EQ(at(row), n++);
  EXPECT_EQ(n, 3000);
  producer.join();
  result_free(r);
}

TEST(Cursor, ToEndWaitsForComplete) {
  ResultSet* r = rows_result(10, false);
  result_set_filling(r);
  std::thread producer([r] {
    vorn::platform::sleep_ms(20);
    result_append_row(r, int_row(r, 10));
    result_set_complete(r);
  });
  result_to_end(r);
  EXPECT_EQ(result_position(r), 11);
  EXPECT_EQ(at(result_previous(r)), 10);
  producer.join();
  result_free(r);
}

TEST(ResultFree, CancelsAndWaitsForAFillingProducer) {
  ResultSet* r = rows_result(0, false);
  result_set_filling(r);
  std::atomic<bool> saw_cancel{false};
  std::thread producer([r, &saw_cancel] {
    int32_t i = 0;
    while (!result_cancel_requested(r)) result_append_row(r, int_row(r, i++));
    saw_cancel = true;
    vorn::platform::sleep_ms(10);  // still using r: the release must wait for complete
    result_append_row(r, int_row(r, i));
    result_set_complete(r);
  });
  while (result_row_count(r) < 100) vorn::platform::sleep_ms(1);
  result_free(r);
  EXPECT_TRUE(saw_cancel);
  producer.join();
}

TEST(Values, NullAndEmptyAndAccessors) {
  ResultSet* r = result_new();
  auto* row = static_cast<ResultRow*>(row_alloc(r, 4 * sizeof(FieldValue)));
  row[0] = FieldValue{0, EMPTY_VALUE};
  char* v = row_alloc_bytes(r, 9);
  int64_t big = -5000000000LL;
  std::memcpy(v, &big, 8);
  v[8] = 0;
  row[1] = FieldValue{8, v};
  char* s = row_alloc_bytes(r, 3);
  std::memcpy(s, "\x01\x02", 3);
  row[2] = FieldValue{2, s};
  char* pt = row_alloc_bytes(r, 17);
  double xy[2] = {1.5, -3.25};
  std::memcpy(pt, xy, 16);
  pt[16] = 0;
  row[3] = FieldValue{16, pt};
  EXPECT_EQ(value_length(row, 0), 0);
  EXPECT_STREQ(value_data(row, 0), "");
  EXPECT_EQ(value_int32(row, 0), 0) << "NULL reads as 0";
  EXPECT_EQ(value_int64(row, 1), big);
  EXPECT_EQ(value_int32(row, 2), 0) << "too short for an int32";
  EXPECT_EQ(value_double_at(row, 3, 0), 1.5);
  EXPECT_EQ(value_double_at(row, 3, 8), -3.25);
  EXPECT_EQ(value_double_at(row, 3, 16), 0.0);
  result_free(r);
}
