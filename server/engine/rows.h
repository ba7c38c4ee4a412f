// Row sets: the "A" column list, then one "R" per row, for a query's statement or a cursor's
// fetch. Columns are typed from their declared type, else from the first row's value; rows are
// encoded while SQLite steps (a large row set on two threads), and a "." from the client stops
// them early.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <vector>

#include "engine/types.h"

namespace vorn::server {

struct Engine;

// The wire columns of st; a column without a declared type takes the type of the current row's
// value (rc, the last step result, says whether there is one).
std::vector<WireCol> describe(Engine& e, sqlite3_stmt* st, int rc);

// Sends "A", the columns and the rows of st from its current step result rc, at most max_rows
// rows (the statement then stays on the last row sent, unstepped). Returns the last step result
// (SQLITE_ROW when rows remain, SQLITE_DONE also when the client cancelled). A value that does not fit its
// type or an engine error ends the rows with "E" and returns an error code.
int send_rows(Engine& e, sqlite3_stmt* st, int rc, const std::vector<WireCol>& cols, int64_t max_rows);

}  // namespace vorn::server
