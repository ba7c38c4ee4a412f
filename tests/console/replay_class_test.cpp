// Statement classification for the ReplayList: each text is split into its statements and every
// statement gets the kind (and savepoint) that the replay and reconnection rules act on.
#include "console/replay_class.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vorn::console {
namespace {

using K = StatementKind;

// One letter per statement: r read-only, c changes data, s savepoint, e ends the transaction,
// b rollback, o opaque.
std::string kinds(std::string_view text) {
  std::string out;
  for (const ClassifiedStatement& s : classify_statements(text)) {
    // There is no default, so a kind without a case here adds no letter and the string comes out
    // shorter than the number of statements. A new kind needs its own letter.
    switch (s.kind) {
      case K::READ_ONLY: out += 'r'; break;
      case K::CHANGES_DATA: out += 'c'; break;
      case K::SAVEPOINT: out += 's'; break;
      case K::ENDS_TRANSACTION: out += 'e'; break;
      case K::ROLLBACK: out += 'b'; break;
      case K::OPAQUE: out += 'o'; break;
    }
  }
  return out;
}

// Text that is not recognised counts as changing data, never as read-only: "1 + 1" and "with
// broken" both give c. WITH takes its kind from the statement behind the named queries, so the
// same prefix can give r or c. DDL counts as ending the transaction. A lone "end" does so too,
// while a whole BEGIN or DECLARE block is opaque even with a commit inside it.
TEST(ReplayClass, EachStatementOfTheText) {
  struct Case {
    const char* text;
    const char* kinds;
  } cases[] = {
      {"select * from t;", "r"},
      {"SELECT a INTO x FROM t", "c"},
      {"select 'into' from t where (select 1 into y) is null", "r"},  // quoted, or not at the top
      {"values (1), (2)", "r"},
      {"show max_idle_time", "r"},
      {"explain select 1", "r"},
      {"explain analyze delete from t", "c"},
      {"(select 1)", "r"},
      {"insert into t values(1)", "c"},
      {"replace into t values(1, 'a')", "c"},
      {"MERGE INTO t USING s ON (1=1)", "c"},
      {"update t set b = 'x'", "c"},
      {"grant select on t to u", "c"},
      {"/* note */ insert into t values(1)", "c"},
      {"  \n\tINSERT into t values(1);", "c"},
      {"-- why\n  -- and why\ndelete from t", "c"},
      {"/* select */ delete from t", "c"},
      {"with x as (select 2) insert into t select * from x", "c"},
      {"with recursive c(n) as (select 1 union all select n + 1 from c where n < 3) select n from c", "r"},
      {"WITH a AS MATERIALIZED (select 1), b AS NOT MATERIALIZED (select ')') delete from t", "c"},
      {"with broken", "c"},
      {"commit", "e"},
      {"COMMIT WORK;", "e"},
      {"end", "e"},
      {"end transaction", "e"},
      {"create table u(a int)", "e"},
      {"alter table t add c int", "e"},
      {"drop table t", "e"},
      {"truncate table t", "e"},
      {"rollback", "b"},
      {"ROLLBACK WORK", "b"},
      {"rollback transaction", "b"},
      {"rollback to s1", "s"},
      {"rollback transaction to savepoint s1", "s"},
      {"savepoint s1", "s"},
      {"release savepoint s1", "s"},
      {"call p()", "o"},
      {"exec p", "o"},
      {"EXECUTE p", "o"},
      {"begin insert into t values(1); commit; end;", "o"},
      {"declare x int; begin delete from t; end;", "o"},
      {"create or replace procedure p as begin delete from u; end;", "e"},
      {"create trigger tr after insert on t begin delete from u; end;", "e"},
      {"insert into t values(1); create procedure p as begin delete from u; end; insert into t values(2)",
       "co"},
      {"insert into t values(1); commit; insert into t values(';')", "cec"},
      {"insert into t values('a;b'); select \"x;y\" from t -- ; drop\n", "cr"},
      {"insert into t values(1) /* ; */ ;;  ; select 1", "cr"},
      {"", ""},
      {" ; /* only a comment */ ;", ""},
      {"1 + 1", "c"},
  };
  // The number of letters checks the splitting as well. A ";" in quotes or comments does not
  // split, and empty pieces add no letter. A procedure body cannot be split at its ";", so in
  // "insert ...; create procedure ... end; insert ..." everything from CREATE on is one statement
  // and the result is "co".
  for (const Case& c : cases) EXPECT_EQ(kinds(c.text), c.kinds) << c.text;
}

// Unquoted names are folded to lower case, so "S1" and "s1" mean the same savepoint; a quoted name
// keeps its case and loses its quotes. The optional words WORK and SAVEPOINT do not end up in the
// name.
TEST(ReplayClass, SavepointNamesAndOperations) {
  struct Case {
    const char* text;
    SavepointOp op;
    const char* name;
  } cases[] = {
      {"savepoint S1", SavepointOp::SET, "s1"},
      {"SAVEPOINT \"Mixed\"", SavepointOp::SET, "Mixed"},
      {"release s1", SavepointOp::RELEASE, "s1"},
      {"release savepoint s1", SavepointOp::RELEASE, "s1"},
      {"rollback to s1", SavepointOp::ROLLBACK_TO, "s1"},
      {"rollback work to savepoint S1;", SavepointOp::ROLLBACK_TO, "s1"},
  };
  for (const Case& c : cases) {
    std::vector<ClassifiedStatement> v = classify_statements(c.text);
    // ASSERT, because v[0] below would be read out of range if no statement had been found.
    ASSERT_EQ(v.size(), 1u) << c.text;
    EXPECT_EQ(v[0].op, c.op) << c.text;
    EXPECT_EQ(v[0].savepoint, c.name) << c.text;
  }
}

TEST(ReplayClass, StatementTextsPointIntoTheText) {
  std::vector<ClassifiedStatement> v = classify_statements("  insert into t values(1) ; -- x\n select 2;");
  ASSERT_EQ(v.size(), 2u);
  // Blanks before the statement are cut but the one before ";" stays, and the ";" itself is left
  // out.
  EXPECT_EQ(v[0].text, "insert into t values(1) ");
  // The comment between the two statements belongs to neither text.
  EXPECT_EQ(v[1].text, "select 2");
}

TEST(ReplayClass, TheWholeTextTakesItsStrongestKind) {
  struct Case {
    const char* text;
    K kind;
  } cases[] = {
      {"select 1", K::READ_ONLY},
      // Several statements are never asked again on their own, however harmless each looks.
      {"select 1; select 2", K::CHANGES_DATA},
      {"select 1; savepoint a", K::CHANGES_DATA},
      {"insert into t values(1); rollback", K::ROLLBACK},
      {"insert into t values(1); commit", K::ENDS_TRANSACTION},
      {"commit; call p()", K::OPAQUE},
      {"-- nothing", K::READ_ONLY},
  };
  for (const Case& c : cases) EXPECT_EQ(kind_of_text(c.text), c.kind) << c.text;
}

// Each quoting form the server may use hides what it holds: the ";" and the quotes inside end
// nothing, and the statement after it is read for what it is.
TEST(ReplayClass, EveryQuotingFormHidesItsText) {
  struct Case {
    const char* text;
    const char* kinds;
  } cases[] = {
      {"select [a'b] from w; insert into t(v) values('q')", "rc"},
      {"select `a'b` from w; insert into t(v) values('q')", "rc"},
      {"select \"a'b\" from w; insert into t(v) values('q')", "rc"},
      {"select [c;d] from w; delete from t", "rc"},
      {"select `c;d` from w; delete from t", "rc"},
      {"select `e``f;` from w; delete from t", "rc"},  // a doubled back quote stays inside
      {"select [g]]; delete from t", "rc"},            // a bracketed name ends at its first "]"
      {"select 1 -- it's [ ` \" ;\n; delete from t", "rc"},
      {"select 1 /* it's ; ] */; delete from t", "rc"},
      {"select '--'; delete from t", "rc"},
      {"select '/*'; delete from t; select '*/'", "rcr"},
      {"with [x;y] as (select 1) select * from [x;y]", "r"},
      {"with `x` as (select 1) insert into t select * from `x`", "c"},
      {"explain select 1", "r"},
      {"explain query plan select 1", "r"},
      {"explain insert into t values(1)", "c"},  // SQLite counts it as writing too
      {"explain query plan delete from t", "c"},
  };
  for (const Case& c : cases) EXPECT_EQ(kinds(c.text), c.kinds) << c.text;
}

// A text whose reading would depend on the server, or that does not close what it opens, is one
// statement that changes data, whatever its first word (unless that word says more).
TEST(ReplayClass, ATextReadWithoutCertaintyChangesData) {
  struct Case {
    const char* text;
    const char* kinds;
  } cases[] = {
      {"select 'a; insert into t values(1)", "c"},                  // unclosed quote
      {"select [a; insert into t values(1)", "c"},                  // unclosed bracket
      {"select `a; insert into t values(1)", "c"},                  // unclosed back quote
      {"select \"a; insert into t values(1)", "c"},                 // unclosed double quote
      {"select 1 /* insert into t values(1)", "c"},                 // unclosed comment
      {"select 1 /* a /* b */ ; insert into t values(1) */", "c"},  // nested for some servers
      {"select 'a\\'; insert into t values(1); select '", "c"},     // an escape for some servers
      {"select (1; insert into t values(1)", "c"},                  // a parenthesis left open
      {"select 1); insert into t values(1)", "c"},
      {"commit 'x", "e"},  // the first words still say more
      {"call p('x", "o"},
      {"/* nothing but an open comment", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(kinds(c.text), c.kinds) << c.text;
}

// --- against SQLite's own verdict ---------------------------------------------------------------

// A seeded generator of statement texts over every quoting form: names in each form (holding the
// other forms' quotes, ";" and comment marks), literals holding the same, comments and line
// breaks between the words, one to four statements per text, reading and writing ones mixed.
class TextMaker {
 public:
  explicit TextMaker(uint32_t seed) : rng_(seed) {}

  std::string text() {
    std::string out = maybe_trivia();
    const int n = 1 + pick(4);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += trivia_around(";");
      out += pick(3) == 0 ? writing() : reading();
    }
    if (pick(2) == 0) out += trivia_around(";");
    return out + maybe_trivia();
  }

 private:
  uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  template <size_t N>
  const char* one_of(const char* const (&v)[N]) {
    return v[pick(N)];
  }

  std::string column() {
    static const char* const COLUMNS[] = {"\"a'b\"", "[a'b]",  "`a'b`",      "[c;d]",    "\"c;d\"", "`c;d`",
                                          "`e\"f`",  "[e\"f]", "\"e\"\"f\"", "\"g]h\"",  "`g]h`",   "[i`j]",
                                          "\"i`j\"", "`i``j`", "[k--l]",     "\"m/*n\"", "v"};
    return one_of(COLUMNS);
  }
  std::string literal() {
    static const char* const LITERALS[] = {"'x'",  "'it''s'",   "'a;b'", "'--'",  "'/*'", "'*/'",
                                           "'[q'", "']'",       "'\"'",  "'`'",   "7",    "x'41'",
                                           "NULL", "'a'||'b;'", "'\n;'", "'--\n'"};
    return one_of(LITERALS);
  }
  std::string trivia() {
    static const char* const TRIVIA[] = {
        " ", "\n", "\t", " -- note ' \" ` [ ; /*\n", " /* ' ; -- ` [ ] \" */ ", "\n/* ; */\n", " --;\n"};
    return one_of(TRIVIA);
  }
  std::string maybe_trivia() { return pick(3) == 0 ? trivia() : std::string(); }
  std::string trivia_around(const char* s) { return maybe_trivia() + s + (pick(2) ? trivia() : " "); }
  // Blanks or trivia between two words (at least one blank).
  std::string gap() { return pick(4) == 0 ? trivia() : " "; }

  std::string reading() {
    const std::string c = column(), l = literal(), g = gap();
    switch (pick(12)) {
      case 0: return "select" + g + c + g + "from w";
      case 1: return "select" + g + l;
      case 2: return "select " + c + ", " + l + " from w where " + c + g + "=" + g + l;
      case 3: return "values(" + l + ")";
      case 4: return "with x(a) as (select " + l + ")" + g + "select a from x";
      case 5: return "with x as (select " + c + " from w)" + g + "select * from x";
      case 6: return "explain" + g + "select " + c + " from w";
      case 7: return "explain query plan select " + l;
      case 8: return "select (select " + c + " from w limit 1)";
      case 9: return "select count(*) from w where " + c + " in (" + l + ", " + literal() + ")";
      case 10: return "select " + c + " as [alias;" + l.substr(0, 1) + "] from w";
      default: return g + "select" + g + "*" + g + "from" + g + "w";
    }
  }
  std::string writing() {
    const std::string c = column(), l = literal(), g = gap();
    switch (pick(13)) {
      case 0: return "insert into t(v) values(" + l + ")";
      case 1: return "insert into t select " + c + " from w";
      case 2: return "update t set v =" + g + l + " where v = " + literal();
      case 3: return "delete from t where v = " + l;
      case 4: return "replace into t(v) values(" + l + ")";
      case 5: return "with x as (select " + l + ")" + g + "insert into t select * from x";
      case 6: return "insert into w(" + c + ") values(" + l + ")";
      case 7: return "update w set " + c + " = " + l;
      case 8: return "explain insert into t(v) values(" + l + ")";
      case 9: return "create table if not exists n" + std::to_string(pick(9)) + "(" + c + ")";
      case 10: return "drop table if exists n" + std::to_string(pick(9));
      case 11: return "insert into t(v) select " + l + " union all select " + literal();
      default:
        return "create trigger if not exists tr after insert on t begin delete from t where v =" + g + l +
               "; end";
    }
  }

  std::mt19937 rng_;
};

// SQLite's verdict on every statement of a text: false when the text does not prepare (then it
// has no verdict), else `writes` tells whether any statement writes and `count` how many there are.
struct SqliteVerdict {
  bool prepared = false;
  bool writes = false;
  int count = 0;
};

SqliteVerdict sqlite_verdict(sqlite3* db, std::string_view text) {
  SqliteVerdict v;
  const std::string copy(text);
  const char* tail = copy.c_str();
  while (*tail != '\0') {
    sqlite3_stmt* st = nullptr;
    const char* next = nullptr;
    if (sqlite3_prepare_v2(db, tail, -1, &st, &next) != SQLITE_OK) return v;
    if (st != nullptr) {
      ++v.count;
      if (!sqlite3_stmt_readonly(st)) v.writes = true;
      sqlite3_finalize(st);
    }
    if (next == tail) break;
    tail = next;
  }
  v.prepared = true;
  return v;
}

// None of at least 10,000 texts is taken as read-only where SQLite says that it writes: neither
// the whole text (a lost answer is asked again only then) nor any one statement (a statement
// left out of the ReplayList). Read-only statements are still recognised as such, or every
// rerun after a lost answer would be refused.
TEST(ReplayClass, NoTextTakenAsReadOnlyWhereSqliteSaysItWrites) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "create table t(v text);"
                         "create table w(\"a'b\" text, [c;d] text, `e\"f` text, \"g]h\" text, [i`j] text,"
                         " [k--l] text, \"m/*n\" text, v text);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  TextMaker maker(20250125);
  int compared = 0, single_reads = 0, single_reads_recognised = 0;
  for (int i = 0; i < 12000; ++i) {
    const std::string text = maker.text();
    const SqliteVerdict whole = sqlite_verdict(db, text);
    ASSERT_TRUE(whole.prepared) << "the generator made a text SQLite refuses: " << text;
    ++compared;
    const StatementKind kind = kind_of_text(text);
    if (kind == K::READ_ONLY) { EXPECT_FALSE(whole.writes) << text; }
    if (whole.count == 1 && !whole.writes) {
      ++single_reads;
      if (kind == K::READ_ONLY) ++single_reads_recognised;
    }
    for (const ClassifiedStatement& s : classify_statements(text)) {
      if (s.kind != K::READ_ONLY) continue;
      const SqliteVerdict part = sqlite_verdict(db, s.text);
      EXPECT_TRUE(part.prepared && part.count >= 1 && !part.writes)
          << "read-only piece [" << s.text << "] of: " << text;
    }
  }
  sqlite3_close(db);
  EXPECT_GE(compared, 10000);
  EXPECT_GT(single_reads, 1000);
  EXPECT_EQ(single_reads_recognised, single_reads)
      << "a statement SQLite only reads was not taken as read-only";
}

}  // namespace
}  // namespace vorn::console
