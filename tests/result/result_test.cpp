// The result model: the type table, the row store with its 1000-row blocks, the cursor and its
// waiting semantics, release, and the value accessors.
#include "result/result.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/clock.h"

using namespace vorn::result;

namespace {

// A row of one INTEGER value n, stored as the decoder stores it.
ResultRow* int_row(ResultSet* r, int32_t n) {
  // One FieldValue makes the whole row, so it suits only results whose column_count is 1.
  auto* row = static_cast<ResultRow*>(arena_alloc(r, sizeof(FieldValue)));
  // Five bytes hold the 4-byte number and a closing zero; the length stored below is 4, leaving
  // the zero out. The number goes in by memcpy because arena_alloc_bytes does not align its
  // pieces.
  char* p = arena_alloc_bytes(r, 5);
  std::memcpy(p, &n, 4);
  p[4] = '\0';
  row[0] = FieldValue{4, p};
  return row;
}

ResultSet* rows_result(int32_t count, bool complete = true) {
  ResultSet* r = result_new(nullptr);
  r->kind = RESULT_ROWS;
  r->column_count = 1;
  // Each row holds its own row number, so the tests can tell from a value which row the cursor
  // landed on.
  for (int32_t i = 0; i < count; ++i) result_append_row(r, int_row(r, i));
  // With complete false the caller must set filling and start a producer that later stores
  // complete, or a cursor call that needs more rows has nobody to supply them.
  r->complete = complete ? 1 : 0;
  return r;
}

int32_t at(const ResultRow* row) { return value_int32(row, 0); }

}  // namespace

TEST(DataTypes, NamesOfEveryCode) {
  // The index is the type code, so the order of the entries matters. The blank entries at 31, 35
  // and 40 to 43 are codes whose expected name is the empty text.
  const char* names[DATA_TYPE_COUNT] = {"EMPTY",
                                        "NULL",
                                        "BOOLEAN",
                                        "TINYINT",
                                        "SMALLINT",
                                        "INTEGER",
                                        "BIGINT",
                                        "NUMERIC",
                                        "FLOAT",
                                        "DOUBLE",
                                        "DATE",
                                        "TIME",
                                        "TIME WITH TIME ZONE",
                                        "DATETIME",
                                        "DATETIME WITH TIME ZONE",
                                        "INTERVAL_Y",
                                        "INTERVAL_Y2M",
                                        "INTERVAL_M",
                                        "INTERVAL_D",
                                        "INTERVAL_D2H",
                                        "INTERVAL_H",
                                        "INTERVAL_D2M",
                                        "INTERVAL_H2M",
                                        "INTERVAL_MI",
                                        "INTERVAL_D2S",
                                        "INTERVAL_H2S",
                                        "INTERVAL_M2S",
                                        "INTERVAL_S",
                                        "ROWVERSION",
                                        "GUID",
                                        "CHAR",
                                        "",
                                        "CLOB",
                                        "BINARY",
                                        "BLOB",
                                        "",
                                        "POINT",
                                        "BOX",
                                        "POLYLINE",
                                        "POLYGON",
                                        "",
                                        "",
                                        "",
                                        "",
                                        "STREM",
                                        "ROWID"};
  for (int32_t code = 0; code < DATA_TYPE_COUNT; ++code)
    EXPECT_STREQ(data_type_name(code), names[code]) << code;
  // 46 is one past the last name, ROWID at 45. Codes outside the table, negative ones included,
  // must give an empty name and the RAW form instead of indexing past the array.
  for (int32_t code : {46, 100, -1, INT32_MIN, INT32_MAX}) {
    EXPECT_STREQ(data_type_name(code), "") << code;
    EXPECT_EQ(data_type_info(code).form, ValueForm::RAW);
  }
}

