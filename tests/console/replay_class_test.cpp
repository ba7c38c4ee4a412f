// Statement classification for the ReplayList: each text is split into its statements and every
// statement gets the kind (and savepoint) that the replay and reconnection rules act on.
#include "console/replay_class.h"

#include <gtest/gtest.h>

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

// The rows fix the order as far as they go: opaque beats ending the transaction, and both rollback
// and ending it beat a change of data. A savepoint has no rank of its own: with "select 1" before
// it the whole text counts as changing data. A text without statements is read-only.
TEST(ReplayClass, TheWholeTextTakesItsStrongestKind) {
  struct Case {
    const char* text;
    K kind;
  } cases[] = {
      {"select 1; select 2", K::READ_ONLY},
      {"select 1; savepoint a", K::CHANGES_DATA},
      {"insert into t values(1); rollback", K::ROLLBACK},
      {"insert into t values(1); commit", K::ENDS_TRANSACTION},
      {"commit; call p()", K::OPAQUE},
      {"-- nothing", K::READ_ONLY},
  };
  for (const Case& c : cases) EXPECT_EQ(kind_of_text(c.text), c.kind) << c.text;
}

}  // namespace
}  // namespace vorn::console
