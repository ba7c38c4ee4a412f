// The session statements vornd answers itself instead of handing them to SQLite: show
// max_idle_time, set ..., use NAME, the cursor statements, notice/warning/return, truncate table
// and LOAD ... FROM STREAM. A new one is one row in STATEMENTS (statements.cpp) and one function;
// the engine's part of it (a cursor, a load) goes to engine/.
#pragma once

#include <string_view>

namespace vorn::server {

struct Session;

enum class Handled {
  NO,          // not a session statement: SQL for SQLite
  YES,         // answered; the caller ends the response with "K"
  YES_NO_END,  // answered, final "K" included (LOAD runs its own exchange)
};

// Answers text (without its trailing ";" and blanks) when it is a session statement.
Handled session_statement(Session& s, std::string_view text);

}  // namespace vorn::server
