// SQL on SQLite and the row sets it yields: every statement of a request in order, parameters
// bound, typed columns, rows encoded while SQLite steps (a large row set on two threads), the
// insert/update/delete counts, and the engine's errors as "E".
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types.h"

namespace vorn::server {

struct Session;

// One LOB parameter of a statement request.
struct Param {
  int16_t type = result::TYPE_BLOB;  // TYPE_BLOB, or TYPE_CLOB (bound as text)
  std::string data;
};

// Runs every statement of text in order, binding params to their markers in turn; stops at the
// first error (written as "E"). Writes no final "K".
void run_sql(Session& s, std::string_view text, std::vector<Param>& params);

// The wire columns of st; a column without a declared type takes the type of the current row's
// value (rc, the last step result, says whether there is one).
std::vector<WireCol> describe(Session& s, sqlite3_stmt* st, int rc);

// Sends "A", the columns and the rows of st from its current step result rc, at most max_rows
// rows (the statement then stays on the last row sent, unstepped). Returns the last step result
// (SQLITE_ROW when rows remain, SQLITE_DONE also when the client cancelled). A value that does not fit its
// type or an engine error ends the rows with "E" and returns an error code.
int send_rows(Session& s, sqlite3_stmt* st, int rc, const std::vector<WireCol>& cols, int64_t max_rows);

}  // namespace vorn::server
