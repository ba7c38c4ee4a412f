// vornd end to end through the client library: logins, typed row sets per family, counts,
// errors, transactions, the cursor statements, USE, session authorization, the debug pipe, the
// idle limit, the notices and returns, LOB parameters, and every fault injection.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "../support/vornd_client.h"
#include "../support/vornd_fixture.h"
#include "client/connection.h"
#include "client/execute.h"
#include "client/internal.h"  // the callback and the receive buffer of a connection
#include "client/wire.h"
#include "platform/output.h"
#include "result/calendar.h"
#include "result/result.h"

using namespace vorn;
using client::Connection;
using result::ResultRow;
using result::ResultSet;
using testsupport::Conn;
using testsupport::login;
using testsupport::ok;
using testsupport::Result;
using testsupport::run;
using testsupport::scalar;
using testsupport::Vornd;
using testsupport::VorndConfig;

namespace {

// Copies the field by its length rather than up to a zero byte, so binary values with embedded
// zeros compare whole. The result is an own string, independent of the row it came from.
std::string text_of(ResultRow* row, int i) {
  return std::string(row[i].data, static_cast<size_t>(row[i].length));
}

TEST(Logins, AcceptedAndRefused) {
  Vornd srv;
  ASSERT_TRUE(srv.running()) << srv.error();
  EXPECT_TRUE(login(srv));
  // The arguments after the server are the database, auto-commit (1 on, 0 off), the password and
  // the user. The three refusals that follow differ from a good login in the password, the
  // database and the user name in turn.
  EXPECT_FALSE(login(srv, "test", 1, "wrong"));
  EXPECT_FALSE(login(srv, "nosuch"));
  EXPECT_FALSE(login(srv, "test", 1, nullptr, "mallory"));
  EXPECT_TRUE(login(srv));  // the refusals changed nothing
  // Checked after both accepted and refused logins, so neither path may write the password to the
  // log.
  EXPECT_EQ(srv.log().find(srv.password()), std::string::npos);
}

TEST(Logins, PasswordWithQuotesAndBlanks) {
  VorndConfig cfg;
  cfg.password = "it's a pass'word";
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  EXPECT_TRUE(login(srv));
  // This is the password up to its second quote. It would be accepted if a quote in the login text
  // ended the password early.
  EXPECT_FALSE(login(srv, "test", 1, "it's a pass"));
}

TEST(SessionViews, IdleLimitDualAndCatalog) {
  VorndConfig cfg;
  // The two names differ in case on purpose: emp is all lower case and Dept is mixed. The catalog
  // queries below fold both sides with upper(), so each must be found whatever case it was created
  // in.
  cfg.databases = {{"test", "create table emp(id integer); create table Dept(id integer);"}};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn c = login(srv);
  ASSERT_TRUE(c);
  Result r = ok(c.get(), "show max_idle_time");
  ASSERT_TRUE(r);
  ASSERT_EQ(result::result_column_count(r.get()), 1);
  // Type 5 is the wire type of an INTEGER column, as the table of type families below shows, so
  // the value can be read with value_int32.
  EXPECT_EQ(result::result_column(r.get(), 0).type, 5);
  ResultRow* row = result::result_next(r.get());
  ASSERT_TRUE(row);
  EXPECT_EQ(result::value_int32(row, 0), 1800);  // the documented default

  r = ok(c.get(), "SELECT * FROM DUAL");
  ASSERT_TRUE(r);
  EXPECT_EQ(result::result_row_count(r.get()), 1);
  r = ok(c.get(), "select table_name from dba_tables");
  ASSERT_TRUE(r);
  // Exactly the two tables created above: the view must not list tables or views of vornd's own.
  EXPECT_EQ(result::result_row_count(r.get()), 2);
  EXPECT_EQ(
      scalar(c.get(),
             "select count(*) from sys_tables where db_id=current_db_id and upper(table_name)=upper('DEPT') "
             "and schema_id=current_schemaid"),
      1);
  // The same lookup with the schema found by name through sys_schemas instead of taken from
  // current_schemaid. Both ways must lead to the same schema.
  EXPECT_EQ(
      scalar(c.get(),
             "select count(*) from sys_tables where db_id=current_db_id and upper(table_name)=upper('emp') "
             "and schema_id=(select schema_id from sys_schemas where db_id=current_db_id and "
             "upper(schema_name)=upper('MAIN'))"),
      1);
  // A table that does not exist gives a count of 0, not an error.
  EXPECT_EQ(
      scalar(c.get(),
             "select count(*) from sys_tables where db_id=current_db_id and upper(table_name)=upper('none') "
             "and schema_id=current_schemaid"),
      0);
}

// One column per type family: its wire type, precision, NOT NULL flag and value as the client
// holds it after the wire's byte order was undone.
TEST(TypeFamilies, QueryPerFamilyWithExactValues) {
  VorndConfig cfg;
  cfg.databases = {{"test", ""}};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn c = login(srv);
  ASSERT_TRUE(c);
  // Dates are days from 1970-01-01, so 2000-03-01 is 10957 + 31 + 29 = 11017 and earlier dates are
  // negative. TIME is milliseconds since midnight: 13:14:15.016 is 47655 s and 16 ms, 47655016.
  // TIMESTAMP and DATETIME share type 13 and count milliseconds from 1970, so the last one before
  // it is -1.
  struct Case {
    const char* decl;
    const char* literal;
    // For NUMERIC(p,s) precision packs both numbers: (12 << 16) | 3 is 786435; a NUMERIC without
    // them has -1. For CHAR, VARCHAR and BINARY it is the declared length. Flag value 2 marks a
    // NOT NULL column.
    int32_t type, precision, flags;
    // Looks at the raw bytes or the decoded value, whichever the family needs. An empty TEXT and a
    // NULL DATE both arrive with length 0, so the length alone does not tell an empty string from
    // NULL.
    std::function<void(ResultRow*)> check;
  } cases[] = {
      {"BOOLEAN", "1", 2, 0, 0, [](ResultRow* r) { EXPECT_EQ(text_of(r, 0), "1"); }},
      {"TINYINT NOT NULL", "-7", 3, 0, 2,
       [](ResultRow* r) { EXPECT_EQ(static_cast<int8_t>(r[0].data[0]), -7); }},
      {"SMALLINT", "-300", 4, 0, 0, [](ResultRow* r) { EXPECT_EQ(result::value_int16(r, 0), -300); }},
      {"INTEGER", "123456", 5, 0, 0, [](ResultRow* r) { EXPECT_EQ(result::value_int32(r, 0), 123456); }},
      {"BIGINT", "-9000000000", 6, 0, 0,
       [](ResultRow* r) { EXPECT_EQ(result::value_int64(r, 0), -9000000000LL); }},
      {"NUMERIC(12,3)", "1234.5", 7, (12 << 16) | 3, 0,
       [](ResultRow* r) { EXPECT_EQ(text_of(r, 0), "1234.500"); }},
      {"NUMERIC", "'0.1'", 7, -1, 0, [](ResultRow* r) { EXPECT_EQ(text_of(r, 0), "0.1"); }},
      {"FLOAT", "0.25", 8, 0, 0, [](ResultRow* r) { EXPECT_EQ(result::value_float(r, 0), 0.25f); }},
      {"DOUBLE", "-1.5e300", 9, 0, 0, [](ResultRow* r) { EXPECT_EQ(result::value_double(r, 0), -1.5e300); }},
      {"DATE", "'2000-03-01'", 10, 0, 0, [](ResultRow* r) { EXPECT_EQ(result::value_int32(r, 0), 11017); }},
      {"DATE", "'0000-12-31'", 10, 0, 0, [](ResultRow* r) { EXPECT_EQ(result::value_int32(r, 0), -719163); }},
      {"TIME", "'13:14:15.016'", 11, 0, 0,
       [](ResultRow* r) { EXPECT_EQ(result::value_int32(r, 0), 47655016); }},
      {"TIMESTAMP", "'1969-12-31 23:59:59.999'", 13, 0, 0,
       [](ResultRow* r) { EXPECT_EQ(result::value_int64(r, 0), -1); }},
      {"DATETIME", "'2024-01-02 03:04:05.678'", 13, 0, 0,
       [](ResultRow* r) { EXPECT_EQ(result::value_int64(r, 0), 1704164645678LL); }},
      {"CHAR(20)", "'abc'", 30, 20, 0, [](ResultRow* r) { EXPECT_EQ(text_of(r, 0), "abc"); }},
      {"VARCHAR(40) NOT NULL", "'line1' || char(10) || 'line2'", 30, 40, 2,
       [](ResultRow* r) { EXPECT_EQ(text_of(r, 0), "line1\nline2"); }},
      {"CLOB", "'long text'", 32, 0, 0, [](ResultRow* r) { EXPECT_EQ(text_of(r, 0), "long text"); }},
      {"TEXT", "''", 32, 0, 0, [](ResultRow* r) { EXPECT_EQ(r[0].length, 0); }},
      {"BINARY(4)", "x'00010203'", 33, 4, 0,
       [](ResultRow* r) { EXPECT_EQ(text_of(r, 0), std::string("\0\1\2\3", 4)); }},
      {"BLOB", "x'ff00'", 34, 0, 0, [](ResultRow* r) { EXPECT_EQ(text_of(r, 0), std::string("\xff\0", 2)); }},
      {"GUID", "'0f8fad5b-d9cb-469f-a165-70867728950e'", 29, 0, 0,
       [](ResultRow* r) { EXPECT_EQ(text_of(r, 0), "0f8fad5b-d9cb-469f-a165-70867728950e"); }},
      {"DATE", "NULL", 10, 0, 0, [](ResultRow* r) { EXPECT_EQ(r[0].length, 0); }},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.decl) + " " + k.literal);
    // Each case gets its own table, f0, f1 and so on, because the declared type belongs to the
    // column: the SELECT must go through a real column for the declaration to reach the client.
    std::string t = "f" + std::to_string(n++);
    ok(c.get(), "create table " + t + "(v " + k.decl + ")");
    ok(c.get(), "insert into " + t + " values(" + k.literal + ")");
    Result r = ok(c.get(), "select v from " + t);
    ASSERT_TRUE(r);
    ASSERT_EQ(result::result_column_count(r.get()), 1);
    EXPECT_EQ(result::result_column(r.get(), 0).type, k.type);
    EXPECT_EQ(result::result_column(r.get(), 0).precision, k.precision);
    EXPECT_EQ(result::result_column(r.get(), 0).flags, k.flags);
    ResultRow* row = result::result_next(r.get());
    ASSERT_TRUE(row);
    k.check(row);
  }
  // Expressions take their type from the value.
  Result r = ok(c.get(), "select 1, 2.5, 'x', x'01', count(*) from dual");
  ASSERT_TRUE(r);
  // By the codes of the table above: whole numbers and count(*) come as BIGINT, 2.5 as DOUBLE, the
  // string as VARCHAR and x'01' as BLOB.
  int32_t want[] = {6, 9, 30, 34, 6};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(result::result_column(r.get(), i).type, want[i]) << i;
}