TEST(DataTypes, WidthsOfTheNumberForms) {
  struct Case {
    int32_t code;
    ValueForm form;
    int size;
  };
  // Size 0 marks the forms with no fixed width, here NUMERIC, CHAR and BLOB, whose length comes
  // from each value.
  const Case cases[] = {{TYPE_BOOLEAN, ValueForm::CHAR1, 1},
                        {TYPE_TINYINT, ValueForm::INT8, 1},
                        {TYPE_SMALLINT, ValueForm::INT16, 2},
                        {TYPE_INTEGER, ValueForm::INT32, 4},
                        {TYPE_BIGINT, ValueForm::INT64, 8},
                        {TYPE_FLOAT, ValueForm::FLOAT32, 4},
                        {TYPE_DOUBLE, ValueForm::FLOAT64, 8},
                        {TYPE_DATE, ValueForm::DAYS, 4},
                        {TYPE_TIME, ValueForm::MS_OF_DAY, 4},
                        {TYPE_TIME_TZ, ValueForm::TIME_TZ, 6},
                        {TYPE_DATETIME, ValueForm::DATETIME_MS, 8},
                        {TYPE_DATETIME_TZ, ValueForm::DATETIME_TZ, 10},
                        {TYPE_INTERVAL_Y, ValueForm::INT32, 4},
                        {TYPE_INTERVAL_MI, ValueForm::INT32, 4},
                        {TYPE_INTERVAL_D2S, ValueForm::INT64, 8},
                        {TYPE_INTERVAL_S, ValueForm::INT64, 8},
                        {TYPE_35, ValueForm::DOUBLES4_RAW, 32},
                        {TYPE_POINT, ValueForm::POINT, 16},
                        {TYPE_BOX, ValueForm::BOX, 32},
                        {TYPE_NUMERIC, ValueForm::DECIMAL_TEXT, 0},
                        {TYPE_CHAR, ValueForm::TEXT, 0},
                        {TYPE_BLOB, ValueForm::RAW, 0}};
  for (const Case& k : cases) {
    EXPECT_EQ(data_type_info(k.code).form, k.form) << k.code;
    EXPECT_EQ(data_type_info(k.code).size, k.size) << k.code;
    const ByteOrderRule& o = data_type_info(k.code).order;
    // A width of 0 means there is no byte order to convert. Otherwise the runs and the tail must
    // add up to the full size: for a 10-byte value, one run of 8 and a tail of 2 would do. A
    // smaller sum would leave some bytes unconverted.
    if (o.width) {
      EXPECT_EQ(o.width * o.runs + o.tail_width, k.size) << "conversion covers the value, type " << k.code;
    }
  }
}

// complete is still 0 at the end of this test, so a release that looked at complete alone would
// wait forever.
TEST(ResultSet, CreationDefaults) {
  ResultSet* r = result_new(nullptr);
  EXPECT_EQ(r->ok, 1);
  EXPECT_EQ(r->message, nullptr);
  EXPECT_EQ(r->message_level, MSG_NONE);
  EXPECT_EQ(r->kind, RESULT_NONE);
  EXPECT_EQ(r->row_count.load(), 0);
  EXPECT_EQ(r->complete.load(), 0);
  EXPECT_EQ(r->error_code, 0);
  EXPECT_STREQ(r->last_insert_id, "");
  result_free(r);  // nobody fills it: released at once, no wait
}

TEST(ResultSet, LastInsertIdKeepsAtMost24Bytes) {
  ResultSet* r = result_new(nullptr);
  result_set_last_insert_id(r, "12345", 5);
  EXPECT_STREQ(r->last_insert_id, "12345");
  std::string longer(40, 'x');
  // Index 23 is the last byte that fits, so the 'y' shows that exactly 24 bytes are kept. Building
  // a std::string from the field below also needs a closing zero after them.
  longer[23] = 'y';
  result_set_last_insert_id(r, longer.data(), longer.size());
  EXPECT_EQ(r->last_insert_id_length, 24);
  EXPECT_EQ(std::string(r->last_insert_id), longer.substr(0, 24));
  result_free(r);
}

