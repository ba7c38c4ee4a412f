// execute_tracked: the console's execution wrapper around execute_sql. It adds the idle check
// (reconnect first when the server's idle limit has passed), keeps the current statement text
// for a retry after a reconnection, and keeps the ReplayList: the DML of the open transaction
// while AUTO_COMMIT is off, sent again on a new connection so that the transaction goes on.
//
//   statement --> idle limit passed? --yes--> reconnect --fail--> none
//                     | no                        | ok
//                     v                           v
//                 execute_sql <------------- replay ReplayList
//                     |
//   ends a transaction or AUTO_COMMIT on --> ReplayList emptied
//   DML with AUTO_COMMIT off that succeeded --> appended to ReplayList
#pragma once

#include <string>
#include <string_view>

#include "console/state.h"

namespace vorn::result {
struct ResultSet;
}

namespace vorn::console {

// How execute_tracked treats a statement text, judged by its first word (leading white space
// skipped, case ignored).
struct ReplayClass {
  bool dml = false;              // delete, update, insert
  bool ends_transaction = false; // commit, rollback (not "rollback to"), create, truncate, alter, drop
};
ReplayClass classify_for_replay(std::string_view text);

// Executes `text` on the current Connection through the idle check and the ReplayList rules.
// Returns the ResultSet (owned by the caller), or null when the connection is gone (there is
// none, the reconnection of the idle check failed, or the transport broke).
result::ResultSet* execute_tracked(ConsoleState& st, const std::string& text, bool auto_commit);

// Sends the ReplayList in order through execute_sql on the current Connection, stopping at the
// first statement that yields no result. The results are released unseen.
void replay_transaction(ConsoleState& st);

}  // namespace vorn::console
