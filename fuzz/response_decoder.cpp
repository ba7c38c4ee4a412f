// Fuzz target: the response decoder (read_response, fetch_rows) fed from memory through a
// transport of its own, and the cursor walked over whatever it stored. Any crash, sanitizer report
// or runaway allocation is a finding; every outcome of the decoder itself (a result, none) is fine.
//
// Input: byte 0 chooses the options, the rest is the server's byte stream.
//   bit 0: deferred fetch (read_response returns after the column list; fetch_rows follows)
//   bit 1: cancel requested before the fetch (the client sends "." messages)
//   bit 2: no receive buffer (the login-time read path)
//   bit 3: the transport hands out at most 3 bytes per read
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "client/execute.h"
#include "client/wire.h"
#include "platform/output.h"
#include "result/result.h"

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
    for (int32_t i = 0; i < r->column_count; ++i) {
      const char* d = result::value_data(row, i);
      for (int32_t k = 0; k < result::value_length(row, i); ++k) sum += static_cast<unsigned char>(d[k]);
      sum +=
          static_cast<unsigned char>(d[result::value_length(row, i) > 0 ? result::value_length(row, i) : 0]);
      sum += static_cast<unsigned>(result::value_int64(row, i));
    }
  }
  while (result::result_previous(r)) ++sum;
  for (int32_t i = 0; i < r->column_count; ++i)
    sum += static_cast<unsigned>(std::strlen(result::type_name(r, i)));
  if (r->message) sum += static_cast<unsigned>(std::strlen(r->message));
  return sum;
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

  auto* c = new client::Connection{};
  c->socket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // a real descriptor for the close path
  c->transport = &MEMORY_TRANSPORT;
  c->deferred_fetch = options & 1;
  // A hostile length may not make the target allocate a gigabyte before the input runs out.
  c->max_wire_length = 1 << 20;
  if (!(options & 4)) client::enable_receive_buffer(c);

  volatile unsigned sink = 0;
  for (int responses = 0; responses < 8 && client::connection_open(c); ++responses) {
    result::ResultSet* r = client::read_response(c);
    if (r == nullptr) break;
    if (r->kind == result::RESULT_ROWS && !r->complete.load()) {
      if (options & 2) r->cancel_requested = 1;
      client::fetch_rows(r);
    }
    sink = sink + walk(r);
    result::result_free(r);
  }
  platform::out_flush();
  client::close_connection(c);
  return 0;
}
