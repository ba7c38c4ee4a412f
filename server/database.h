// A session's SQLite connection: opening database NAME of the data folder in the configuration
// every session gets (WAL, no ATTACH, the session views, the change hook) and closing it again.
#pragma once

#include <string>

namespace vorn::server {

struct Session;

// Opens database name of the data folder for s, replacing the one it had (whose open
// transaction rolls back). false with why when the name is invalid, the file does not exist or
// SQLite refuses it; s keeps its old database then.
bool open_database(Session& s, const std::string& name, std::string& why);

// Closes s's cursors and its SQLite connection (an open transaction rolls back). Safe to call
// when nothing is open.
void close_database(Session& s);

}  // namespace vorn::server
