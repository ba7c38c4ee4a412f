// One client session: its transport, its SQLite connection, its session parameters and cursors.
// A session lives on its own thread from the accepted socket to the end of the connection; every
// resource it holds (socket, SQLite connection, prepared cursors, debug-pipe subscription) is
// released when run_session returns.
//
//   accepted --first 5 bytes--> transport --login text--> verdict "K" --> requests ... --> closed
//                                   |                        |
//                                   +-- refused byte --------+--> closed
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io.h"
#include "login.h"
#include "server.h"
#include "types.h"

namespace vorn::server {

// A cursor of the export statements: declared, then opened, fetched in batches, closed.
struct Cursor {
  sqlite3_stmt* stmt = nullptr;
  bool open = false;
  bool done = false;
  bool typed = false;           // columns decided at the first fetch, kept for the others
  std::vector<WireCol> cols;
};

// One LOB parameter of a statement request.
struct Param {
  int16_t type = 34;  // 34 BLOB, 32 CLOB
  std::string data;
};

struct Session {
  int id = 0;
  Transport tr;
  Reader rd;
  Writer wr;
  std::string user, database;
  sqlite3* db = nullptr;
  bool auto_commit = true;
  int64_t txn_changes = 0;  // total_changes when vornd opened the current transaction
  LoginRequest login;       // the login's optional values (char_set, time_zone, ...)
  std::map<std::string, Cursor> cursors;
  std::shared_ptr<DebugSubscriber> debug;
  std::vector<int64_t> insert_rowids;  // filled by the update hook during one statement
  bool rowids_overflow = false;
  bool saw_update = false, saw_delete = false;  // the hook's other kinds of change, same statement
  std::chrono::steady_clock::time_point deadline;  // of the running statement (--statement-timeout)
  std::string_view request_text;  // the request being executed, for the cut fault's marker

  Session() : rd(&tr), wr(&tr) {}
};

// Runs a session on an accepted socket until it ends. Takes over fd.
void run_session(int fd);

// Opens database name of the data folder for s (closing the one it had). false with why.
bool open_database(Session& s, const std::string& name, std::string& why);
void close_database(Session& s);

// Executes one statement request (text and parameters) and writes its response, ending in "K".
void execute_request(Session& s, const std::string& text, std::vector<Param>& params);

// Answers a request that the session cannot go on from (its framing is broken or out of bounds)
// with "E" text and "K", then ends the session by throwing SessionLost with why.
[[noreturn]] void fail_request(Session& s, const std::string& text, const char* why);

// The LOAD ... FROM STREAM statement: the whole exchange. text is the statement.
void run_load(Session& s, std::string_view text);

// True when the open transaction (if any) has changed nothing yet.
bool transaction_clean(Session& s);

}  // namespace vorn::server