TEST(Cursor, EmptyResult) {
  ResultSet* r = rows_result(0);
  // Even without rows the cursor moves between its two resting places: next goes from -1 to 0,
  // which equals the row count and so means after the end, and previous goes back to -1.
  EXPECT_EQ(result_next(r), nullptr);
  EXPECT_EQ(r->position, 0);
  EXPECT_EQ(result_previous(r), nullptr);
  EXPECT_EQ(r->position, -1);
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
    // result_current must not move the cursor; if it did, the next turn of the loop would read the
    // wrong row.
    if (i == 999 || i == 1000 || i == 1001) { EXPECT_EQ(at(result_current(r)), i); }
  }
  // Running off the end parks the cursor at 2500, the row count, so the first step back gives row
  // 2499 and no row is skipped or repeated.
  EXPECT_EQ(result_next(r), nullptr);
  EXPECT_EQ(r->position, 2500);
  for (int32_t i = 2499; i >= 0; --i) {
    ResultRow* row = result_previous(r);
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(at(row), i);
  }
  EXPECT_EQ(result_previous(r), nullptr) << "before the first row";
  EXPECT_EQ(r->position, -1);
  EXPECT_EQ(at(result_next(r)), 0) << "and forwards again from the start";
  result_free(r);
}

TEST(Cursor, RowsAroundTheFirstBlockBoundary) {
  ResultSet* r = rows_result(1002);
  // Seeking puts the cursor on row 998, not before it, so next gives 999, the last row of the
  // first block, and then crosses into the second.
  result_seek(r, 998);
  EXPECT_EQ(at(result_next(r)), 999);
  EXPECT_EQ(at(result_next(r)), 1000);
  EXPECT_EQ(at(result_next(r)), 1001);
  result_to_end(r);
  EXPECT_EQ(r->position, 1002);
  EXPECT_EQ(at(result_previous(r)), 1001);
  EXPECT_EQ(at(result_previous(r)), 1000);
  EXPECT_EQ(at(result_previous(r)), 999);
  result_free(r);
}

TEST(Cursor, PreviousOnTheFirstRow) {
  ResultSet* r = rows_result(3);
  EXPECT_EQ(at(result_next(r)), 0);
  EXPECT_EQ(result_previous(r), nullptr);
  EXPECT_EQ(r->position, -1);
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
  // Targets out of range are clamped to the resting places: 999999 ends at 3001, the row count,
  // and -3 at -1. The cases share one cursor, so {5, 5, 5} also checks a jump back from after the
  // end.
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
    EXPECT_EQ(r->position, k.position);
    if (k.row >= 0) { EXPECT_EQ(at(result_current(r)), k.row); }
  }
  result_seek(r, 3001);
  EXPECT_EQ(at(result_previous(r)), 3000) << "back from after the end";
  result_seek(r, 1500);
  EXPECT_EQ(at(result_next(r)), 1501);
  EXPECT_EQ(at(result_previous(r)), 1500);
  result_rewind(r);
  EXPECT_EQ(r->position, -1);
  EXPECT_EQ(at(result_next(r)), 0);
  result_free(r);
}

// The store filled by one thread while another reads: the cursor waits for rows, polling.
TEST(Cursor, WaitsForRowsStillArriving) {
  ResultSet* r = rows_result(0, false);
  // Set before the thread starts, so the reader never finds an incomplete result that nobody is
  // filling.
  r->filling = 1;
  std::thread producer([r] {
    for (int32_t i = 0; i < 3000; ++i) {
      result_append_row(r, int_row(r, i));
      // The pauses, at rows 0, 500 and so on to 2500, let the reader catch up and really wait.
      if (i % 500 == 0) vorn::platform::sleep_ms(2);
    }
    // Stored after the last append, so a reader that sees complete can rely on the row count being
    // final.
    r->complete.store(1);
  });
  EXPECT_EQ(at(result_row_at(r, 2500)), 2500) << "waits until row 2500 arrived";
  result_rewind(r);
  int32_t n = 0;
  while (ResultRow* row = result_next(r)) ASSERT_EQ(at(row), n++);
  // A next that took a temporary shortage of rows for the end would stop the loop early and leave
  // n below 3000.
  EXPECT_EQ(n, 3000);
  producer.join();
  result_free(r);
}

