// Fuzz target: the response decoder (read_response, fetch_rows, the row source of a fetch on
// demand) fed from memory through a transport of its own, and the cursor walked over whatever it
// stored. Any crash, sanitizer report or runaway allocation is a finding; every outcome of the
// decoder itself (a result, none) is fine.
//
// Input: byte 0 chooses the options, the rest is the server's byte stream.
//   bit 0: deferred fetch (read_response returns after the column list; fetch_rows follows)
//   bit 1: cancel requested before the fetch (the client sends "." messages); on demand, the
//          rows after the first few are cancelled (cancel_rows)
//   bit 2: no receive buffer (the login-time read path)
//   bit 3: the transport hands out at most 3 bytes per read
//   bit 4: fetch on demand: the rows are read event by event through the row source, walked
//          forwards only (their memory recycled), unless bit 0 asks for the deferred fetch
//   bit 5: on demand, the result is released before its rows ended (the next response's read
//          cancels them)
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "client/execute.h"
#include "client/internal.h"  // a connection on an in-memory transport
#include "client/wire.h"
#include "platform/output.h"
#include "result/result.h"
#include "result/row_source.h"

using namespace vorn;

namespace {

const uint8_t* g_data;
size_t g_left;
bool g_small_reads;

long memory_read(client::Connection*, void* p, size_t n) {
  if (g_left == 0) return 0;
  if (g_small_reads && n > 3) n = 3;
  if (n > g_left) n = g_left;
  std::memcpy(p, g_data, n);
  g_data += n;
  g_left -= n;
  return static_cast<long>(n);
}

long memory_write(client::Connection*, const void*, size_t n) { return static_cast<long>(n); }

void memory_close(client::Connection*) {}

const client::TransportOps MEMORY_TRANSPORT = {memory_write, memory_read, memory_close};

// Reads every stored byte, so that the sanitizers see any value that points outside its memory.
unsigned walk(result::ResultSet* r) {
  unsigned sum = 0;
  result::result_rewind(r);
  while (result::ResultRow* row = result::result_next(r)) {
    for (int32_t i = 0; i < result::result_column_count(r); ++i) {
      const char* d = result::value_data(row, i);
      for (int32_t k = 0; k < result::value_length(row, i); ++k) sum += static_cast<unsigned char>(d[k]);
      sum +=
          static_cast<unsigned char>(d[result::value_length(row, i) > 0 ? result::value_length(row, i) : 0]);
      sum += static_cast<unsigned>(result::value_int64(row, i));
    }
  }
  while (result::result_previous(r)) ++sum;
  for (int32_t i = 0; i < result::result_column_count(r); ++i)
    sum += static_cast<unsigned>(std::strlen(result::type_name(r, i)));
  if (result::result_message(r)) sum += static_cast<unsigned>(std::strlen(result::result_message(r)));
  return sum;
}

// Reads an on-demand result's rows as a listing does: event by event, forwards only, each row's
// bytes touched as it comes. A few rows in, the rest may be cancelled or the result released.
// False when the result was released here (its connection frees it once its rows end).
bool stream(client::Connection* c, result::ResultSet* r, uint8_t options, volatile unsigned& sink) {
  result::result_forward_only(r);
  const result::RowSource source = client::row_source(c, r);
  for (int rows = 0;; ++rows) {
    if (rows == 3 && (options & 2)) client::cancel_rows(c, r);
    if (rows == 3 && (options & 32)) {
      result::result_free(r);
      return false;
    }
    const result::RowEvent e = result::source_next(source, r);
    if (e.kind == result::RowEventKind::END) return true;
    for (char ch : e.text) sink = sink + static_cast<unsigned char>(ch);
    if (result::ResultRow* row = result::result_next(r))
      sink = sink + static_cast<unsigned>(result::value_length(row, 0));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::out_set_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t options = data[0];
  g_data = data + 1;
  g_left = size - 1;
  g_small_reads = options & 8;

  // A real descriptor for the close path. A hostile length may not make the target allocate a
  // gigabyte before the input runs out.
  client::Connection* c = client::connection_on_socket(::open("/dev/null", O_RDONLY | O_CLOEXEC),
                                                       {.deferred_fetch = (options & 1) != 0,
                                                        .fetch_on_demand = (options & 16) != 0,
                                                        .max_wire_length = 1 << 20},
                                                       &MEMORY_TRANSPORT);
  if (options & 4) {  // back to the login-time path: every read straight from the transport
    delete[] c->recv_buffer;
    c->recv_buffer = nullptr;
    c->phase = client::WirePhase::LOGIN;
  }

  volatile unsigned sink = 0;
  for (int responses = 0; responses < 8 && client::connection_open(c); ++responses) {
    result::ResultSet* r = client::read_response(c);
    if (r == nullptr) break;
    if (result::result_kind(r) == result::RESULT_ROWS && !result::result_complete(r)) {
      if (client::row_source(c, r).ops != nullptr) {
        // Walked already, forwards only: its passed rows are gone for a walk back.
        if (stream(c, r, options, sink)) result::result_free(r);
        continue;
      } else {
        if (options & 2) result::result_request_cancel(r);
        client::fetch_rows(c, r);
      }
    }
    sink = sink + walk(r);
    result::result_free(r);
  }
  platform::out_flush();
  client::close_connection(c);
  return 0;
}
