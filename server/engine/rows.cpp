// Row sets (see rows.h): the columns, then the rows, stepped on a thread of their own when there
// are many, encoded by types and sent as the client takes them; a "." from the client stops them.
#include "engine/rows.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/faults.h"
#include "core/log.h"
#include "engine/encode.h"
#include "engine/engine.h"

namespace vorn::server {
namespace {

// ---- the columns, the cancel and the faults ----

// True when the client asked to stop the row transfer (a "." arrived).
bool cancel_requested(Engine& e) {
  uint8_t b;
  bool any = false;
  while (e.rd.peek_now(b) && b == static_cast<uint8_t>(result::TAG_CANCEL)) {
    e.rd.read_u8(0);
    any = true;
  }
  return any;
}

void send_columns(Engine& e, const std::vector<WireCol>& cols) {
  e.wr.tag(result::TAG_COLUMNS);
  e.wr.i32(static_cast<int32_t>(cols.size()));
  for (const auto& c : cols) {
    e.wr.text(c.name);
    e.wr.i32(c.type);
    e.wr.i32(c.precision);
    e.wr.i32(c.flags);
  }
}

// Arms the cut fault on the writer when it is pending and applies to the request.
void arm_cut_fault(Engine& e) {
  const int64_t n = take_cut_fault(e.faults, e.request_text);
  if (n < 0) return;
  e.wr.limit = n;
  session_log(e.cfg, e.session_id, "fault: response cut after " + std::to_string(n) + " bytes");
}

// The pause fault: sends what is gathered and a notice, then waits (throws SessionLost when vornd
// stops meanwhile).
void pause_rows(Engine& e) {
  e.wr.message(result::TAG_NOTICE, "vornd: rows paused");
  e.wr.flush();
  pause_unless_stopping(e.rd.stop_fd, pause_ms(e.faults));
}

// ---- row sets: one thread steps, the session's thread encodes and sends ----
//
// Stepping SQLite and encoding values cost about the same, so a large row set runs on two
// threads: a stepping thread takes each row's values out of SQLite into raw chunks (encode.h's
// take_row), and the session's own thread encodes them into the response and sends it. Only
// the stepping thread touches the statement while it runs, and only the session's thread the
// transport; a bounded queue of chunks lies between them (QUEUE_CHUNKS * CHUNK_BYTES, 1 MiB), so
// a client that reads slowly holds the stepping back instead of filling memory.
constexpr size_t CHUNK_BYTES = 128 * 1024;
constexpr int QUEUE_CHUNKS = 8;
// How long the encoder waits for a chunk before it sends what it has and asks the stepping
// thread for a partial chunk: rows of a slow query reach the client while it still runs.
constexpr auto HUNGRY_AFTER = std::chrono::milliseconds(5);
// The rows taken before a second thread is worth starting (about 250 rows of six columns).
constexpr size_t FIRST_BYTES = 16 * 1024;

// Whole rows in raw form.
struct RowChunk {
  RawRows raw;
  int64_t rows = 0;
};

// The stepping of one row set: from the current step result rc, at most left more rows.
struct Steps {
  sqlite3_stmt* st;
  const std::vector<WireCol>* cols;
  int64_t left;
  int rc;                 // the last step result: SQLITE_ROW when a row is current and not yet taken
  int64_t pause_at = -1;  // the pause fault: after this many rows sent, a notice and a wait

  // True when no more rows are to be taken (the cursor's count is reached: the statement stays on
  // its last row, unstepped, as the next fetch expects).
  bool ended() const { return rc != SQLITE_ROW || left == 0; }

