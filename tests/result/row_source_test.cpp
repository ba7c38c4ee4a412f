// A result read through its producer's RowSource: the consumer's side of the interface
// (next_row, read_to_end) and what the model does for a streamed result (no waiting, recycling of
// a forward-only walk as the rows are stored, a result released before its rows ended handed
// over to its producer). The producer here is a scripted one; the client library's own is
// tested against a peer in tests/client/response_test.cpp.
#include "result/row_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace vorn::result;

namespace {

// A producer of `total` rows, each a 4-byte number and a 60-byte text, stored one per `next`
// from the row arena. `notices` puts a notice (or, with a level, a message) before the row of
// that index; `finish` stores the rest without reporting them. When the rows end it completes the
// result, and frees it if its owner released it before.
struct Producer {
  int32_t total = 0;
  std::map<int32_t, std::pair<int32_t, std::string>> before;  // row index -> level, text
  int32_t next_calls = 0;
  int32_t reported = -1;  // the row index whose notice was reported last
  bool freed = false;
};

void store_row(ResultSet* r, int32_t n) {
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

RowEvent end_rows(Producer& p, ResultSet* r) {
  const bool orphaned = result_orphaned(r);
  result_set_complete(r, 1);
  if (orphaned) {
    result_free(r);
    p.freed = true;
  }
  return RowEvent{};
}

RowEvent produce_next(void* producer, ResultSet* r) {
  auto& p = *static_cast<Producer*>(producer);
  ++p.next_calls;
  const int32_t n = result_row_count(r);
  if (auto it = p.before.find(n); it != p.before.end() && p.reported != n) {
    p.reported = n;
    const auto& [level, text] = it->second;
    if (level != MSG_NONE) result_set_message(r, level, text.data(), text.size());
    return RowEvent{level == MSG_NONE ? RowEventKind::NOTICE : RowEventKind::MESSAGE, level, false, text};
  }
  if (n >= p.total) return end_rows(p, r);
  store_row(r, n);
  return RowEvent{RowEventKind::ROW, MSG_NONE, false, {}};
}

RowEvent produce_rest(void* producer, ResultSet* r) {
  auto& p = *static_cast<Producer*>(producer);
  for (int32_t n = result_row_count(r); n < p.total; ++n) store_row(r, n);
  return end_rows(p, r);
}

constexpr RowSourceOps PRODUCER_OPS = {produce_next, produce_rest};

// A streamed result of two columns and its source.
struct Streamed {
  Producer producer;
  ResultSet* r = result_new();
  RowSource source{&PRODUCER_OPS, &producer};
  explicit Streamed(int32_t total) {
    producer.total = total;
    result_set_kind(r, RESULT_ROWS);
    result_set_columns(r, 2);
    result_set_streamed(r);
  }
  ~Streamed() {
    if (!producer.freed) result_free(r);
  }
  ResultRow* next() { return next_row(source, r, nullptr); }
};

int32_t at(const ResultRow* row) { return value_int32(row, 0); }

}  // namespace

// Nothing is read before a row is asked for, one step per row; the cursor never waits for a
// streamed result's rows, it reports what is stored.
TEST(RowSource, RowsAreReadOnlyAsTheyAreAskedFor) {
  Streamed s(2500);
  EXPECT_EQ(result_next(s.r), nullptr) << "no row stored yet, and nothing to wait for";
  EXPECT_EQ(s.producer.next_calls, 0);
  EXPECT_EQ(at(s.next()), 0);
  EXPECT_EQ(s.producer.next_calls, 1);
  EXPECT_EQ(result_row_at(s.r, 1500), nullptr) << "not stored yet";
  for (int32_t n = 1; n <= 1500; ++n) ASSERT_EQ(at(s.next()), n);
  EXPECT_EQ(s.producer.next_calls, 1501);
  EXPECT_EQ(at(result_previous(s.r)), 1499) << "a result not declared forward-only keeps its rows";
  EXPECT_EQ(at(result_row_at(s.r, 3)), 3);
  result_seek(s.r, 1500);
  int32_t n = 1501;
  while (ResultRow* row = s.next()) ASSERT_EQ(at(row), n++);
  EXPECT_EQ(n, 2500);
  EXPECT_TRUE(result_complete(s.r));
  EXPECT_EQ(result_position(s.r), 2500);
  EXPECT_EQ(s.next(), nullptr) << "after the end nothing more is asked of the source";
}

// Notices and messages reach the consumer in the order they came, each between the row before it
// and the row after it; a message is carried by the result as well.
TEST(RowSource, NoticesAndMessagesReachTheConsumerAtTheirPlace) {
  Streamed s(4);
  s.producer.before[0] = {MSG_NONE, "first"};
  s.producer.before[2] = {MSG_NONE, "between"};
  s.producer.before[4] = {MSG_WARNING, "late"};
  std::vector<std::string> seen;
  const RowEventHandler log = [&](const RowEvent& e) {
    seen.push_back((e.kind == RowEventKind::NOTICE ? "notice " : "message ") + std::string(e.text));
  };
  while (ResultRow* row = next_row(s.source, s.r, log)) seen.push_back("row " + std::to_string(at(row)));
  EXPECT_EQ(seen, (std::vector<std::string>{"notice first", "row 0", "row 1", "notice between", "row 2",
                                            "row 3", "message late"}));
  EXPECT_STREQ(result_message(s.r), "late");
  EXPECT_EQ(result_message_level(s.r), MSG_WARNING);
}

// Walked forwards only, a long result holds about one block of rows: blocks and row chunks are
// reused as the source stores rows, and every row read is the right one. Past rows are gone for
// the backward operations.
TEST(RowSource, ForwardOnlyWalkRecyclesBlocksAndChunks) {
  struct Case {
    const char* name;
    int32_t rows;
  };
  const Case cases[] = {{"less than a block", 700}, {"exactly two blocks", 2000}, {"many blocks", 60001}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Streamed s(k.rows);
    result_forward_only(s.r);
    ResultFootprint most{};
    int32_t n = 0;
    while (ResultRow* row = s.next()) {
      ASSERT_EQ(at(row), n);
      char want[61];
      std::snprintf(want, sizeof want, "%060d", n);
      ASSERT_STREQ(value_data(row, 1), want);
      const ResultFootprint f = result_footprint(s.r);
      most.chunks = std::max(most.chunks, f.chunks);
      most.blocks = std::max(most.blocks, f.blocks);
      ++n;
    }
    EXPECT_EQ(n, k.rows);
    EXPECT_EQ(result_row_count(s.r), k.rows);
    // About 100 bytes a row: a block of 1000 rows fills two row chunks, one more is being filled;
    // the column records take one chunk of the main arena.
    EXPECT_LE(most.chunks, 5u);
    EXPECT_LE(most.blocks, 2u) << "the block being read and at most one spare";
    if (k.rows > 1000) { EXPECT_EQ(result_row_at(s.r, 0), nullptr) << "a passed row is gone"; }
  }
}

// The total of a listing stopped at a key reads the rest: on a forward-only result those rows are
// recycled as they come, so reading to the end holds no more than the walk did.
TEST(RowSource, ReadToEndOfAForwardOnlyResultRecyclesAsItReads) {
  Streamed s(50000);
  result_forward_only(s.r);
  for (int i = 0; i < 10; ++i) ASSERT_NE(s.next(), nullptr);
  const RowEvent end = read_to_end(s.source, s.r);
  EXPECT_EQ(end.kind, RowEventKind::END);
  EXPECT_FALSE(end.lost);
  EXPECT_EQ(result_row_count(s.r), 50000);
  EXPECT_TRUE(result_complete(s.r));
  EXPECT_LE(result_footprint(s.r).chunks, 5u);
  EXPECT_EQ(result_next(s.r), nullptr);
}

// Releasing a streamed result before its rows ended does no I/O and frees nothing under its
// producer: the producer still writes into it until the rows end, and frees it then.
TEST(RowSource, ReleasedBeforeItsEndIsFreedByItsProducer) {
  Streamed s(3000);
  ASSERT_NE(s.next(), nullptr);
  const int32_t calls = s.producer.next_calls;
  result_free(s.r);
  EXPECT_EQ(s.producer.next_calls, calls) << "the release asked nothing of the source";
  EXPECT_TRUE(result_orphaned(s.r));
  EXPECT_FALSE(s.producer.freed);
  source_finish(s.source, s.r);  // the producer reads the rest (the client drops them) and frees it
  EXPECT_TRUE(s.producer.freed);
}

// A source with nothing to read: the consumer gets the rows the result holds, then the end.
TEST(RowSource, AnEmptySourceLeavesTheStoredRows) {
  ResultSet* r = result_new();
  result_set_columns(r, 2);
  for (int32_t n = 0; n < 3; ++n) store_row(r, n);
  result_set_complete(r);
  const RowSource none;
  for (int32_t n = 0; n < 3; ++n) EXPECT_EQ(at(next_row(none, r, nullptr)), n);
  EXPECT_EQ(next_row(none, r, nullptr), nullptr);
  EXPECT_EQ(source_finish(none, r).kind, RowEventKind::END);
  result_free(r);
}
