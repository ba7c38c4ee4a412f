// Transactions of a session. With auto-commit on SQLite commits each statement itself; with it
// off vornd opens a transaction at the first statement and keeps it until COMMIT or ROLLBACK. A
// lost session rolls back when its connection closes.
#pragma once

#include <string>
#include <string_view>

namespace vorn::server {

struct Engine;

// Readies the transaction for a statement whose first keyword (upper case) is kw: with
// auto-commit off it opens one (BEGIN) unless one is open; a DDL statement commits the open one
// first. false after writing "E" when SQLite refused.
bool prepare_transaction(Engine& e, const std::string& kw);

// True when the open transaction (if any) has changed nothing yet.
bool transaction_clean(Engine& e);

// "set auto_commit on|off": turning it on commits what the open transaction holds; when that
// commit fails ("E" written) the setting stays off.
void set_auto_commit(Engine& e, bool on);

// True for COMMIT, END or ROLLBACK [TRANSACTION] (not ROLLBACK TO a savepoint) while nothing is
// open: vornd answers those with a warning instead of an error. kw is stmt's first keyword.
bool ends_no_transaction(Engine& e, const std::string& kw, std::string_view stmt);

}  // namespace vorn::server
