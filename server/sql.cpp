// SQL on SQLite (see sql.h): statements run one after another, the row sets they yield, and the
// counts of the statements that change data.
#include "sql.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "database.h"
#include "faults.h"
#include "lex.h"
#include "session.h"
#include "transaction.h"

namespace vorn::server {
namespace {

// ---- row sets ----

// True when the client asked to stop the row transfer (a "." arrived).
bool cancel_requested(Session& s) {
  uint8_t b;
  bool any = false;
  while (s.rd.peek_now(b) && b == static_cast<uint8_t>(result::TAG_CANCEL)) {
    s.rd.read_u8(0);
    any = true;
  }
  return any;
}

void send_columns(Session& s, const std::vector<WireCol>& cols) {
  s.wr.tag(result::TAG_COLUMNS);
  s.wr.i32(static_cast<int32_t>(cols.size()));
  for (const auto& c : cols) {
    s.wr.text(c.name);
    s.wr.i32(c.type);
    s.wr.i32(c.precision);
    s.wr.i32(c.flags);
  }
}

// ---- row sets: one thread steps, the session's thread encodes and sends ----
//
// Stepping SQLite and encoding values cost about the same, so a large row set runs on two
// threads: a stepping thread takes each row's values out of SQLite into raw chunks (types.h's
// take_value), and the session's own thread encodes them into the response and sends it. Only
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
int send_chunk(Session& s, const std::vector<WireCol>& cols, const RowChunk& c, int64_t& sent,
               int64_t pause_at) {
  std::string why;
  std::string& out = s.wr.out;
  const char* raw = c.raw.buf.data();
  for (int64_t r = 0; r < c.rows; ++r) {
    const size_t row_start = out.size();
    out.push_back(result::TAG_ROW);
    for (const WireCol& col : cols) {
      const size_t slot = out.size();
      out.append(4, '\0');
      bool is_null = false;
      if (!encode_value(raw, col, out, is_null, why)) {
        out.resize(row_start);
        s.wr.message(result::TAG_ERROR, why);
        return SQLITE_ERROR;
      }
      result::store_be(out.data() + slot, static_cast<uint32_t>(out.size() - slot - 4));
    }
    s.wr.maybe_flush();
    if (++sent == pause_at) pause_rows(s);
    if (sent % result::CANCEL_CHECK_ROWS == 0 && cancel_requested(s)) return SQLITE_DONE;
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
  bool next(Session& s, RowChunk& c) {
    std::unique_lock<std::mutex> g(mu);
    if (filled.empty() && !finished &&
        !to_encoder.wait_for(g, HUNGRY_AFTER, [&] { return !filled.empty() || finished; })) {
      // The query is slow to yield rows: what is gathered goes out, the next rows come in small chunks.
      g.unlock();
      s.wr.flush();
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
  int send(Session& s, const std::vector<WireCol>& cols, RowChunk first) {
    int64_t sent = 0;
    RowChunk c = std::move(first);
    do {
      int r = send_chunk(s, cols, c, sent, steps.pause_at);
      if (r != SQLITE_OK) return r;
      give_back(std::move(c));
    } while (next(s, c));
    return SQLITE_OK;
  }
};

// ---- statements ----

// Reports the counts of a data-changing statement: one "I" per inserted row with its row id,
// or the "U" / "D" count. A statement that opens with WITH is known by the changes it made.
void report_counts(Session& s, const std::string& kw) {
  int64_t n = sqlite3_changes64(s.db);
  bool with = kw == "WITH";
  if (kw == "INSERT" || kw == "REPLACE" || (with && !s.insert_rowids.empty())) {
    bool exact = !s.rowids_overflow && static_cast<int64_t>(s.insert_rowids.size()) == n;
    for (int64_t k = 0; k < n; ++k) {
      std::string id =
          exact ? std::to_string(s.insert_rowids[static_cast<size_t>(k)])
                : (s.insert_rowids.empty() ? std::string() : std::to_string(sqlite3_last_insert_rowid(s.db)));
      s.wr.tag(result::TAG_INSERTED);
      s.wr.text(id);
    }
  } else if (kw == "UPDATE" || (with && s.saw_update)) {
    s.wr.tag(result::TAG_UPDATED);
    s.wr.i32(static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)));
  } else if (kw == "DELETE" || (with && s.saw_delete)) {
    s.wr.tag(result::TAG_DELETED);
    s.wr.i32(static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)));
  }
}

// Binds the next parameters to st: BLOB parameters as blobs, CLOB ones as text.
bool bind_params(Session& s, sqlite3_stmt* st, std::vector<Param>& params, size_t& next) {
  int want = sqlite3_bind_parameter_count(st);
  for (int k = 1; k <= want; ++k) {
    if (next >= params.size()) {
      s.wr.message(result::TAG_ERROR, "the statement has " + std::to_string(want) + " parameters but " +
                                          std::to_string(params.size()) + " were sent");
      return false;
    }
    Param& p = params[next++];
    int rc = p.type == result::TYPE_CLOB
                 ? sqlite3_bind_text64(st, k, p.data.data(), p.data.size(), SQLITE_STATIC, SQLITE_UTF8)
                 : sqlite3_bind_blob64(st, k, p.data.data(), p.data.size(), SQLITE_STATIC);
    if (rc != SQLITE_OK) {
      s.wr.message(result::TAG_ERROR, engine_error(s));
      return false;
    }
  }
  return true;
}

// Steps one prepared statement to its end and answers it: its row set, or its counts. false
// after an "E".
bool run_one(Session& s, sqlite3_stmt* st, const std::string& kw) {
  s.insert_rowids.clear();
  s.rowids_overflow = false;
  s.saw_update = s.saw_delete = false;
  int rc = sqlite3_step(st);
  if (sqlite3_column_count(st) > 0 && (rc == SQLITE_ROW || rc == SQLITE_DONE))
    return send_rows(s, st, rc, describe(s, st, rc), INT64_MAX) == SQLITE_DONE;
  while (rc == SQLITE_ROW) rc = sqlite3_step(st);
  if (rc != SQLITE_DONE) {
    s.wr.message(result::TAG_ERROR, engine_error(s));
    return false;
  }
  report_counts(s, kw);
  return true;
}

}  // namespace