TEST(TypeFamilies, ValueThatDoesNotFitEndsTheRowsWithAnError) {
  VorndConfig cfg;
  // The tables take these values although they do not match the declared types, so the mismatch
  // only shows when vornd converts a row for the wire. The bad date is in row 3 of 4, with good
  // rows on both sides of it.
  cfg.databases = {{"test",
                    "create table t(id integer, d date); insert into t values(1,'2024-01-01'),"
                    "(2,'2024-01-02'),(3,'not a date'),(4,'2024-01-04'); create table big(v integer);"
                    "insert into big values(5000000000);"}};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn c = login(srv);
  ASSERT_TRUE(c);
  // run is used here instead of ok because the statement is meant to fail after it has already
  // sent rows.
  Result r = run(c.get(), "select id, d from t order by id");
  ASSERT_TRUE(r);
  // The client holds a result that is both partly filled and failed: rows 1 and 2 are there, and
  // row 4 is not, though its own date is good. A caller must therefore check result_ok and not
  // only the row count.
  EXPECT_EQ(result::result_row_count(r.get()), 2);  // the rows before the bad value stay
  EXPECT_EQ(result::result_ok(r.get()), 0);
  EXPECT_EQ(result::result_message_level(r.get()), result::MSG_ERROR);
  EXPECT_NE(std::string(result::result_message(r.get())).find("not a date"), std::string::npos)
      << result::result_message(r.get());
  // 5000000000 is above 2147483647, the largest 32-bit INTEGER. It must be reported, not cut to
  // its low 32 bits. The query also shows that the session outlived the error before it.
  r = run(c.get(), "select v from big");
  ASSERT_TRUE(r);
  EXPECT_EQ(result::result_ok(r.get()), 0);
  EXPECT_NE(std::string(result::result_message(r.get())).find("does not fit INTEGER"), std::string::npos)
      << result::result_message(r.get());
}