TEST(Cursor, ToEndWaitsForComplete) {
  ResultSet* r = rows_result(10, false);
  r->filling = 1;
  std::thread producer([r] {
    vorn::platform::sleep_ms(20);
    result_append_row(r, int_row(r, 10));
    r->complete.store(1);
  });
  result_to_end(r);
  // Position 11 rather than 10 proves that the call waited for the late row before taking the
  // count.
  EXPECT_EQ(r->position, 11);
  EXPECT_EQ(at(result_previous(r)), 10);
  producer.join();
  result_free(r);
}

TEST(ResultFree, CancelsAndWaitsForAFillingProducer) {
  ResultSet* r = rows_result(0, false);
  r->filling = 1;
  std::atomic<bool> saw_cancel{false};
  std::thread producer([r, &saw_cancel] {
    int32_t i = 0;
    while (!r->cancel_requested.load()) result_append_row(r, int_row(r, i++));
    saw_cancel = true;
    vorn::platform::sleep_ms(10);  // still using r: the release must wait for complete
    result_append_row(r, int_row(r, i));
    // This must be the producer's last use of r: the release may free it as soon as it sees
    // complete.
    r->complete.store(1);
  });
  while (result_row_count(r) < 100) vorn::platform::sleep_ms(1);
  // The producer loops until it sees cancel_requested, so this call returns only if it sets that
  // flag first and then waits for complete.
  result_free(r);
  // It can be read before the join because the flag is atomic and set before complete, which the
  // release waits for.
  EXPECT_TRUE(saw_cancel);
  producer.join();
}

// ---- on-demand rows and recycling ----

// A producer that the row operations pull: each pull stores one row of `total` from the row
// arena (a 4-byte number and a 60-byte text), then sets complete after the last. It counts the
// pulls and the rows it was asked for while the consumer wanted them dropped.
struct PullSource {
  int32_t total = 0;
  int32_t pulls = 0;
  int32_t dropped = 0;
};
// Kept global because the pull callback receives only the ResultSet. Each pulled_result call
// resets it, so only one such result can be in use at a time.
PullSource source;

void pull_one(ResultSet* r) {
  ++source.pulls;
  // Stored and dropped rows together give the next row number. The end is tested before the cancel
  // flag, and each drop moves n on, so a cancelled result still reaches complete.
  int32_t n = result_row_count(r) + source.dropped;
  if (n >= source.total) {
    r->complete.store(1);
    return;
  }
  if (r->cancel_requested.load()) {
    ++source.dropped;
    return;
  }
  // Rows and values come from the row arena, whose chunks can be reused once a forward-only walk
  // has passed them.
  auto* row = static_cast<ResultRow*>(row_alloc(r, 2 * sizeof(FieldValue)));
  char* p = row_alloc_bytes(r, 5);
  std::memcpy(p, &n, 4);
  p[4] = '\0';
  char* text = row_alloc_bytes(r, 61);
  std::snprintf(text, 61, "%060d", n);
  row[0] = FieldValue{4, p};
  row[1] = FieldValue{60, text};
  result_append_row(r, row);
}

ResultSet* pulled_result(int32_t total) {
  source = PullSource{total, 0, 0};
  ResultSet* r = result_new(nullptr);
  r->column_count = 2;
  r->pull = pull_one;
  return r;
}

TEST(OnDemand, RowsArePulledOnlyAsTheyAreAskedFor) {
  ResultSet* r = pulled_result(2500);
  EXPECT_EQ(at(result_next(r)), 0);
  EXPECT_EQ(source.pulls, 1) << "one row asked for, one pulled";
  // Asking for row 1500 pulls rows 1 to 1500 and no more, hence a count of 1501.
  EXPECT_EQ(at(result_row_at(r, 1500)), 1500);
  EXPECT_EQ(result_row_count(r), 1501);
  EXPECT_EQ(at(result_previous(r)), 1499) << "a result not declared forward-only keeps its rows";
  EXPECT_EQ(at(result_row_at(r, 3)), 3);
  result_to_end(r);
  EXPECT_EQ(r->position, 2500);
  EXPECT_EQ(r->complete.load(), 1);
  result_free(r);
}

