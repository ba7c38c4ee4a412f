// The cursor statements of the export: "declare NAME cursor for SELECT ...", "open NAME",
// "fetch N from NAME" (a row set of at most N rows each time), "close NAME".
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "types.h"

namespace vorn::server {

struct Lex;
struct Session;

// A declared cursor: opened, fetched in batches, closed. Owns stmt.
struct Cursor {
  sqlite3_stmt* stmt = nullptr;
  bool open = false;
  bool done = false;
  bool typed = false;  // columns decided at the first fetch, kept for the others
  std::vector<WireCol> cols;
};

// "declare", "open" or "close" (verb, lower case) with lx after the verb. Answers with nothing or
// with "E"; never with a row set.
void cursor_statement(Session& s, Lex& lx, std::string_view verb);

// "fetch N from NAME" with lx after "fetch": the next at most N rows as a row set, or "E".
void fetch_statement(Session& s, Lex& lx);

// Finalizes and forgets every cursor of s.
void close_cursors(Session& s);

}  // namespace vorn::server
