// What each statement of a text does to the open transaction, as far as the console must know
// to keep the ReplayList true and to decide whether a statement may be sent again after a lost
// connection. The console still parses no SQL: it splits the text at ";" outside quoted texts,
// quoted names and comments and reads the first words of each statement (leading comments
// skipped, a WITH by the verb after its common table expressions).
//
// Quoting forms read: '...' and "..." (a doubled quote stays inside), `...` (likewise), [...]
// (up to the first "]"), -- to the line end and /* ... */. A text whose reading would depend on
// the server's dialect or that does not close what it opens (a quote, a bracket, a comment, a
// parenthesis; a "/*" inside a comment, which some servers nest; a quote right after a
// backslash, which some servers take as escaped) is not read with certainty: it is one
// statement that changes data (or that ends the transaction or hides what it does, when its
// first words say so).
//
// A block (BEGIN, DECLARE, or CREATE of a procedure, function, package, type or trigger) holds
// ";" of its own and has no end the console can see: from its first word to the end of the text
// it is one statement.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::console {

enum class StatementKind {
  READ_ONLY,         // SELECT without INTO, VALUES, SHOW, EXPLAIN without ANALYZE
  CHANGES_DATA,      // INSERT, UPDATE, DELETE, REPLACE, MERGE, and anything not named here
  SAVEPOINT,         // SAVEPOINT s, RELEASE [SAVEPOINT] s, ROLLBACK [TRANSACTION] TO [SAVEPOINT] s
  ENDS_TRANSACTION,  // COMMIT [WORK|TRANSACTION], END [TRANSACTION], CREATE, ALTER, DROP, TRUNCATE
  ROLLBACK,          // a whole ROLLBACK [WORK|TRANSACTION]
  OPAQUE,            // blocks and procedure calls (CALL, EXEC, EXECUTE): they may commit inside
};

enum class SavepointOp { NONE, SET, RELEASE, ROLLBACK_TO };

struct ClassifiedStatement {
  std::string_view text;  // the statement inside the classified text, without its ";"
  StatementKind kind = StatementKind::READ_ONLY;
  SavepointOp op = SavepointOp::NONE;
  std::string savepoint;  // the savepoint's name, lower-cased unless it was quoted
};

// Every statement of `text` in order; pieces holding nothing but blanks and comments are left
// out. A text not read with certainty is one statement (see above). The views point into `text`.
std::vector<ClassifiedStatement> classify_statements(std::string_view text);

// The kind that decides for a whole text after a lost connection: OPAQUE over ENDS_TRANSACTION
// over ROLLBACK over CHANGES_DATA (SAVEPOINT counts as changing data) over READ_ONLY. A text of
// more than one statement changes data at least; a text without a statement is READ_ONLY.
StatementKind kind_of_text(std::string_view text);

}  // namespace vorn::console