  // Takes rows into c until it holds limit bytes or the rows end; on the stepping thread also
  // when hurry is set (a stop, or the encoder's hunger), on the session's thread (hurry null)
  // when the time until has come.
  void fill(RowChunk& c, size_t limit, const std::atomic<bool>* hurry,
            std::chrono::steady_clock::time_point until = {}) {
    const auto& cs = *cols;
    while (rc == SQLITE_ROW && left > 0) {
      if (!take_row(st, cs, c.raw)) {
        rc = SQLITE_NOMEM;
        return;
      }
      ++c.rows;
      if (--left == 0) return;
      rc = sqlite3_step(st);
      if (c.raw.used >= limit) return;
      if (hurry ? hurry->load(std::memory_order_relaxed) : std::chrono::steady_clock::now() >= until) return;
    }
  }
};

// Encodes the rows of c into the response. SQLITE_OK when all went; SQLITE_ERROR after an "E" for
// a value that does not fit (its row withdrawn whole: nothing is flushed inside a row);
// SQLITE_DONE when the client cancelled. sent counts the rows of the whole row set.
int send_chunk(Engine& e, const std::vector<WireCol>& cols, const RowChunk& c, int64_t& sent,
               int64_t pause_at) {
  std::string why;
  std::string& out = e.wr.out;
  const char* raw = c.raw.buf.data();
  for (int64_t r = 0; r < c.rows; ++r) {
    const size_t row_start = out.size();
    out.push_back(result::TAG_ROW);
    for (const WireCol& col : cols) {
      const size_t slot = out.size();
      out.append(4, '\0');
      if (encode_value(raw, col, out, why) == Encoded::REFUSED) {
        out.resize(row_start);
        e.wr.message(result::TAG_ERROR, why);
        return SQLITE_ERROR;
      }
      result::store_be(out.data() + slot, static_cast<uint32_t>(out.size() - slot - 4));
    }
    e.wr.maybe_flush();
    if (++sent == pause_at) pause_rows(e);
    if (sent % result::CANCEL_CHECK_ROWS == 0 && cancel_requested(e)) return SQLITE_DONE;
  }
  return SQLITE_OK;
}

// The stepping thread and the queue of one row set. Leaving by any path (the rows end, an "E", a
// cancel, a lost client's SessionLost) stops and joins the stepping thread before the statement
// is used again.
struct RowPipeline {
  Steps& steps;
  std::mutex mu;
  std::condition_variable to_encoder, to_stepper;
  std::deque<RowChunk> filled;
  std::vector<RowChunk> spare;
  int chunks = 1;  // chunks in existence, the first one included
  bool finished = false;
  std::atomic<bool> hurry{false};  // stop, or the encoder waits: hand over the chunk now
  bool stopped = false;
  std::thread stepper;

  explicit RowPipeline(Steps& s) : steps(s) {
    stepper = std::thread([this] { step_all(); });
  }
  ~RowPipeline() {
    {
      std::lock_guard<std::mutex> g(mu);
      stopped = true;
      hurry.store(true, std::memory_order_relaxed);
    }
    to_stepper.notify_one();
    stepper.join();
  }

  // The stepping thread: fills chunks until the rows end or the encoder stops.
  void step_all() {
    while (true) {
      RowChunk c;
      {
        std::unique_lock<std::mutex> g(mu);
        to_stepper.wait(g, [&] { return stopped || !spare.empty() || chunks < QUEUE_CHUNKS; });
        if (stopped) break;
        if (!spare.empty()) {
          c = std::move(spare.back());
          spare.pop_back();
        } else {
          ++chunks;
          c.raw.buf.resize(CHUNK_BYTES + 4096);
        }
      }
      steps.fill(c, CHUNK_BYTES, &hurry);
      const bool last = steps.ended();
      {
        std::lock_guard<std::mutex> g(mu);
        filled.push_back(std::move(c));
        hurry.store(stopped, std::memory_order_relaxed);
        finished = last;
      }
      // Notified after the lock is released: a woken encoder does not wait on it again.
      to_encoder.notify_one();
      if (last) return;
    }
    {
      std::lock_guard<std::mutex> g(mu);
      finished = true;
    }
    to_encoder.notify_one();
  }

  // Next chunk in row order; false once the stepping thread has finished and all are taken.
  bool next(Engine& e, RowChunk& c) {
    std::unique_lock<std::mutex> g(mu);
    if (filled.empty() && !finished &&
        !to_encoder.wait_for(g, HUNGRY_AFTER, [&] { return !filled.empty() || finished; })) {
      // The query is slow to yield rows: what is gathered goes out, the next rows come in small chunks.
      g.unlock();
      e.wr.flush();
      g.lock();
      hurry.store(true, std::memory_order_relaxed);
      to_encoder.wait(g, [&] { return !filled.empty() || finished; });
    }
    if (filled.empty()) return false;
    c = std::move(filled.front());
    filled.pop_front();
    return true;
  }