std::vector<WireCol> describe(Session& s, sqlite3_stmt* st, int rc) {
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
        sqlite3_table_column_metadata(s.db, dbn, tbl, org, nullptr, nullptr, &notnull, nullptr, nullptr) ==
            SQLITE_OK &&
        notnull)
      c.flags |= result::COLUMN_NOT_NULL;
  }
  return cols;
}

// Steps and sends the row set on the session's thread alone, a chunk at a time: the rows that
// fitted the first chunk, or all of them when no second thread could be started.
int send_serially(Session& s, Steps& steps, const std::vector<WireCol>& cols, RowChunk& c) {
  int64_t sent = 0;
  while (true) {
    int r = send_chunk(s, cols, c, sent, steps.pause_at);
    if (r != SQLITE_OK || steps.ended()) return r;
    c.rows = 0;
    c.raw.used = 0;
    steps.fill(c, CHUNK_BYTES, nullptr, std::chrono::steady_clock::now() + HUNGRY_AFTER);
  }
}

int send_rows(Session& s, sqlite3_stmt* st, int rc, const std::vector<WireCol>& cols, int64_t max_rows) {
  arm_cut_fault(s);
  const int64_t pause_at = pause_rows_fault(s);
  send_columns(s, cols);
  Steps steps{st, &cols, max_rows, rc, pause_at};
  if (pause_at == 0) pause_rows(s);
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
  int r = pipe ? pipe->send(s, cols, std::move(first)) : send_serially(s, steps, cols, first);
  pipe.reset();  // the stepping thread has ended: the statement is ours again
  if (r != SQLITE_OK) return r;
  if (steps.rc != SQLITE_ROW && steps.rc != SQLITE_DONE) s.wr.message(result::TAG_ERROR, engine_error(s));
  return steps.rc;
}

void run_sql(Session& s, std::string_view text, std::vector<Param>& params) {
  const char* p = text.data();
  const char* end = text.data() + text.size();
  size_t next_param = 0;
  while (p < end) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(s.db, p, static_cast<int>(end - p), &st, &tail) != SQLITE_OK) {
      s.wr.message(result::TAG_ERROR, engine_error(s));
      return;
    }
    if (!st) {  // only blanks or comments were left
      p = tail;
      continue;
    }
    // A lost client throws out of the row transfer: the guard still finalizes the statement, so
    // that closing the connection at the end of the session frees it.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
    std::string_view one(p, static_cast<size_t>(tail - p));
    std::string kw = first_keyword(one);
    p = tail;
    if (ends_no_transaction(s, kw, one)) {
      // COMMIT or ROLLBACK with nothing open (auto-commit on, or right after a commit): a
      // warning as in other servers, not an error that would make a script stop.
      s.wr.message(result::TAG_WARNING, "there is no transaction in progress");
      continue;
    }
    if (!bind_params(s, st, params, next_param) || !prepare_transaction(s, kw) || !run_one(s, st, kw)) return;
  }
}

}  // namespace vorn::server
