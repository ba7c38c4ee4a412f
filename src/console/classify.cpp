// Statement classification: the keyword tables, block starts, the CREATE analysis on first and
// continuation lines, the PREPARE check and the first line of an ordinary SQL statement.
//
// The CREATE analysis reads up to three words after CREATE, possibly spread over several
// lines. Where it stands is kept in the entry state:
//
//   phase WORD     (cp2 empty)         the word after CREATE: a block type, OR, or anything else
//   phase REPLACE  (cp2 = OR)          the word that must be REPLACE
//   phase TYPE     (cp3 = REPLACE)     the object type: a block type, VIEW, or a refusal
//
// A line that ends between two words asks for a continuation line, which resumes at the phase
// reached. The refusal texts differ with the phase the line started in; they are the console's
// own and are kept exactly.
#include "console/classify.h"

#include <array>
#include <cassert>
#include <cstdio>

#include "console/execute.h"
#include "console/messages.h"
#include "platform/output.h"

namespace vorn::console {
namespace {

constexpr std::array<std::string_view, 20> MULTILINE_KEYWORDS = {
    "CREATE",  "ALTER",  "DROP",   "SELECT", "UPDATE",  "INSERT",  "DELETE", "EXPLAIN", "VACUUM", "BACKUP",
    "RESTORE", "EXPORT", "IMPORT", "BEGIN",  "DECLARE", "EXECUTE", "EXEC",   "WITH",    "MERGE",  "PREPARE"};

constexpr std::array<std::string_view, 11> UNSUPPORTED_KEYWORDS = {
    "NOTIFY",  "LISTEN",     "UNLISTEN", "ABORT_TRANS", "LOAD", "LOGOUT",
    "ANALYZE", "DEALLOCATE", "COMMENT",  "RENAME",      "TRACE"};

constexpr std::array<std::string_view, 6> BLOCK_OBJECT_TYPES = {"PROCEDURE", "PACKAGE",  "PROC",
                                                                "TYPE",      "FUNCTION", "TRIGGER"};

// The longest word after CREATE, and after OR and REPLACE.
constexpr size_t CREATE_WORD_MAX = 20;
constexpr size_t OR_WORD_MAX = 19;

enum class Phase { WORD, REPLACE, TYPE };

// The refusal texts of one line of the analysis; they depend on where that line started.
struct CreateMessages {
  const char* too_long;  // with the statement's first word in "%s"
  const char* unknown_command;
  bool force_is_block;  // FORCE counts as a block type only on the first line
};

constexpr CreateMessages FIRST_LINE = {msg::CREATE_TYPE_UNKNOWN, msg::UNKNOWN_COMMAND_LINE, true};
constexpr CreateMessages CONT_WORD = {msg::CREATE_TYPE_UNKNOWN_LINE, msg::UNKNOWN_COMMAND_LINE, false};
constexpr CreateMessages CONT_LATER = {msg::CREATE_TYPE_UNKNOWN, msg::UNKNOWN_COMMAND, false};

// Reads the word (delimited by blanks and tabs) at `p` into `out` and moves `p` past it.
// False, after the too-long message with the statement's first word, when the word has more
// than `max` characters.
bool read_word(const EntryState& e, const LineView& line, size_t& p, size_t max, const CreateMessages& msg,
               std::string& out) {
  size_t b = p;
  while (p < line.end && !is_blank(line.raw[p])) ++p;
  out.assign(line.raw.substr(b, p - b));
  if (out.size() <= max) return true;
  platform::out_printf(msg.too_long, e.keyword.c_str());
  return false;
}

// How one run of the analysis ended.
enum class CreateOutcome {
  NEED_LINE,  // the line ended between two words: the object type is still open
  BLOCK,      // a block object type: `state` is 1
  ORDINARY,   // the statement ends at a ";" like any multi-line statement
  DROPPED,    // refused with a message
};

// Runs the analysis from `phase` at position `p` of `line`.
CreateOutcome analyse_create(ConsoleState& st, const LineView& line, size_t p, Phase phase,
                             const CreateMessages& msg) {
  EntryState& e = st.entry;
  for (;;) {
    p = line.skip_blanks(p);
    if (line.at_end(p)) return CreateOutcome::NEED_LINE;
    switch (phase) {
      case Phase::WORD:
        if (!read_word(e, line, p, CREATE_WORD_MAX, msg, e.cp2keyword)) return CreateOutcome::DROPPED;
        if (is_block_object_type(e.cp2keyword)) return CreateOutcome::BLOCK;
        if (!iequals(e.cp2keyword, "OR")) return CreateOutcome::ORDINARY;
        phase = Phase::REPLACE;
        break;
      case Phase::REPLACE:
        if (!read_word(e, line, p, OR_WORD_MAX, msg, e.cp3keyword)) return CreateOutcome::DROPPED;
        if (!iequals(e.cp3keyword, "REPLACE")) {
          platform::out_puts(msg.unknown_command);
          return CreateOutcome::DROPPED;
        }
        phase = Phase::TYPE;
        break;
      case Phase::TYPE:
        if (!read_word(e, line, p, OR_WORD_MAX, msg, e.cp4keyword)) return CreateOutcome::DROPPED;
        if (is_block_object_type(e.cp4keyword) || (msg.force_is_block && iequals(e.cp4keyword, "FORCE")))
          return CreateOutcome::BLOCK;
        if (iequals(e.cp4keyword, "VIEW")) return CreateOutcome::ORDINARY;
        platform::out_puts(msg::REPLACE_TYPE_UNKNOWN);
        return CreateOutcome::DROPPED;
    }
  }
}

// Puts the outcome of one run into the entry state, the same for a first and a continuation
// line: DROPPED after a refusal, otherwise CONTINUE (for ORDINARY the analysis is over and the
// statement goes on like any multi-line statement).
Verdict settle_create(EntryState& e, CreateOutcome outcome) {
  switch (outcome) {
    case CreateOutcome::NEED_LINE: e.cp1keyword = e.keyword; return Verdict::CONTINUE;
    case CreateOutcome::BLOCK: e.state = 1; return Verdict::CONTINUE;
    case CreateOutcome::ORDINARY:
      e.cp1keyword.clear();
      e.state = 0;
      return Verdict::CONTINUE;
    case CreateOutcome::DROPPED: break;
  }
  e.cp1keyword.clear();
  return Verdict::DROPPED;
}

// The end of a first line's analysis, once the buffer holds the line and a line feed: a
// multi-line keyword makes the statement end at a ";"; a statement that does not end on this
// line (or a block) asks for a continuation line; otherwise the buffer holds the raw line alone
// and the statement is complete (PREPARE after its parameter check).
Verdict finish_first_line(ConsoleState& st, const LineView& line) {
  EntryState& e = st.entry;
  if (multiline_keyword_index(e.keyword) >= 0) {
    e.state = 0;
    e.semicolon = true;
  }
  if ((e.semicolon && !line.ends_with_semicolon()) || e.state == 1) return Verdict::CONTINUE;
  // Complete on this line: the buffer holds the raw line alone.
  st.sbuf.text.assign(line.raw);
  if (iequals(e.keyword, "PREPARE")) return prepare_check(st.sbuf);
  return Verdict::COMPLETE;
}

// Starts the buffer afresh with `line`.
bool restart_buffer(StatementBuffer& sbuf, const LineView& line) {
  sbuf.text.clear();
  sbuf.totallastlen = 0;
  return sbuf_append_line(sbuf, line.raw);
}

void spool_echo(ConsoleState& st, const std::string& text) {
  if (st.settings.spool_on) spool_append(st, "\r\nSQL> " + text);
}

}  // namespace

int multiline_keyword_index(std::string_view word) {
  for (size_t i = 0; i < MULTILINE_KEYWORDS.size(); ++i)
    if (iequals(word, MULTILINE_KEYWORDS[i])) return static_cast<int>(i);
  return -1;
}

bool is_unsupported_keyword(std::string_view word) {
  for (auto k : UNSUPPORTED_KEYWORDS)
    if (iequals(word, k)) return true;
  return false;
}

bool is_block_object_type(std::string_view word) {
  for (auto k : BLOCK_OBJECT_TYPES)
    if (iequals(word, k)) return true;
  return false;
}

bool sbuf_append_line(StatementBuffer& sbuf, std::string_view line) {
  // The buffer keeps room for its terminating NUL.
  if (sbuf.text.size() + line.size() + 1 >= STATEMENT_BUFFER_SIZE) {
    platform::out_puts(msg::STATEMENT_TOO_LONG);
    return false;
  }
  sbuf.text.append(line);
  sbuf.text.push_back('\n');
  sbuf.totallastlen += static_cast<int32_t>(line.size() + 1);
  assert(sbuf.text.size() < STATEMENT_BUFFER_SIZE);
  assert(sbuf.totallastlen >= 0 && static_cast<size_t>(sbuf.totallastlen) <= sbuf.text.size());
  return true;
}

Verdict classify_block_start(ConsoleState& st, const LineView& line) {
  if (!restart_buffer(st.sbuf, line)) return Verdict::DROPPED;
  st.entry.state = 1;
  return Verdict::CONTINUE;
}

Verdict classify_create_first(ConsoleState& st, const LineView& line) {
  EntryState& e = st.entry;
  e.semicolon = true;
  if (!restart_buffer(st.sbuf, line)) return Verdict::DROPPED;
  size_t after_keyword = line.start + e.keyword.size();
  CreateOutcome outcome = analyse_create(st, line, after_keyword, Phase::WORD, FIRST_LINE);
  Verdict v = settle_create(e, outcome);
  if (outcome != CreateOutcome::ORDINARY) return v;
  return finish_first_line(st, line);
}

Verdict classify_create_continuation(ConsoleState& st, const LineView& line) {
  EntryState& e = st.entry;
  Phase phase = Phase::WORD;
  const CreateMessages* msg = &CONT_WORD;
  if (iequals(e.cp3keyword, "REPLACE")) {
    phase = Phase::TYPE;
    msg = &CONT_LATER;
  } else if (iequals(e.cp2keyword, "OR")) {
    phase = Phase::REPLACE;
    msg = &CONT_LATER;
  }
  return settle_create(e, analyse_create(st, line, line.start, phase, *msg));
}

Verdict classify_ordinary_first(ConsoleState& st, const LineView& line) {
  if (is_unsupported_keyword(st.entry.keyword)) {
    platform::out_puts(msg::UNSUPPORTED_STATEMENT);
    return Verdict::DROPPED;
  }
  if (!restart_buffer(st.sbuf, line)) return Verdict::DROPPED;
  spool_echo(st, st.sbuf.text);
  if (st.exit_requested) return Verdict::DROPPED;  // its spool copy failed under ON_ERROR_STOP
  return finish_first_line(st, line);
}

bool has_parameter_marker(std::string_view text) {
  bool quoted = false;
  for (char c : text) {
    if (c == '\'')
      quoted = !quoted;
    else if (c == ':' && !quoted)
      return true;
  }
  return false;
}

Verdict prepare_check(const StatementBuffer& sbuf) {
  if (has_parameter_marker(sbuf.text)) {
    platform::out_puts(msg::PREPARE_WITH_PARAMETERS);
    return Verdict::DROPPED;
  }
  return Verdict::COMPLETE;
}

}  // namespace vorn::console
