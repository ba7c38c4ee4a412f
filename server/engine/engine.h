// One session's side of SQLite: its connection, its cursors and its transaction, what the running
// statement changed, and what it answers through. The session owns one (session/state.h) and
// hands it to every engine call; nothing in it outlives the session.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire.h"
#include "engine/types.h"

namespace vorn::server {

struct Config;
struct FaultPlan;
struct MemoryBudget;

// The most parameters one statement request may carry (and markers one statement may hold).
constexpr uint32_t MAX_PARAMS = 1000;

// A declared cursor: opened, fetched in batches, closed. Owns stmt.
struct Cursor {
  sqlite3_stmt* stmt = nullptr;
  bool open = false;
  bool done = false;
  bool typed = false;  // columns decided at the first fetch, kept for the others
  std::vector<WireCol> cols;
};

// How long a writer waits for another session's transaction when the login names no
// lock_timeout.
constexpr int DEFAULT_LOCK_WAIT_MS = 10000;

struct Engine {
  Engine(const Config& config, FaultPlan& plan, MemoryBudget& mem, Reader& reader, Writer& writer,
         const int& session)
      : cfg(config), faults(plan), budget(mem), rd(reader), wr(writer), session_id(session) {}
  Engine(const Engine&) = delete;  // SQLite's hooks hold its address
  Engine& operator=(const Engine&) = delete;

  const Config& cfg;
  FaultPlan& faults;      // the cut and pause faults act on row sets
  MemoryBudget& budget;   // the load's batches take their part of it
  Reader& rd;             // the cancel of a row transfer, the load stream
  Writer& wr;             // every answer
  const int& session_id;  // the session's number, for the faults' log lines

  sqlite3* db = nullptr;
  std::string database;  // the name of the database open
  std::string refusal;   // why the authorizer refused the statement being prepared, else ""
  bool auto_commit = true;
  int64_t txn_changes = 0;  // total_changes when vornd opened the current transaction
  std::map<std::string, Cursor> cursors;
  std::vector<int64_t> insert_rowids;  // filled by the update hook during one statement
  bool rowids_overflow = false;
  bool saw_update = false, saw_delete = false;     // the hook's other kinds of change, same statement
  std::chrono::steady_clock::time_point deadline;  // of the running statement (--statement-timeout)
  std::string_view request_text;                   // the request being executed, for the faults' markers

  // The watch over a running request (database.cpp's progress and busy handlers, on whichever
  // thread steps the statement): when the next look at the connection is due, and why the watch
  // stopped the statement. Set by begin_request, read after the statement has stopped.
  std::chrono::steady_clock::time_point next_watch;
  enum class Stopped { NO, TIMED_OUT, CLIENT_GONE, SERVER_STOPPING } stopped = Stopped::NO;
  int lock_wait_ms = DEFAULT_LOCK_WAIT_MS;           // a writer's wait for another session's transaction
  std::chrono::steady_clock::time_point busy_since;  // when the current wait for a lock began
  bool no_lock_wait = false;                         // a checkpoint that must not wait for anyone
};

// How often a running statement looks at its connection: a client that closed, or a stop, ends
// the statement within this (and a busy wait within its next sleep).
constexpr std::chrono::milliseconds WATCH_EVERY{200};

// Readies the watch for one request (text, for the faults' markers): its statement deadline
// (--statement-timeout) and its first look at the connection.
void begin_request(Engine& e, std::string_view text);

// The message for the last error on e's connection: the authorizer's reason when it refused
// the statement, else SQLite's own message. Clears the reason. When the watch stopped the
// statement because its client left or vornd stops, there is no one to tell: it throws
// SessionLost instead, and the session ends (rolling back what the statement did).
std::string engine_error(Engine& e);

}  // namespace vorn::server
