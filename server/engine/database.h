// A session's SQLite connection: opening database NAME of the data folder in the configuration
// every session gets (WAL, SQLite's defensive set-up and limits, the authorizer, the session
// views, the change hook) and closing it again; the process-wide SQLite settings.
#pragma once

#include <string>
#include <string_view>

namespace vorn::server {

struct Config;
struct Engine;

// Sets what SQLite holds for the whole process: the heap limit of all sessions together
// (--heap-limit), with a soft limit below it at which SQLite gives back cache memory.
void configure_sqlite(const Config& cfg);

// A database name vornd accepts: 1 to 64 letters, digits, '_' or '-', not starting with '-'.
bool valid_database_name(std::string_view name);

// Opens database name of the data folder for e, replacing the one it had (whose open
// transaction rolls back). false with why when the name is invalid, the file does not exist or
// SQLite refuses it; e keeps its old database then.
bool open_database(Engine& e, const std::string& name, std::string& why);

// Closes e's cursors and its SQLite connection (an open transaction rolls back). Safe to call
// when nothing is open.
void close_database(Engine& e);

// How long a writer waits for another session's transaction before "database is locked": ms
// milliseconds (a login's lock_timeout, "set lock_timeout"), or DEFAULT_LOCK_WAIT_MS for 0. It
// holds for the session, across USE.
void set_lock_timeout(Engine& e, int ms);

}  // namespace vorn::server