// A row set far larger than what vornd gathers before a second thread steps it: every row comes,
// in order and with its values; a cursor's fetch stops at its count across the chunks and the
// next fetch goes on from there; a bad value deep in the rows ends them with an error after
// exactly the rows before it, and the session goes on.
TEST(LargeRowSets, EveryRowInOrderCursorCountsAndALateBadValue) {
  // These two must stay equal to the 300000 and 250000 written out in the SQL below, which does
  // not use the constants.
  constexpr int ROWS = 300000, BAD = 250000;
  VorndConfig cfg;
  // Every column can be computed from i, so a lost, repeated or misplaced row shows at once. The
  // dates run through 30000 days and start again; the timestamps begin before 1970 and cross it
  // after row 63138, so negative values are covered too.
  cfg.databases = {{"test",
                    "create table t(id integer not null, d date, ts timestamp, s varchar(20));"
                    "with recursive n(i) as (select 1 union all select i+1 from n where i < 300000)"
                    " insert into t select i, date('1960-01-01', '+' || (i % 30000) || ' days'),"
                    " strftime('%Y-%m-%d %H:%M:%f', -500000000 + i * 7919.125, 'unixepoch'), 'r' || i from n;"
                    "create table bad(id integer not null, d date, ts timestamp, s varchar(20));"
                    "insert into bad select * from t;"
                    "update bad set d = '2023-02-29' where id = 250000;"}};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn c = login(srv);
  ASSERT_TRUE(c);
  // This is -3653, so the dates with an offset below 3653 days are negative on the wire.
  const int64_t day0 = result::days_from_civil(1960, 1, 1);
  // An ASSERT inside the lambda leaves only the lambda: the rest of that row's checks are skipped,
  // while the loop that called it goes on to the next row.
  auto check_row = [&](ResultRow* row, int i) {
    ASSERT_EQ(result::value_int32(row, 0), i);
    ASSERT_EQ(result::value_int32(row, 1), day0 + i % 30000) << i;
    // The step of 7919.125 s gives each timestamp a fraction that binary floating point holds
    // exactly, so the comparison needs no tolerance. Row 1 is -499992080.875 s, that is
    // -499992080875 ms.
    ASSERT_EQ(result::value_int64(row, 2), (-500000000 + i * 7919.125) * 1000) << i;
    ASSERT_EQ(text_of(row, 3), "r" + std::to_string(i));
  };

  Result r = ok(c.get(), "select * from t order by id");
  ASSERT_TRUE(r);
  ASSERT_EQ(result::result_row_count(r.get()), ROWS);
  int i = 0;
  while (ResultRow* row = result::result_next(r.get())) check_row(row, ++i);
  // check_row compares each row with the running number; this makes sure that the loop did not
  // simply stop early.
  EXPECT_EQ(i, ROWS);

  ok(c.get(), "declare big_cur cursor for select * from t order by id");
  ok(c.get(), "open big_cur");
  // Reset once, before the fetches and not between them, so each fetch must begin with the row
  // after the last one of the fetch before.
  i = 0;
  // The first four counts add up to 300000. The 99999 leaves a single row over, so one fetch ends
  // just short of the end and the next one lands exactly on it.
  for (int want : {100000, 100000, 99999, 1, 0}) {
    // The last round expects no rows but asks for 5, since FETCH 0 is refused as a usage error and
    // would not test the end of the cursor.
    r = ok(c.get(), "fetch " + std::to_string(want == 0 ? 5 : want) + " from big_cur");
    ASSERT_TRUE(r);
    ASSERT_EQ(result::result_row_count(r.get()), want);
    while (ResultRow* row = result::result_next(r.get())) check_row(row, ++i);
  }
  EXPECT_EQ(i, ROWS);
  ok(c.get(), "close big_cur");

  // 2023 is not a leap year, so 2023-02-29 has the form of a date without being one. Only a check
  // of the calendar itself finds it.
  r = run(c.get(), "select * from bad order by id");
  ASSERT_TRUE(r);
  EXPECT_EQ(result::result_ok(r.get()), 0);
  // Rows 1 to 249999 arrive. A smaller count would mean that rows converted before the bad one
  // were thrown away with it.
  EXPECT_EQ(result::result_row_count(r.get()), BAD - 1);
  // The message names the value and its column, which is what a user needs to find one bad row
  // among so many.
  EXPECT_NE(std::string(result::result_message(r.get())).find("'2023-02-29' of column d"), std::string::npos)
      << result::result_message(r.get());
  EXPECT_EQ(scalar(c.get(), "select count(*) from t"), ROWS);
}