// Walked forwards only, a long result holds about one block of rows: blocks and row chunks are
// reused, and every row read is the right one. Past rows are gone for the backward operations.
TEST(OnDemand, ForwardOnlyWalkRecyclesBlocksAndChunks) {
  struct Case {
    const char* name;
    int32_t rows;
  };
  // 2000 rows check that running off the end does not drop the last block; 60001 leave a single
  // row in the last one.
  const Case cases[] = {{"less than a block", 700}, {"exactly two blocks", 2000}, {"many blocks", 60001}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ResultSet* r = pulled_result(k.rows);
    // Declared before the first row is read, so recycling applies to the whole walk.
    result_forward_only(r);
    size_t most_chunks = 0;
    int32_t n = 0;
    while (ResultRow* row = result_next(r)) {
      ASSERT_EQ(at(row), n);
      char want[61];
      std::snprintf(want, sizeof want, "%060d", n);
      ASSERT_STREQ(value_data(row, 1), want);
      // Taken at every row because the limit is on the peak, not on what is left at the end.
      most_chunks = std::max(most_chunks, r->row_arena.chunk_count);
      ++n;
    }
    EXPECT_EQ(n, k.rows);
    // The count covers every row ever appended, including the recycled ones.
    EXPECT_EQ(result_row_count(r), k.rows);
    // About 100 bytes a row: a block of 1000 rows fills two chunks; one more is being filled.
    EXPECT_LE(most_chunks, 4u);
    // For 700, 2000 and 60001 rows this gives 0, 1000 and 60000.
    EXPECT_EQ(r->first_kept, (k.rows - 1) / 1000 * 1000) << "only the last row's block is kept";
    if (r->first_kept > 0) { EXPECT_EQ(result_row_at(r, 0), nullptr) << "a passed row is gone"; }
    result_free(r);
  }
}

// The total of a listing stopped at a key reads the rest: on a forward-only result those rows are
// recycled as they come, so reading to the end holds no more than the walk did.
TEST(OnDemand, ToEndOfAForwardOnlyResultRecyclesAsItReads) {
  ResultSet* r = pulled_result(50000);
  result_forward_only(r);
  for (int i = 0; i < 10; ++i) ASSERT_NE(result_next(r), nullptr);
  result_to_end(r);
  EXPECT_EQ(result_row_count(r), 50000);
  // Without recycling, the 61-byte texts alone would take 50000 * 61 = 3,050,000 bytes, far more
  // than four chunks.
  EXPECT_LE(r->row_arena.chunk_count, 4u);
  EXPECT_EQ(result_next(r), nullptr);
  result_free(r);
}

// Releasing an unfinished on-demand result pulls the rest with cancel_requested set (the fetch
// drops those rows) instead of waiting for another thread.
TEST(OnDemand, ReleaseBeforeTheEndPullsTheRestWithCancelSet) {
  ResultSet* r = pulled_result(5000);
  ASSERT_NE(result_next(r), nullptr);
  result_free(r);
  // One of the 5000 rows was read, so 4999 are dropped. The counter lives outside r and can still
  // be read after the release.
  EXPECT_EQ(source.dropped, 4999);
}

TEST(Values, NullAndEmptyAndAccessors) {
  ResultSet* r = result_new(nullptr);
  auto* row = static_cast<ResultRow*>(arena_alloc(r, 4 * sizeof(FieldValue)));
  row[0] = FieldValue{0, EMPTY_VALUE};
  char* v = arena_alloc_bytes(r, 9);
  // Too large for 32 bits, so an accessor that cut the value down would be caught.
  int64_t big = -5000000000LL;
  std::memcpy(v, &big, 8);
  v[8] = 0;
  row[1] = FieldValue{8, v};
  char* s = arena_alloc_bytes(r, 3);
  // The third byte copied is the literal's own closing zero; the value's length is 2.
  std::memcpy(s, "\x01\x02", 3);
  row[2] = FieldValue{2, s};
  char* pt = arena_alloc_bytes(r, 17);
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
  // Offset 16 is the end of the 16-byte value, so no double is left there and the accessor gives
  // 0.0 instead of reading on.
  EXPECT_EQ(value_double_at(row, 3, 16), 0.0);
  result_free(r);
}
