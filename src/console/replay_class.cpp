// Statement classification for the ReplayList and the reconnection rules (see replay_class.h).
//
// Sections: scanning (comments, quotes, words, parentheses) | one statement's kind | the split.
#include "console/replay_class.h"

#include "console/text.h"

namespace vorn::console {
namespace {

// --- scanning -------------------------------------------------------------------------------

constexpr size_t NONE = std::string_view::npos;

bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word_char(char c) { return is_word_start(c) || (c >= '0' && c <= '9') || c == '$'; }

// The character that closes the quoting form opening with c ('...', "...", `...`, [...]), or 0
// when none opens with c.
char closing_quote(char c) {
  switch (c) {
    case '\'':
    case '"':
    case '`': return c;
    case '[': return ']';
    default: return 0;
  }
}

// The position after the quoted text or name that opens at p: a doubled closing quote stays
// inside, except in a bracketed name, which ends at its first "]". NONE when it never closes.
size_t quoted_end(std::string_view t, size_t p) {
  const char open = t[p];
  const char close = closing_quote(open);
  for (size_t i = p + 1; i < t.size(); ++i) {
    if (t[i] != close) continue;
    if (open != '[' && i + 1 < t.size() && t[i + 1] == close) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return NONE;
}

// The position after the comment that starts at p, or p when none starts there; NONE for a block
// comment that never closes. A line comment may end with the text.
size_t comment_end(std::string_view t, size_t p) {
  if (t.compare(p, 2, "--") == 0) {
    size_t nl = t.find('\n', p);
    return nl == NONE ? t.size() : nl + 1;
  }
  if (t.compare(p, 2, "/*") == 0) {
    size_t e = t.find("*/", p + 2);
    return e == NONE ? NONE : e + 2;
  }
  return p;
}

// The tolerant forms for a text already found readable (read_with_certainty), where only the
// text's end can stand in for a closing that never comes.
size_t skip_quoted(std::string_view t, size_t p) {
  const size_t e = quoted_end(t, p);
  return e == NONE ? t.size() : e;
}
size_t skip_comment(std::string_view t, size_t p) {
  const size_t e = comment_end(t, p);
  return e == NONE ? t.size() : e;
}

// Skips white space and comments.
size_t skip_trivia(std::string_view t, size_t p) {
  for (;;) {
    while (p < t.size() && is_space(static_cast<unsigned char>(t[p]))) ++p;
    size_t q = p < t.size() ? skip_comment(t, p) : p;
    if (q == p) return p;
    p = q;
  }
}

// One step over whatever starts at p that may hide a ";", a parenthesis or a word: a quoted
// text or name, or a comment. Returns p when none starts there.
size_t skip_hidden(std::string_view t, size_t p) {
  if (closing_quote(t[p]) != 0) return skip_quoted(t, p);
  return skip_comment(t, p);
}

// A quote character right after a backslash inside '...' or "...": a server that takes the
// backslash as an escape reads the text's end elsewhere.
bool has_escaped_quote(std::string_view t, size_t open, size_t end) {
  const char q = t[open];
  if (q != '\'' && q != '"') return false;
  for (size_t i = open + 2; i < end; ++i)
    if (t[i] == q && t[i - 1] == '\\') return true;
  return false;
}

// True when every quote, bracket, block comment and parenthesis the text opens is closed, no
// block comment holds a "/*" and no quoted text a quote after a backslash: every server then
// reads the statements' ends and first words where this file does.
bool read_with_certainty(std::string_view t) {
  int depth = 0;
  for (size_t i = 0; i < t.size();) {
    if (closing_quote(t[i]) != 0) {
      const size_t e = quoted_end(t, i);
      if (e == NONE || has_escaped_quote(t, i, e)) return false;
      i = e;
      continue;
    }
    const size_t c = comment_end(t, i);
    if (c == NONE) return false;
    if (c != i) {
      if (t[i] == '/' && t.substr(i + 2, c - i - 4).find("/*") != NONE) return false;
      i = c;
      continue;
    }
    if (t[i] == '(') ++depth;
    if (t[i] == ')' && --depth < 0) return false;
    ++i;
  }
  return depth == 0;
}

// The word at p (after trivia), lower-cased, and the position after it; empty when none.
std::string read_word(std::string_view t, size_t& p) {
  p = skip_trivia(t, p);
  std::string w;
  if (p >= t.size() || !is_word_start(t[p])) return w;
  while (p < t.size() && is_word_char(t[p])) w.push_back(lower_ascii(t[p++]));
  return w;
}

// A name: a word (lower-cased) or a quoted identifier (as written).
std::string read_name(std::string_view t, size_t& p) {
  p = skip_trivia(t, p);
  if (p < t.size() && (t[p] == '"' || t[p] == '`' || t[p] == '[')) {
    size_t e = skip_quoted(t, p);
    std::string n(t.substr(p + 1, e > p + 1 ? e - p - 2 : 0));
    p = e;
    return n;
  }
  return read_word(t, p);
}

// The position after the parenthesised group that opens at p; NONE when it never closes.
size_t skip_parens(std::string_view t, size_t p) {
  int depth = 0;
  for (size_t i = p; i < t.size();) {
    size_t h = skip_hidden(t, i);
    if (h != i) {
      i = h;
      continue;
    }
    if (t[i] == '(') ++depth;
    if (t[i] == ')' && --depth == 0) return i + 1;
    ++i;
  }
  return NONE;
}

// True when `word` stands as a word outside quotes, comments and parentheses.
bool has_top_level_word(std::string_view t, std::string_view word) {
  int depth = 0;
  for (size_t i = 0; i < t.size();) {
    size_t h = skip_hidden(t, i);
    if (h != i) {
      i = h;
      continue;
    }
    if (t[i] == '(') ++depth;
    if (t[i] == ')') --depth;
    if (is_word_start(t[i]) && (i == 0 || !is_word_char(t[i - 1]))) {
      size_t b = i;
      while (i < t.size() && is_word_char(t[i])) ++i;
      if (depth == 0 && iequals(t.substr(b, i - b), word)) return true;
      continue;
    }
    ++i;
  }
  return false;
}

// --- one statement's kind -------------------------------------------------------------------

ClassifiedStatement classify_from(std::string_view t, size_t p);

// After WITH: the position of the main verb past the common table expressions, or NONE when
// they do not read as such.
size_t main_verb_after_with(std::string_view t, size_t p) {
  size_t q = p;
  if (read_word(t, q) == "recursive") p = q;
  for (;;) {
    if (read_name(t, p).empty()) return NONE;
    p = skip_trivia(t, p);
    if (p < t.size() && t[p] == '(') {  // the column list
      if ((p = skip_parens(t, p)) == NONE) return NONE;
    }
    if (read_word(t, p) != "as") return NONE;
    q = p;
    std::string w = read_word(t, q);
    if (w == "not") w = read_word(t, q);
    if (w == "materialized") p = q;
    p = skip_trivia(t, p);
    if (p >= t.size() || t[p] != '(' || (p = skip_parens(t, p)) == NONE) return NONE;
    p = skip_trivia(t, p);
    if (p < t.size() && t[p] == ',') {
      ++p;
      continue;
    }
    return p;
  }
}

ClassifiedStatement savepoint_statement(std::string_view t, size_t p, SavepointOp op) {
  ClassifiedStatement s;
  s.kind = StatementKind::SAVEPOINT;
  s.op = op;
  size_t q = p;
  if (op != SavepointOp::SET && read_word(t, q) == "savepoint") p = q;
  s.savepoint = read_name(t, p);
  return s;
}

ClassifiedStatement of_kind(StatementKind k) {
  ClassifiedStatement s;
  s.kind = k;
  return s;
}

// The statement whose first word is at or after p (trivia and opening parentheses skipped).
ClassifiedStatement classify_from(std::string_view t, size_t p) {
  p = skip_trivia(t, p);
  while (p < t.size() && t[p] == '(') p = skip_trivia(t, p + 1);
  const std::string w = read_word(t, p);
  if (w == "select")
    return of_kind(has_top_level_word(t.substr(p), "into") ? StatementKind::CHANGES_DATA
                                                           : StatementKind::READ_ONLY);
  if (w == "values" || w == "show") return of_kind(StatementKind::READ_ONLY);
  if (w == "explain") {
    // ANALYZE runs the statement; otherwise what is explained decides, as for SQLite, which
    // counts explaining a write as one.
    size_t q = p;
    const std::string next = read_word(t, q);
    if (next == "analyze") return of_kind(StatementKind::CHANGES_DATA);
    if (next == "query" && read_word(t, q) == "plan") p = q;
    return of_kind(classify_from(t, p).kind == StatementKind::READ_ONLY ? StatementKind::READ_ONLY
                                                                        : StatementKind::CHANGES_DATA);
  }
  if (w == "with") {
    size_t v = main_verb_after_with(t, p);
    return v == NONE ? of_kind(StatementKind::CHANGES_DATA) : classify_from(t, v);
  }
  if (w == "commit" || w == "end" || w == "create" || w == "alter" || w == "drop" || w == "truncate")
    return of_kind(StatementKind::ENDS_TRANSACTION);
  if (w == "rollback") {
    size_t q = p;
    std::string next = read_word(t, q);
    if (next == "work" || next == "transaction") {
      p = q;
      next = read_word(t, q);
    }
    if (next == "to") return savepoint_statement(t, q, SavepointOp::ROLLBACK_TO);
    return of_kind(StatementKind::ROLLBACK);
  }
  if (w == "savepoint") return savepoint_statement(t, p, SavepointOp::SET);
  if (w == "release") return savepoint_statement(t, p, SavepointOp::RELEASE);
  if (w == "begin" || w == "declare" || w == "call" || w == "exec" || w == "execute")
    return of_kind(StatementKind::OPAQUE);
  return of_kind(StatementKind::CHANGES_DATA);
}

// --- the split ------------------------------------------------------------------------------

bool is_block_type(const std::string& w) {
  return w == "procedure" || w == "package" || w == "proc" || w == "type" || w == "function" ||
         w == "trigger";
}

// True when the statement at p is a block: BEGIN, DECLARE, or a CREATE [OR REPLACE [FORCE]] of
// a block object type.
bool starts_block(std::string_view t, size_t p) {
  std::string w = read_word(t, p);
  if (w == "begin" || w == "declare") return true;
  if (w != "create") return false;
  w = read_word(t, p);
  if (w == "or") {
    if (read_word(t, p) != "replace") return false;
    w = read_word(t, p);
    if (w == "force") return true;
  }
  return is_block_type(w);
}

// The end of the statement that starts at p: its ";" outside quotes and comments, or the end.
size_t statement_end(std::string_view t, size_t p) {
  for (size_t i = p; i < t.size();) {
    size_t h = skip_hidden(t, i);
    if (h != i) {
      i = h;
      continue;
    }
    if (t[i] == ';') return i;
    ++i;
  }
  return t.size();
}

}  // namespace

namespace {

int rank(StatementKind k) {
  switch (k) {
    case StatementKind::READ_ONLY: return 0;
    case StatementKind::CHANGES_DATA:
    case StatementKind::SAVEPOINT: return 1;
    case StatementKind::ROLLBACK: return 2;
    case StatementKind::ENDS_TRANSACTION: return 3;
    case StatementKind::OPAQUE: return 4;
  }
  return 4;
}

// A text not read with certainty: one statement from its first word to its end, which changes
// data unless its first words say something stronger.
ClassifiedStatement uncertain_statement(std::string_view text, size_t p) {
  ClassifiedStatement s = classify_from(text, p);
  if (rank(s.kind) <= rank(StatementKind::CHANGES_DATA)) s.kind = StatementKind::CHANGES_DATA;
  s.op = SavepointOp::NONE;
  s.savepoint.clear();
  s.text = text.substr(p);
  return s;
}

}  // namespace

std::vector<ClassifiedStatement> classify_statements(std::string_view text) {
  std::vector<ClassifiedStatement> out;
  size_t p = 0;
  if (!read_with_certainty(text)) {
    if ((p = skip_trivia(text, 0)) < text.size()) out.push_back(uncertain_statement(text, p));
    return out;
  }
  while ((p = skip_trivia(text, p)) < text.size()) {
    if (text[p] == ';') {
      ++p;
      continue;
    }
    if (starts_block(text, p)) {
      // Its inner ";" belong to it, and what follows its unseen end may be anything: a block
      // typed alone ends the transaction (CREATE) or hides what it does (BEGIN, DECLARE); one
      // among other statements hides everything after it.
      ClassifiedStatement s = classify_from(text, p);
      if (!out.empty()) s.kind = StatementKind::OPAQUE;
      s.text = text.substr(p);
      out.push_back(std::move(s));
      break;
    }
    const size_t e = statement_end(text, p);
    ClassifiedStatement s = classify_from(text.substr(0, e), p);
    s.text = text.substr(p, e - p);
    out.push_back(std::move(s));
    p = e;
  }
  return out;
}

StatementKind kind_of_text(std::string_view text) {
  const std::vector<ClassifiedStatement> stmts = classify_statements(text);
  StatementKind worst = StatementKind::READ_ONLY;
  for (const ClassifiedStatement& s : stmts) {
    StatementKind k = s.kind == StatementKind::SAVEPOINT ? StatementKind::CHANGES_DATA : s.kind;
    if (rank(k) > rank(worst)) worst = k;
  }
  // Several statements in one text are never asked again after a lost answer, even when each
  // reads: one end misplaced by a dialect would make a writing statement look like a reading one.
  if (stmts.size() > 1 && worst == StatementKind::READ_ONLY) worst = StatementKind::CHANGES_DATA;
  return worst;
}

}  // namespace vorn::console
