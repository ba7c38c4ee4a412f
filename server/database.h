// A session's SQLite connection: opening database NAME of the data folder in the configuration
// every session gets (WAL, SQLite's defensive set-up and limits, the authorizer, the session
// views, the change hook) and closing it again; the process-wide SQLite settings.
#pragma once

#include <string>

namespace vorn::server {

struct Config;
struct Session;

// Sets what SQLite holds for the whole process: the heap limit of all sessions together
// (--heap-limit), with a soft limit below it at which SQLite gives back cache memory.
void configure_sqlite(const Config& cfg);

// Opens database name of the data folder for s, replacing the one it had (whose open
// transaction rolls back). false with why when the name is invalid, the file does not exist or
// SQLite refuses it; s keeps its old database then.
bool open_database(Session& s, const std::string& name, std::string& why);

// Closes s's cursors and its SQLite connection (an open transaction rolls back). Safe to call
// when nothing is open.
void close_database(Session& s);

// The message for the last error on s's connection: the authorizer's reason when it refused
// the statement, else SQLite's own message. Clears the reason.
std::string engine_error(Session& s);

}  // namespace vorn::server