  void give_back(RowChunk&& c) {
    c.rows = 0;
    c.raw.used = 0;
    if (c.raw.buf.size() > 2 * CHUNK_BYTES) {  // a chunk that held a huge row: memory goes back
      c.raw.buf = std::string();
      c.raw.buf.resize(CHUNK_BYTES + 4096);
    }
    {
      std::lock_guard<std::mutex> g(mu);
      spare.push_back(std::move(c));
    }
    to_stepper.notify_one();
  }

  // Sends first and every chunk after it; SQLITE_OK when all rows went, otherwise send_chunk's
  // code (the stepping thread is then stopped by the destructor).
  int send(Engine& e, const std::vector<WireCol>& cols, RowChunk first) {
    int64_t sent = 0;
    RowChunk c = std::move(first);
    do {
      int r = send_chunk(e, cols, c, sent, steps.pause_at);
      if (r != SQLITE_OK) return r;
      give_back(std::move(c));
    } while (next(e, c));
    return SQLITE_OK;
  }
};

}  // namespace

std::vector<WireCol> describe(Engine& e, sqlite3_stmt* st, int rc) {
  int n = sqlite3_column_count(st);
  std::vector<WireCol> cols(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    WireCol& c = cols[static_cast<size_t>(i)];
    const char* nm = sqlite3_column_name(st, i);
    c.name = nm ? nm : "";
    const char* decl = sqlite3_column_decltype(st, i);
    if (!decl || !map_declared_type(decl, c.type, c.precision)) {
      c.type = type_from_value(rc == SQLITE_ROW ? sqlite3_column_type(st, i) : SQLITE_NULL);
      c.precision = 0;
    }
    const char* dbn = sqlite3_column_database_name(st, i);
    const char* tbl = sqlite3_column_table_name(st, i);
    const char* org = sqlite3_column_origin_name(st, i);
    int notnull = 0;
    if (tbl && org &&
        sqlite3_table_column_metadata(e.db, dbn, tbl, org, nullptr, nullptr, &notnull, nullptr, nullptr) ==
            SQLITE_OK &&
        notnull)
      c.flags |= result::COLUMN_NOT_NULL;
  }
  return cols;
}

namespace {

// Steps and sends the row set on the session's thread alone, a chunk at a time: the rows that
// fitted the first chunk, or all of them when no second thread could be started.
int send_serially(Engine& e, Steps& steps, const std::vector<WireCol>& cols, RowChunk& c) {
  int64_t sent = 0;
  while (true) {
    int r = send_chunk(e, cols, c, sent, steps.pause_at);
    if (r != SQLITE_OK || steps.ended()) return r;
    c.rows = 0;
    c.raw.used = 0;
    steps.fill(c, CHUNK_BYTES, nullptr, std::chrono::steady_clock::now() + HUNGRY_AFTER);
  }
}

}  // namespace

int send_rows(Engine& e, sqlite3_stmt* st, int rc, const std::vector<WireCol>& cols, int64_t max_rows) {
  arm_cut_fault(e);
  const int64_t pause_at = pause_rows_fault(e.faults, e.request_text);
  send_columns(e, cols);
  Steps steps{st, &cols, max_rows, rc, pause_at};
  if (pause_at == 0) pause_rows(e);
  // The first rows are taken on the session's thread, up to FIRST_BYTES or HUNGRY_AFTER: a small
  // row set (most of them) is sent without a second thread, and a slow one is not held back.
  RowChunk first;
  first.raw.buf.resize(4096);
  steps.fill(first, FIRST_BYTES, nullptr, std::chrono::steady_clock::now() + HUNGRY_AFTER);
  std::optional<RowPipeline> pipe;
  if (!steps.ended()) {
    try {
      pipe.emplace(steps);
    } catch (const std::system_error&) {  // no thread to be had: the rows still go, more slowly
    }
  }
  int r = pipe ? pipe->send(e, cols, std::move(first)) : send_serially(e, steps, cols, first);
  pipe.reset();  // the stepping thread has ended: the statement is ours again
  if (r != SQLITE_OK) return r;
  if (steps.rc != SQLITE_ROW && steps.rc != SQLITE_DONE) e.wr.message(result::TAG_ERROR, engine_error(e));
  return steps.rc;
}

}  // namespace vorn::server
