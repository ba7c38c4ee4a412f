// Decoding a large canned response (1,000,000 rows of INTEGER, CHAR(10) and DOUBLE) from memory
// through the real decoder: read_response with its row fetch, the receive buffer, the arena.
// Reports rows per second, the result's memory per stored cell, and the allocations per cell
// (arena chunks and row blocks; values themselves allocate nothing).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "client/execute.h"
#include "client/internal.h"  // a connection on an in-memory transport
#include "client/wire.h"
#include "result/protocol.h"
#include "result/result.h"

using namespace vorn;

namespace {

// A complete server reply is built once in g_response and replayed through a transport whose read
// copies out of that string, so no server or network takes part in the timing. g_at is the read
// position shared by the benchmark loop and memory_read; it must go back to 0 before each
// read_response, or the decoder would start at the end of the data. Opening the connection and
// decoding are timed, while freeing the result and closing the connection are not.
constexpr int ROWS = 1000000;
constexpr int COLUMNS = 3;

std::string g_response;
size_t g_at;

long memory_read(client::Connection*, void* p, size_t n) {
  // Once g_at reaches the end, k is 0 and the call returns 0, like a read at end of stream.
  size_t k = std::min(n, g_response.size() - g_at);
  std::memcpy(p, g_response.data() + g_at, k);
  g_at += k;
  return static_cast<long>(k);
}
long memory_write(client::Connection*, const void*, size_t n) { return static_cast<long>(n); }
void memory_close(client::Connection*) {}
const client::TransportOps MEMORY = {memory_write, memory_read, memory_close};

void put32(std::string& s, int32_t v) {
  char b[4];
  result::store_be(b, v);
  s.append(b, 4);
}
void put_text(std::string& s, const std::string& t) {
  put32(s, static_cast<int32_t>(t.size()));
  s += t;
}

const std::string& response() {
  // The string doubles as the "already built" flag, so repeated runs of the benchmark function
  // reuse it.
  if (!g_response.empty()) return g_response;
  std::string& s = g_response;
  // A row takes 35 bytes: the tag, 4 + 4 for the id, 4 + 10 for the name and 4 + 8 for the amount.
  // With 100 spare bytes for the column list and the final tag, the string never regrows.
  s.reserve(static_cast<size_t>(ROWS) * 36 + 100);
  s += 'A';
  put32(s, COLUMNS);
  put_text(s, "id");
  put32(s, result::TYPE_INTEGER), put32(s, -1), put32(s, 2);
  put_text(s, "name");
  put32(s, result::TYPE_CHAR), put32(s, 10), put32(s, 0);
  put_text(s, "amount");
  put32(s, result::TYPE_DOUBLE), put32(s, -1), put32(s, 0);
  char name[16];
  for (int i = 0; i < ROWS; ++i) {
    s += 'R';
    put32(s, 4);
    put32(s, i);
    std::snprintf(name, sizeof name, "name%06d", i % 1000000);
    put_text(s, name);
    put32(s, 8);
    double d = i * 0.25;
    uint64_t u;
    // store_be writes integers, so the double's bits go through a uint64_t.
    std::memcpy(&u, &d, 8);
    char b[8];
    result::store_be(b, u);
    s.append(b, 8);
  }
  s += 'K';
  return s;
}

void BM_DecodeMillionRows(benchmark::State& state) {
  const std::string& bytes = response();
  double cell_bytes = 0, allocs_per_cell = 0;
  for (auto _ : state) {
    g_at = 0;
    client::Connection* c =
        client::connection_on_socket(::open("/dev/null", O_RDONLY | O_CLOEXEC), {}, &MEMORY);
    result::ResultSet* r = client::read_response(c);
    if (r == nullptr || result::result_row_count(r) != ROWS) {
      state.SkipWithError("decode failed");
      break;
    }
    const double cells = static_cast<double>(ROWS) * COLUMNS;
    const result::ResultFootprint f = result::result_footprint(r);
    // Each iteration decodes the same bytes and overwrites these figures; the counters show the
    // last one's.
    cell_bytes = static_cast<double>(f.bytes) / cells;
    allocs_per_cell = static_cast<double>(f.chunks + f.blocks) / cells;
    state.PauseTiming();
    result::result_free(r);
    client::close_connection(c);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * ROWS);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
  state.counters["bytes_per_cell"] = cell_bytes;
  state.counters["allocs_per_cell"] = allocs_per_cell;
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * ROWS, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeMillionRows)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
