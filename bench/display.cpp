// The result display's speed: listing 1,000,000 rows shaped like the demo's big table (INTEGER,
// SMALLINT, NUMERIC, DOUBLE, VARCHAR, DATETIME) to /dev/null through the output layer, and the
// value forms on their own. Reports rows (or values) per second; the result is built once, through
// the result model's API, outside the timed loop.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/output.h"
#include "present/display.h"
#include "present/render.h"
#include "result/result.h"

namespace {

using namespace vorn::present;
using namespace vorn::result;

// Two things are timed: display_result on a prebuilt six-column result, and render_value on single
// values. big_table builds each row in memory obtained from the result, with a NUL behind each
// cell's bytes, and appends the row once its cells are filled. BM_ListBigTable redirects the
// output layer for the length of its loop and then puts the previous descriptor back. BM_Render
// needs no result: TYPE selects one sample value, which is then formatted over and over.
template <typename T>
void put(ResultSet* r, FieldValue& f, T v) {
  f.length = sizeof(T);
  f.data = row_alloc_bytes(r, sizeof(T) + 1);
  std::memcpy(f.data, &v, sizeof(T));
  f.data[sizeof(T)] = '\0';
}

void put_text(ResultSet* r, FieldValue& f, const char* text) {
  // The stored length leaves out the NUL, though n + 1 bytes are allocated and copied.
  size_t n = std::strlen(text);
  f.length = static_cast<int32_t>(n);
  f.data = row_alloc_bytes(r, n + 1);
  std::memcpy(f.data, text, n + 1);
}

ResultSet* big_table(int rows) {
  ResultSet* r = result_new();
  result_set_kind(r, RESULT_ROWS);
  // The NUMERIC entry packs two numbers into its last field: 10 in the upper 16 bits and 2, the
  // decimals its texts carry, in the lower.
  const struct {
    const char* name;
    int32_t type;
    int32_t precision;
  } cols[] = {{"big.id", TYPE_INTEGER, 0},
              {"big.grp", TYPE_SMALLINT, 0},
              {"big.amount", TYPE_NUMERIC, (10 << 16) | 2},
              {"big.ratio", TYPE_DOUBLE, 0},
              {"big.label", TYPE_CHAR, 32},
              {"big.created", TYPE_DATETIME, 0}};
  ColumnInfo* columns = result_set_columns(r, 6);
  for (int i = 0; i < 6; ++i) {
    columns[i] = {arena_copy_text(r, cols[i].name, std::strlen(cols[i].name)), cols[i].type,
                  cols[i].precision, 0};
  }
  char text[64];
  for (int i = 1; i <= rows; ++i) {
    auto* row = static_cast<FieldValue*>(row_alloc(r, sizeof(FieldValue) * 6));
    put<int32_t>(r, row[0], i);
    // The remainder keeps the value within 0..99, so the narrowing cast loses nothing.
    put<int16_t>(r, row[1], static_cast<int16_t>(i % 100));
    // NUMERIC cells hold text, not binary: row 123456 gets "23456.56".
    std::snprintf(text, sizeof text, "%d.%02d", i % 100000, i % 100);
    put_text(r, row[2], text);
    put<double>(r, row[3], i / 7.0);
    std::snprintf(text, sizeof text, "label %d", i);
    put_text(r, row[4], text);
    // The cast widens i before the multiplication, which would overflow an int beyond 2,147,483
    // rows.
    put<int64_t>(r, row[5], 1'700'000'000'000LL + static_cast<int64_t>(i) * 1'000);
    result_append_row(r, row);
  }
  result_set_complete(r);
  return r;
}

void BM_ListBigTable(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  ResultSet* r = big_table(rows);
  int devnull = ::open("/dev/null", O_WRONLY);
  int previous = vorn::platform::out_set_fd(devnull);
  ConsoleSettings s;
  s.b_pause = false;
  DisplayContext ctx{&s};
  for (auto _ : state) {
    display_result(r, "select", ctx);
    // Flushing inside the loop charges buffered output to the iteration that produced it.
    vorn::platform::out_flush();
  }
  // The old descriptor goes back before devnull is closed, so the output layer is not left holding
  // a closed one.
  vorn::platform::out_set_fd(previous);
  ::close(devnull);
  state.SetItemsProcessed(state.iterations() * rows);
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * rows, benchmark::Counter::kIsRate);
  result_free(r);
}
BENCHMARK(BM_ListBigTable)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// One value form at a time, into a reused buffer.
template <int32_t TYPE>
void BM_Render(benchmark::State& state) {
  // The zeroed buffer is longer than any sample, so a zero byte follows the value as in a stored
  // cell. The 4-byte types lower length from its default of 8.
  char bytes[16] = {};
  int32_t length = 8;
  switch (TYPE) {
    case TYPE_INTEGER: {
      int32_t v = -1234567;
      std::memcpy(bytes, &v, 4);
      length = 4;
      break;
    }
    case TYPE_BIGINT: {
      // The longest 64-bit value in decimal, 20 characters with its sign, and one whose negation
      // does not fit in int64_t.
      int64_t v = INT64_MIN;
      std::memcpy(bytes, &v, 8);
      break;
    }
    case TYPE_DOUBLE: {
      // 1/7 has no finite decimal form, so this is not a short, easy conversion.
      double v = 1.0 / 7;
      std::memcpy(bytes, &v, 8);
      break;
    }
    case TYPE_DATETIME: {
      int64_t v = 1'700'000'000'123;
      std::memcpy(bytes, &v, 8);
      break;
    }
    case TYPE_DATE: {
      int32_t v = 19'789;
      std::memcpy(bytes, &v, 4);
      length = 4;
      break;
    }
    case TYPE_INTERVAL_D2S: {
      int64_t v = -93'784'000'005;
      std::memcpy(bytes, &v, 8);
      break;
    }
  }
  ConsoleSettings s;
  std::string out;
  out.reserve(256);
  for (auto _ : state) {
    // clear() keeps the reserved capacity, so a value of up to 256 characters is appended without
    // growing the string.
    out.clear();
    render_value(out, TYPE, bytes, length, s, Place::SCREEN);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Render<TYPE_INTEGER>);
BENCHMARK(BM_Render<TYPE_BIGINT>);
BENCHMARK(BM_Render<TYPE_DOUBLE>);
BENCHMARK(BM_Render<TYPE_DATE>);
BENCHMARK(BM_Render<TYPE_DATETIME>);
BENCHMARK(BM_Render<TYPE_INTERVAL_D2S>);

}  // namespace

BENCHMARK_MAIN();