TEST(Statements, CountsAndErrors) {
  VorndConfig cfg;
  cfg.databases = {{"test", "create table t(id integer primary key, v varchar(10) not null);"}};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn c = login(srv);
  ASSERT_TRUE(c);
  Result r = ok(c.get(), "insert into t(v) values('a'),('b'),('c')");
  ASSERT_TRUE(r);
  EXPECT_EQ(result::result_kind(r.get()), result::RESULT_INSERT);
  EXPECT_EQ(result::result_inserted_count(r.get()), 3);
  // The ids were left out of the INSERT, so the integer primary key numbers the rows 1, 2 and 3.
  // The last id is handed over as text.
  EXPECT_STREQ(result::result_last_insert_id(r.get()), "3");
  r = ok(c.get(), "update t set v = 'z' where id >= 2");
  EXPECT_EQ(result::result_kind(r.get()), result::RESULT_UPDATE);
  EXPECT_EQ(result::result_updated_count(r.get()), 2);
  r = ok(c.get(), "update t set v = 'q' where id = 99");
  // An UPDATE that matches no row is still reported as an UPDATE with count 0, not as an error or
  // as a statement without a count.
  EXPECT_EQ(result::result_kind(r.get()), result::RESULT_UPDATE);
  EXPECT_EQ(result::result_updated_count(r.get()), 0);
  r = ok(c.get(), "delete from t where id = 1");
  EXPECT_EQ(result::result_kind(r.get()), result::RESULT_DELETE);
  EXPECT_EQ(result::result_deleted_count(r.get()), 1);
  // Several statements in one text: the counts add up.
  r = ok(c.get(), "update t set v='1' where id=2; update t set v='2' where id>=2;");
  // The first UPDATE changes row 2 and the second rows 2 and 3, so 1 + 2 = 3. Row 1 was deleted
  // above.
  EXPECT_EQ(result::result_updated_count(r.get()), 3);
  // Statements that open with a common table expression report the change they made.
  r = ok(c.get(), "with k(id) as (select 4) insert into t select id, 'w' from k");
  EXPECT_EQ(result::result_kind(r.get()), result::RESULT_INSERT);
  EXPECT_EQ(result::result_inserted_count(r.get()), 1);
  EXPECT_STREQ(result::result_last_insert_id(r.get()), "4");
  r = ok(c.get(), "with k(id) as (select 3 union all select 4) update t set v = 'x' where id in k");
  EXPECT_EQ(result::result_kind(r.get()), result::RESULT_UPDATE);
  EXPECT_EQ(result::result_updated_count(r.get()), 2);
  r = ok(c.get(), "with k(id) as (select 4) delete from t where id in k");
  EXPECT_EQ(result::result_kind(r.get()), result::RESULT_DELETE);
  // Row 4 is gone again, which leaves rows 2 and 3. The count of 2 after the failing statements
  // rests on this.
  EXPECT_EQ(result::result_deleted_count(r.get()), 1);

  // A statement that must fail and a part of the message it must give. Matching only a part leaves
  // the rest of the wording free to change.
  struct Bad {
    const char* sql;
    const char* says;
  } bad[] = {
      {"selct 1", "syntax error"},
      {"select * from nosuch", "no such table"},
      {"insert into t(v) values(NULL)", "NOT NULL"},
      {"show tables", "unknown SHOW"},
      {"set nonsense on", "unknown session parameter"},
      {"fetch 10 from nocursor", "not declared"},
      {"use ../etc", "usage"},
      {"attach database '/tmp/vornd-attach-test.db' as x", "ATTACH and VACUUM INTO are not allowed"},
      {"vacuum into '/tmp/vornd-vacuum-test.db'", "VACUUM INTO"},
      {"VACUUM main INTO '/tmp/vornd-vacuum-test.db'", "VACUUM INTO"},
  };
  for (const auto& b : bad) {
    r = run(c.get(), b.sql);
    // Each of these failures must come back as a result with a message. A null result would mean
    // that the session was lost, and the statements after it could not run.
    ASSERT_TRUE(r) << b.sql;
    EXPECT_EQ(result::result_ok(r.get()), 0) << b.sql;
    EXPECT_EQ(result::result_message_level(r.get()), result::MSG_ERROR) << b.sql;
    // A missing message is turned into an empty string first, because building a std::string from
    // a null pointer is undefined.
    EXPECT_NE(
        std::string(result::result_message(r.get()) ? result::result_message(r.get()) : "").find(b.says),
        std::string::npos)
        << b.sql << ": " << result::result_message(r.get());
  }
  EXPECT_EQ(scalar(c.get(), "select count(*) from t"), 2);  // the errors changed nothing
}

