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

#include "cursor.h"
#include "io.h"
#include "login.h"
#include "server.h"
#include "types.h"

namespace vorn::server {

// The most parameters one statement request may carry (and markers one statement may hold).
constexpr uint32_t MAX_PARAMS = 1000;

struct Session {
  Server& sv;  // the server this session belongs to; outlives the session
  int id = 0;
  Transport tr;
  Reader rd;
  Writer wr;
  std::string user, database;
  std::string login_user;  // who logged in: the rights (admission, debug pipe) follow this one
  std::string refusal;     // why the authorizer refused the statement being prepared, else ""
  sqlite3* db = nullptr;
  bool auto_commit = true;
  int64_t txn_changes = 0;  // total_changes when vornd opened the current transaction
  LoginRequest login;       // the login's optional values (char_set, time_zone, ...)
  std::map<std::string, Cursor> cursors;
  std::shared_ptr<DebugSubscriber> debug;
  std::vector<int64_t> insert_rowids;  // filled by the update hook during one statement
  bool rowids_overflow = false;
  bool saw_update = false, saw_delete = false;     // the hook's other kinds of change, same statement
  std::chrono::steady_clock::time_point deadline;  // of the running statement (--statement-timeout)
  std::string_view request_text;                   // the request being executed, for the cut fault's marker

  explicit Session(Server& server) : sv(server), rd(&tr), wr(&tr) {}
};

struct Connection;

// Runs the session of an accepted connection (admission.h) until it ends: the login, then the
// requests. Takes over conn.fd and ends conn with connection_done; a logged-in session holds one
// of the --max-sessions slots while it lasts.
void run_session(Server& sv, Connection& conn);
// The same for a socket not yet admitted (admits it first): for the fuzzer and tests.
void run_session(Server& sv, int fd);

// Writes "session ID: text" to the server log.
void session_log(const Session& s, const std::string& text);

// Answers a request that the session cannot go on from (its framing is broken or out of bounds)
// with "E" text and "K", then ends the session by throwing SessionLost with why.
[[noreturn]] void fail_request(Session& s, const std::string& text, const char* why);

// The LOAD ... FROM STREAM statement: the whole exchange. text is the statement.
void run_load(Session& s, std::string_view text);

}  // namespace vorn::server
