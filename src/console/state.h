// The console's state: the one record that the bootstrap, the input loop and every console
// command receive explicitly. It owns the current Connection, the parameters it was made with,
// the settings, the statement buffer, the entry state of the statement being typed, and the
// list of statements to replay after a reconnection.
//
// Nothing in here is global: tests build a ConsoleState of their own and drive the parts on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/replay_class.h"
#include "console/replay_list.h"
#include "present/settings.h"
#include "result/protocol.h"

namespace vorn::client {
struct Connection;
struct ParamList;
}  // namespace vorn::client
namespace vorn::debugmon {
struct Monitor;
}

namespace vorn::console {

// The line buffer holds 8192 bytes: a line may have at most 8191 characters.
inline constexpr size_t LINE_BUFFER_SIZE = 8192;
// The statement buffer holds 600000 bytes, its terminating NUL included (a limit of the protocol).
inline constexpr size_t STATEMENT_BUFFER_SIZE = result::STATEMENT_BUFFER_SIZE;

// The console's exit statuses: 0 after EXIT or the end of input once logged in (statement errors
// included), 1 when input ended before a login succeeded, 2 for a usage error (an unknown MODE),
// 3 after a failure under ON_ERROR_STOP ON. SIGTERM and SIGHUP end it by the signal.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_NO_LOGIN = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_AFTER_FAILURE = 3;

// Longest answers the start-up prompts accept (a longer one is an invalid parameter).
inline constexpr size_t HOST_MAX = 127;
inline constexpr size_t PORT_TEXT_MAX = 31;
inline constexpr size_t DATABASE_MAX = 127;
inline constexpr size_t USER_MAX = 127;
inline constexpr size_t PASSWORD_MAX = 63;

// The connection parameters the console logs in and reconnects with. An absent field is
// prompted for at the next bootstrap.
struct ConnectParams {
  std::string mode = "NSSL";
  std::optional<std::string> host;
  int32_t port = 0;
  std::optional<std::string> database;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> encryptor;
};

// The statement being entered or last executed ("/" runs it again). `text` holds at most
// STATEMENT_BUFFER_SIZE - 1 bytes (the limit counts a terminating NUL, which the statement sent
// on the wire carries) and no NUL of its own, since a NUL ends an input line (input.h).
// `totallastlen` counts the bytes appended since the last fresh prompt (0 means nothing was
// entered since).
struct StatementBuffer {
  std::string text;
  int32_t totallastlen = 0;
};

// The entry state of the statement being typed; reset at every fresh prompt.
struct EntryState {
  int continuation = 0;    // continuation lines asked for (the prompt shows this + 1); 0 while
                           // the next line is a statement's first, at a fresh prompt
  std::string keyword;     // first word of the first line, at most 19 characters, as typed
  std::string cp1keyword;  // "CREATE" (as typed) while the CREATE object type is still open
  std::string cp2keyword;  // the word after CREATE
  std::string cp3keyword;  // the word after CREATE OR
  std::string cp4keyword;  // the object type after CREATE OR REPLACE
  int state = 0;           // 1 while a block is entered (it ends only at a lone "/")
  bool semicolon = false;  // the statement ends at a line ending with ";"
  // After "over max sqlsize": the rest of the statement is read and dropped, up to where it
  // would have ended; the counts cover the whole statement.
  bool skipping = false;
  long long skipped_lines = 0;
  long long skipped_bytes = 0;
};

// How a statement goes to the server.
enum class Tracking {
  TRACKED,  // through execute_tracked: the idle check and the ReplayList rules
  DIRECT,   // execute_sql as it is (DESC's catalogue query of a plain table name)
  SESSION,  // a SET or RESET line for the server's session: kept to be set again after a login
};

// What the console knows of the statement it sent last, kept by the execution layer for the
// reconnection path when the connection is lost during it (its answer, or its rows).
struct Interrupted {
  StatementKind kind = StatementKind::READ_ONLY;
  bool request_left = false;  // false: the send itself failed, the server cannot have run it
  Tracking tracking = Tracking::TRACKED;
  std::shared_ptr<const client::ParamList> params;  // it went with these parameters
};

struct ConnectionCloser {
  void operator()(client::Connection* c) const;
};
using ConnectionPtr = std::unique_ptr<client::Connection, ConnectionCloser>;

// Stops a running debug monitor (and waits for its thread) before releasing it.
struct MonitorCloser {
  void operator()(debugmon::Monitor* m) const;
};
using MonitorPtr = std::unique_ptr<debugmon::Monitor, MonitorCloser>;

struct ConsoleState {
  ConnectParams params;
  present::ConsoleSettings settings;
  ConnectionPtr conn;  // the one current Connection; null after a failed reconnection
  MonitorPtr monitor;  // the debug monitor, made at the first "#"; stopped at LOGIN and EXIT

  StatementBuffer sbuf;
  EntryState entry;

  // Text of the statement whose result is handled next, kept for the retry after a reconnection.
  std::string current_statement;
  ReplayList replay;  // the open transaction's statements while AUTO_COMMIT is off
  // The session state the console itself set on the server (the "$user" authorization, the SET
  // and RESET lines sent to it), in order: set again on every new connection before the replay.
  std::vector<std::string> session_state;
  Interrupted interrupted;  // the statement sent last, for the reconnection path

  std::optional<int32_t> max_idle_time;  // none: the server gave no idle limit
  double last_activity = 0;              // seconds since the epoch

  int64_t clock_before = 0;  // milliseconds, around the statement being executed
  int64_t clock_after = 0;

  bool desc_layout = false;  // a row set is shown as a table description; cleared at fresh prompts
  int desc_pos = 0;

  // Set by commands: leave the loop (EXIT, end of input) or restart the bootstrap (LOGIN).
  bool exit_requested = false;
  bool login_requested = false;

  // Failures (execute.h, note_failure). `failed` tells that the line the loop runs now met a
  // failure, which it has printed (a statement's error, a failed write, a refused script...):
  // cleared before each line. Under ON_ERROR_STOP a script or command stops there, and with input
  // not from a terminal the console ends with `exit_status` 3.
  bool terminal_input = false;  // standard input is a terminal (the console sets it at start-up)
  bool failed = false;
  int exit_status = 0;  // the process status once the loop has ended
};

}  // namespace vorn::console
