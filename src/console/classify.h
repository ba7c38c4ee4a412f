// Statement classification: how a statement ends (on its first line, at the first line that
// ends with ";", or only at a lone "/" for blocks), decided from its first one to four words,
// and the statements the console refuses outright. The console never parses SQL beyond these
// words.
//
// The input loop calls in here for every first line whose keyword is not a console command,
// and for continuation lines while a CREATE statement's object type is still open. Every
// function prints its own refusal message and fills the statement buffer.
#pragma once

#include <string_view>

#include "console/state.h"
#include "console/text.h"

namespace vorn::console {

// What the loop does next with the statement being entered.
enum class Verdict {
  COMPLETE,  // execute the statement buffer now
  CONTINUE,  // ask for a continuation line
  DROPPED,   // a message was printed; the next prompt is fresh
  DONE,      // handled (a console command, or a statement already executed); fresh prompt
};

// The 20 first words whose statements continue until a line ends with ";". Returns the index
// in the table (compared without regard to case), or -1.
int multiline_keyword_index(std::string_view word);

// The 11 first words the console refuses ("不支持此功能\n").
bool is_unsupported_keyword(std::string_view word);

// PROCEDURE, PACKAGE, PROC, TYPE, FUNCTION, TRIGGER (FORCE is handled by the caller where it
// counts).
bool is_block_object_type(std::string_view word);

// Appends `line` and a line feed to the statement buffer. Returns false (after printing
// "over max sqlsize\r\n") when the buffer would overflow; the buffer is then unchanged.
bool sbuf_append_line(StatementBuffer& sbuf, std::string_view line);

// DECLARE or BEGIN on a first line: the buffer restarts with the line, `state` becomes 1.
Verdict classify_block_start(ConsoleState& st, const LineView& line);

// A first line whose keyword is CREATE: the CREATE analysis of the first line.
Verdict classify_create_first(ConsoleState& st, const LineView& line);

// A continuation line (already appended to the buffer) while cp1keyword is CREATE and `state`
// is 0. Returns DROPPED after a refusal; otherwise CONTINUE, meaning "the analysis is done for
// this line, go on with the PREPARE check and the ';' test".
Verdict classify_create_continuation(ConsoleState& st, const LineView& line);

// A first line of any other SQL statement (keyword not a console command, not DECLARE, BEGIN
// or CREATE). Refuses the unsupported keywords; echoes the line to the spool file.
Verdict classify_ordinary_first(ConsoleState& st, const LineView& line);

// True when `text` holds a ":" outside single-quoted literals.
bool has_parameter_marker(std::string_view text);

// The PREPARE check on the statement buffer: DROPPED (with its message) when the statement has
// a parameter marker, else COMPLETE (the statement goes on unchanged).
Verdict prepare_check(const StatementBuffer& sbuf);

}  // namespace vorn::console