TEST(Statements, StatementTimeoutInterruptsLongStatements) {
  VorndConfig cfg;
  cfg.args = {"--statement-timeout", "200"};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn c = login(srv);
  ASSERT_TRUE(c);
  // The recursion has no end condition, so the count would run without end: only the time-out can
  // bring this statement back.
  Result r =
      run(c.get(), "with recursive n(i) as (select 1 union all select i+1 from n) select count(*) from n");
  ASSERT_TRUE(r);
  EXPECT_EQ(result::result_ok(r.get()), 0);
  EXPECT_NE(std::string(result::result_message(r.get())).find("interrupt"), std::string::npos)
      << result::result_message(r.get());
  // The interrupt must end the statement and not the session, and must not carry over to the next
  // statement.
  ok(c.get(), "select 1 from dual");
}

TEST(Statements, WarningNoticeAndReturn) {
  Vornd srv;
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn c = login(srv);
  ASSERT_TRUE(c);
  Result r = ok(c.get(), "warning 'careful'");
  // A warning leaves the result successful; only the message level tells it from a plain success.
  EXPECT_EQ(result::result_message_level(r.get()), result::MSG_WARNING);
  EXPECT_STREQ(result::result_message(r.get()), "careful");

  // The client library hands the notice and the missing return value to its caller.
  std::string got;
  // Set only after the warning above, so got collects nothing but what the next three statements
  // cause. The prefix records the kind, and any unexpected kind shows up as "other: ".
  c->on_message = [&got](const client::ClientMessage& m) {
    got += m.kind == client::ClientMessageKind::SERVER_NOTICE          ? "notice: "
           : m.kind == client::ClientMessageKind::FUNCTION_RETURN_NONE ? "function return NONE"
                                                                       : "other: ";
    got.append(m.text);
    got += '\n';
  };
  ok(c.get(), "notice 'hello from the server'");
  ok(c.get(), "return none");
  ok(c.get(), "return 'quiet'");
  // Comparing the whole text checks the order as well, and that RETURN with a value calls the
  // callback not at all.
  EXPECT_EQ(got, "notice: hello from the server\nfunction return NONE\n");
}

