// The cursor statements of the export: "declare NAME cursor for SELECT ...", "open NAME",
// "fetch N from NAME" (a row set of at most N rows each time), "close NAME". A cursor's state is
// in Engine::cursors (engine.h).
#pragma once

#include <string_view>

namespace vorn::server {

struct Engine;
struct Lex;

// "declare", "open" or "close" (verb, lower case) with lx after the verb. Answers with nothing or
// with "E"; never with a row set.
void cursor_statement(Engine& e, Lex& lx, std::string_view verb);

// "fetch N from NAME" with lx after "fetch": the next at most N rows as a row set, or "E".
void fetch_statement(Engine& e, Lex& lx);

// Finalizes and forgets every cursor of e.
void close_cursors(Engine& e);

}  // namespace vorn::server