TEST(Statements, LobParametersAreBound) {
  VorndConfig cfg;
  cfg.databases = {{"test", "create table t(b blob, c clob);"}};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn c = login(srv);
  ASSERT_TRUE(c);
  std::string blob(100000, '\0');
  // Multiplying by 7, an odd number, runs through all 256 byte values before repeating, so zeros,
  // quotes and bytes above 127 all occur in the blob.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7);
  // If this were pasted into the statement text, its quotes would end the literal. It must come
  // back unchanged, and the table must still be there for the SELECT.
  std::string clob = "text with 'quotes'; drop table t; --";
  client::ParamList* p = client::param_list_new("insert into t values(?, ?)");
  ASSERT_TRUE(
      client::param_list_set(p, 0, blob.data(), static_cast<int64_t>(blob.size()), client::PARAM_BINARY));
  ASSERT_TRUE(
      client::param_list_set(p, 1, clob.data(), static_cast<int64_t>(clob.size()), client::PARAM_TEXT));
  // The list belongs to the test and is freed once the call has returned, while the result is
  // owned by r.
  Result r(client::execute_params(c.get(), p));
  client::param_list_free(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(result::result_ok(r.get()), 1) << result::result_message(r.get());
  EXPECT_EQ(result::result_inserted_count(r.get()), 1);
  // typeof shows how each value was stored: the binary parameter must be kept as a blob and the
  // other as text, not both in one form.
  r = ok(c.get(), "select b, c, typeof(b), typeof(c) from t");
  ResultRow* row = result::result_next(r.get());
  ASSERT_TRUE(row);
  EXPECT_EQ(text_of(row, 0), blob);
  EXPECT_EQ(text_of(row, 1), clob);
  EXPECT_EQ(text_of(row, 2), "blob");
  EXPECT_EQ(text_of(row, 3), "text");

  p = client::param_list_new("insert into t values(?, ?)");
  // Only the first of the two places is filled. The statement must be refused with both numbers in
  // its message rather than run with a NULL for the missing one.
  client::param_list_set(p, 0, "x", 1, client::PARAM_BINARY);
  r.reset(client::execute_params(c.get(), p));
  client::param_list_free(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(result::result_ok(r.get()), 0);
  EXPECT_NE(std::string(result::result_message(r.get())).find("2 parameters but 1"), std::string::npos)
      << result::result_message(r.get());
}

TEST(Transactions, AutoCommitOffCommitRollbackAndLostSession) {
  VorndConfig cfg;
  cfg.databases = {{"test", "create table t(v integer);"}};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  // a works with auto-commit off and b with it on. b serves as the outside view: it sees a row
  // only once a has committed it.
  Conn a = login(srv, "test", 0);
  Conn b = login(srv);
  ASSERT_TRUE(a && b);
  ok(a.get(), "insert into t values(1)");
  EXPECT_EQ(scalar(b.get(), "select count(*) from t"), 0);  // not committed yet
  ok(a.get(), "commit");
  EXPECT_EQ(scalar(b.get(), "select count(*) from t"), 1);

  ok(a.get(), "insert into t values(2)");
  ok(a.get(), "rollback");
  EXPECT_EQ(scalar(b.get(), "select count(*) from t"), 1);
  // a must see its own rollback too: the row with 2 is gone for both sessions.
  EXPECT_EQ(scalar(a.get(), "select count(*) from t"), 1);

  // DDL ends the transaction: what came before it is committed.
  ok(a.get(), "insert into t values(3)");
  ok(a.get(), "create table u(x integer)");
  // The rows are now 1 and 3. Without the commit that the CREATE TABLE brings, b would still count
  // 1.
  EXPECT_EQ(scalar(b.get(), "select count(*) from t"), 2);

  // Switching auto-commit on commits the open transaction.
  ok(a.get(), "insert into t values(4)");
  ok(a.get(), "set auto_commit on");
  EXPECT_EQ(scalar(b.get(), "select count(*) from t"), 3);
  // Written with a blank here and with an underscore above: both spellings must be understood.
  ok(a.get(), "set auto commit off");
  ok(a.get(), "insert into t values(5)");
  EXPECT_EQ(scalar(b.get(), "select count(*) from t"), 3);

  // COMMIT or ROLLBACK with nothing open is a warning, not an error.
  ok(a.get(), "commit");
  // Three ways to end a transaction, with and without a semicolon and in either case. The commit
  // just before made sure that nothing is open.
  for (const char* end : {"commit", "rollback;", "END TRANSACTION"}) {
    Result w = ok(a.get(), end);
    EXPECT_EQ(result::result_message_level(w.get()), result::MSG_WARNING) << end;
  }
  // ROLLBACK TO a savepoint that does not exist is an error, unlike the plain ROLLBACK above,
  // which only warns.
  Result sp = run(a.get(), "rollback to nosuch");
  EXPECT_EQ(result::result_ok(sp.get()), 0);

  ok(a.get(), "insert into t values(6)");
  // A lost session rolls back.
  a.reset();
  Conn b2 = login(srv);
  // The rows are 1, 3, 4 and 5: 2 was rolled back by hand, and 6 went with its session.
  EXPECT_EQ(scalar(b2.get(), "select count(*) from t"), 4);
}

TEST(Transactions, SessionParametersAreAccepted) {
  Vornd srv;
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn c = login(srv);
  ASSERT_TRUE(c);
  for (const char* s :
       {"set client_encoding to 'UTF8'", "set transaction isolation  'read committed'",
        "set time zone '+08:00'", "set lock_timeout to 15", "set auto commit on", "SET AUTO_COMMIT OFF"})
    ok(c.get(), s);
  // The parameter is known, but its value is not a number. This shows that the values are checked
  // and not merely swallowed.
  Result r = run(c.get(), "set lock_timeout to abc");
  ASSERT_TRUE(r);
  EXPECT_EQ(result::result_ok(r.get()), 0);
}

// The export's statements: 12,345 rows in batches of 5000, then an empty fetch.
TEST(Cursors, FetchInBatchesOf5000) {
  VorndConfig cfg;
  cfg.databases = {{"test",
                    "create table t(id integer not null, s varchar(10));"
                    "with recursive n(i) as (select 1 union all select i+1 from n where i < 12345)"
                    " insert into t select i, 'r' || i from n;"}};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn c = login(srv);
  ASSERT_TRUE(c);
  ok(c.get(), "declare printf_cur1 cursor for select id, s from t order by id");
  ok(c.get(), "open printf_cur1");
  // 5000 + 5000 + 2345 = 12345. The second 0 shows that a cursor at its end can be asked again
  // without an error.
  int expect[] = {5000, 5000, 2345, 0, 0};
  int next_id = 1;
  for (int want : expect) {
    Result r = ok(c.get(), "fetch 5000 from printf_cur1;");
    ASSERT_TRUE(r);
    ASSERT_EQ(result::result_row_count(r.get()), want);
    // Checked for the empty fetches as well: they still describe both columns, so a caller can
    // tell an empty batch from a statement without a result.
    ASSERT_EQ(result::result_column_count(r.get()), 2);
    EXPECT_EQ(result::result_column(r.get(), 0).type, 5);
    EXPECT_EQ(result::result_column(r.get(), 0).flags, 2);
    while (ResultRow* row = result::result_next(r.get())) {
      ASSERT_EQ(result::value_int32(row, 0), next_id);
      ++next_id;
    }
  }
  // One past the last id, which proves that the batches joined up without a gap or a repeat.
  EXPECT_EQ(next_id, 12346);
  ok(c.get(), "close printf_cur1");
  Result r = run(c.get(), "fetch 5000 from printf_cur1");
  EXPECT_EQ(result::result_ok(r.get()), 0);

  // A faulty query is reported by DECLARE itself, not later by OPEN or FETCH, and a cursor takes
  // exactly one statement, which must be a query.
  struct Bad {
    const char* sql;
    const char* says;
  } bad[] = {{"declare c1 cursor for selec 1", "syntax error"},
             {"declare c1 cursor for delete from t", "one query"},
             {"declare c1 cursor for select 1; select 2", "one query"},
             {"open nocursor", "not declared"},
             {"fetch 0 from printf_cur1", "usage"}};
  for (const auto& b : bad) {
    r = run(c.get(), b.sql);
    ASSERT_TRUE(r);
    EXPECT_EQ(result::result_ok(r.get()), 0) << b.sql;
    EXPECT_NE(std::string(result::result_message(r.get())).find(b.says), std::string::npos)
        << b.sql << ": " << result::result_message(r.get());
  }
  ok(c.get(), "declare c2 cursor for select id from t");
  // Declared but not opened is a state of its own, with another message than for a name that was
  // not declared at all.
  r = run(c.get(), "fetch 10 from c2");
  EXPECT_NE(
      std::string(result::result_message(r.get()) ? result::result_message(r.get()) : "").find("not open"),
      std::string::npos);
}

TEST(UseAndAuthorization, SwitchDatabaseAndSessionUser) {
  // mkstemp replaces the X characters in this array, so path holds the real name only after the
  // call.
  char path[] = "/tmp/vornd-users-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The password goes in through standard input, and the line that vornd prints becomes the whole
  // users file. The exit status of a pipeline is that of its last command, so the check below is
  // about vornd and not about echo.
  std::string cmd =
      "echo 'bob-secret' | " + std::string(VORN_BIN_DIR) + "/vornd --hash-password bob > " + path;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  VorndConfig cfg;
  cfg.databases = {{"test", "create table only_in_test(x integer);"},
                   {"other", "create table only_in_other(y integer);"}};
  cfg.args = {"--users", path};
  Vornd srv(cfg);
  ::unlink(path);
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn c = login(srv);
  ASSERT_TRUE(c);
  // The file was already removed when this login runs, so vornd must have read the users at its
  // start.
  EXPECT_TRUE(login(srv, "test", 1, "bob-secret", "bob"));  // the users file works for logins too
  ok(c.get(), "USE other");
  ok(c.get(), "select * from only_in_other");
  Result r = run(c.get(), "use nosuch");
  EXPECT_EQ(result::result_ok(r.get()), 0);
  // A failed USE must leave the session in the database it had.
  ok(c.get(), "select * from only_in_other");  // still in other
  ok(c.get(), "use test");
  ok(c.get(), "select * from only_in_test");

  // The switch takes no password, only a name that vornd knows: bob is in the users file and
  // nobody is not.
  ok(c.get(), "Set session authorization 'bob';");
  r = run(c.get(), "Set session authorization 'nobody';");
  EXPECT_EQ(result::result_ok(r.get()), 0);
  EXPECT_NE(std::string(result::result_message(r.get())).find("unknown user"), std::string::npos);

  // USE with uncommitted work is refused rather than losing it.
  Conn a = login(srv, "test", 0);
  ok(a.get(), "insert into only_in_test values(1)");
  // The insert is still open because a runs without auto-commit. After the commit the same USE
  // goes through.
  r = run(a.get(), "use other");
  EXPECT_EQ(result::result_ok(r.get()), 0);
  ok(a.get(), "commit");
  ok(a.get(), "use other");
}

// Reads from the debug connection until want appears or 5 s pass.
std::string read_debug_until(Connection* d, const std::string& want) {
  std::string got;
  // The steady clock is used so that a change of the system time cannot stretch or shorten the
  // wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{client::socket_of(d), POLLIN, 0};
    // Bytes may already lie in the connection's own receive buffer, where poll cannot see them, so
    // poll is asked only when that buffer is empty. Waiting in steps of 100 ms lets the loop look
    // at the deadline again.
    if (d->recv_end == d->recv_start && ::poll(&p, 1, 100) <= 0) continue;
    char buf[1024];
    long n = client::read_some(d, buf, sizeof buf);
    // The connection ended or failed. What came so far is returned, and the caller's check then
    // fails with that text shown.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  // Returned whether or not want was found, so callers must look for it themselves. Text read
  // beyond want is included and will not appear in a later call.
  return got;
}

TEST(DebugPipe, ReceivesOtherSessionsStatements) {
  VorndConfig cfg;
  cfg.args = {"--max-idle", "1"};  // the debug session is exempt from the idle limit
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn d = login(srv, "test", 0);
  ASSERT_TRUE(d);
  ok(d.get(), "Set debug_pipe on;");
  Conn a = login(srv);
  ASSERT_TRUE(a);
  // The line break inside the comment must arrive as a blank: the pipe gives one line per
  // statement, ended by CR and LF.
  ok(a.get(), "select 42 from dual /* first\nmarker */");
  std::string got = read_debug_until(d.get(), "marker */");
  EXPECT_NE(got.find("select 42 from dual /* first marker */\r\n"), std::string::npos) << got;
  // Longer than the limit of 1 s, with nothing sent on d. Session a passes the limit as well,
  // which is why the second statement comes from a new session.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Conn b = login(srv);
  ASSERT_TRUE(b);
  ok(b.get(), "select 'second-marker' from dual");
  got = read_debug_until(d.get(), "second-marker");
  EXPECT_NE(got.find("second-marker"), std::string::npos) << got;
}

TEST(DebugPipe, CanBeDisabled) {
  VorndConfig cfg;
  cfg.args = {"--no-debug-pipe"};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn d = login(srv);
  Result r = run(d.get(), "Set debug_pipe on;");
  ASSERT_TRUE(r);
  // The switch is refused with an error result and does not end the session.
  EXPECT_EQ(result::result_ok(r.get()), 0);
}

TEST(IdleLimit, IdleSessionsAreClosedActiveOnesKept) {
  VorndConfig cfg;
  cfg.args = {"--max-idle", "1"};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn busy = login(srv), idle = login(srv);
  ASSERT_TRUE(busy && idle);
  EXPECT_EQ(scalar(idle.get(), "show max_idle_time"), 1);
  // Each pause of 400 ms is below the limit of 1 s, but the six add up to 2.4 s. Only a limit
  // counted from the last statement, not from the login, keeps busy and closes idle.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ok(busy.get(), "select 1 from dual");
  }
  EXPECT_FALSE(run(idle.get(), "select 1 from dual"));  // closed by the server: no result
}

TEST(IdleLimit, ZeroIsReportedAndNotEnforced) {
  VorndConfig cfg;
  cfg.args = {"--max-idle", "0"};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn c = login(srv);
  // 0 stands for no limit. Taken as a length of time it would close the session at once.
  EXPECT_EQ(scalar(c.get(), "show max_idle_time"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ok(c.get(), "select 1 from dual");
}

// A limit whose milliseconds do not fit an int: 4294968 s is 704 ms once wrapped to 32 bits.
TEST(IdleLimit, LongLimitIsKeptWhole) {
  VorndConfig cfg;
  cfg.args = {"--max-idle", "4294968"};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn c = login(srv);
  ASSERT_TRUE(c);
  EXPECT_EQ(scalar(c.get(), "show max_idle_time"), 4294968);
  // 4294968000 ms less 2^32 is 704 ms, so a wrapped limit would have closed the session within
  // this pause of 1200 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ok(c.get(), "select 1 from dual");
}

TEST(Faults, DropAtMarkerOncePerRun) {
  VorndConfig cfg;
  cfg.databases = {{"test", "create table t(v integer);"}};
  cfg.args = {"--fault-drop-at", "DROPME"};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn c = login(srv);
  ok(c.get(), "insert into t values(1)");
  // A null result means that the connection went away without an answer, as opposed to an error
  // result from a living session.
  EXPECT_FALSE(run(c.get(), "insert into t values(2) /* DROPME */"));
  Conn c2 = login(srv);
  ok(c2.get(), "insert into t values(2) /* DROPME */");      // the retry succeeds
  // Rows from the first insert and the retry. Had the dropped statement run before the connection
  // was cut, there would be 3.
  EXPECT_EQ(scalar(c2.get(), "select count(*) from t"), 2);  // the dropped statement never ran
}

TEST(Faults, CutAfterResponseBytesGivesAPartialFetch) {
  VorndConfig cfg;
  cfg.databases = {{"test",
                    "create table t(id integer);"
                    "with recursive n(i) as (select 1 union all select i+1 from n where i < 10000)"
                    " insert into t select i from n;"}};
  // The response is cut after 4000 bytes, far fewer than 10000 rows need, and only for a statement
  // that contains the marker.
  cfg.args = {"--fault-cut", "4000:PARTIAL"};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn c = login(srv);
  ok(c.get(), "select id from t");  // no marker: whole
  // The marker sits in an SQL comment, so the query itself is the same as the whole one above.
  Result r = run(c.get(), "select id from t -- PARTIAL");
  ASSERT_TRUE(r);
  // The exact number depends on how many rows fit before the cut, so only the bounds are checked:
  // some rows arrived, but not all.
  EXPECT_GT(result::result_row_count(r.get()), 0);
  EXPECT_LT(result::result_row_count(r.get()), 10000);
  EXPECT_EQ(result::result_ok(r.get()), 0);
  // FATAL and not ERROR: a lost connection must be distinguishable from a statement that the
  // server refused, since here the session is gone.
  EXPECT_EQ(result::result_message_level(r.get()), result::MSG_FATAL);
  Conn c2 = login(srv);
  Result whole = ok(c2.get(), "select id from t -- PARTIAL");  // once per run
  EXPECT_EQ(result::result_row_count(whole.get()), 10000);
}

TEST(Faults, DelayedResponsesAndRefusedLogin) {
  VorndConfig cfg;
  cfg.args = {"--fault-delay", "300:SLOW", "--fault-refuse-logins", "1"};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  // The count of 1 is used up by this login, so the next one is accepted.
  EXPECT_FALSE(login(srv));
  Conn c = login(srv);
  ASSERT_TRUE(c);
  auto t0 = std::chrono::steady_clock::now();
  ok(c.get(), "select 'SLOW' from dual");
  // Only a lower bound: a busy machine may take longer, but the answer must not come before the
  // delay has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
}

}  // namespace
