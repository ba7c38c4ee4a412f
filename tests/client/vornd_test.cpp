// The client library against the real stand-in server: plain login (with quotes in the values),
// a multi-block query with typed values, server errors, session parameters, and a connection cut
// in the middle of the rows.
#include <gtest/gtest.h>

#include <string>

#include "../support/vornd_client.h"
#include "../support/vornd_fixture.h"
#include "client/connection.h"
#include "client/execute.h"
#include "client/internal.h"  // the session values the connection keeps
#include "client/session.h"
#include "result/result.h"

using namespace vorn;
using namespace vorn::client;
using namespace vorn::result;
using testsupport::Conn;
using testsupport::login;
using testsupport::Vornd;
using testsupport::VorndConfig;

namespace {

// The recursion starts at 0 and stops at 2499, which makes 2500 rows. Row 999, for example, is
// (999, 'v999', 499.5); halves are exact in a double, so the tests can compare them with ==.
const char* FILL =
    "insert into t with recursive n(i) as (select 0 union all select i + 1 from n where i < 2499) "
    "select i, 'v' || i, i * 0.5 from n";

}  // namespace

TEST(AgainstVornd, LoginQueryAndTypedValues) {
  VorndConfig cfg;
  cfg.databases = {{"test", "create table t(a integer not null, b varchar(10), c double);"}};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn conn = login(srv);
  // conn keeps ownership and c is only borrowed, so conn has to outlive every use of c.
  Connection* c = conn.get();
  ASSERT_NE(c, nullptr) << srv.log();

  ResultSet* ins = execute_sql(c, FILL);
  ASSERT_NE(ins, nullptr);
  EXPECT_EQ(result_ok(ins), 1) << (result_message(ins) ? result_message(ins) : "");
  EXPECT_EQ(result_inserted_count(ins), 2500);
  result_free(ins);

  ResultSet* r = execute_sql(c, "select a, b, c from t order by a");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(result_ok(r), 1) << (result_message(r) ? result_message(r) : "");
  ASSERT_EQ(result_column_count(r), 3);
  EXPECT_EQ(column_type(r, 0), TYPE_INTEGER);
  // The mask picks out the one flag under test, so other flags on the column do not matter.
  EXPECT_EQ(result_column(r, 0).flags & COLUMN_NOT_NULL, COLUMN_NOT_NULL);
  EXPECT_EQ(column_type(r, 1), TYPE_CHAR);
  EXPECT_EQ(result_column(r, 1).precision, 10);
  EXPECT_EQ(column_type(r, 2), TYPE_DOUBLE);
  ASSERT_EQ(result_row_count(r), 2500);
  // Samples the first and last rows and the three around row 1000. Since a runs from 0 without
  // gaps and the query sorts by it, the row index equals the expected value of a.
  for (int32_t i : {0, 999, 1000, 1001, 2499}) {
    ResultRow* row = result_row_at(r, i);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(value_int32(row, 0), i);
    EXPECT_EQ(std::string(value_data(row, 1)), "v" + std::to_string(i));
    EXPECT_EQ(value_double(row, 2), i * 0.5);
  }
  result_free(r);

  // The values 0 to 6 match, hence a count of 7.
  ResultSet* u = execute_sql(c, "update t set c = 0 where a < 7");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(result_kind(u), RESULT_UPDATE);
  EXPECT_EQ(result_updated_count(u), 7);
  result_free(u);

  // A statement the server rejects still yields a result, with ok at 0 and the server's message in
  // it. A null result is what a lost connection gives, as the last test shows.
  ResultSet* e = execute_sql(c, "select * from no_such_table");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(result_ok(e), 0);
  EXPECT_EQ(result_message_level(e), MSG_ERROR);
  ASSERT_NE(result_message(e), nullptr);
  EXPECT_NE(std::string(result_message(e)).find("no_such_table"), std::string::npos);
  result_free(e);

  // set_session_param returns nothing, so the stored value and the query that follows are what
  // show its effect. That query would fail if an answer to a SET were left unread or the session
  // had ended.
  set_session_param(c, "lock_timeout", "15");
  EXPECT_EQ(c->lock_timeout, 15);
  set_session_param(c, "time_zone", "+08'00");  // a quote in the value cannot break the statement
  ResultSet* after = execute_sql(c, "select count(*) from t");
  ASSERT_NE(after, nullptr) << "the session survives the SET statements";
  EXPECT_EQ(result_ok(after), 1);
  result_free(after);
}

TEST(AgainstVornd, RefusedLogins) {
  Vornd srv(VorndConfig{});
  ASSERT_TRUE(srv.running()) << srv.error();
  EXPECT_EQ(login(srv, "test", 1, "not-the-password"), nullptr);
  EXPECT_EQ(login(srv, "no_such_db"), nullptr);
  EXPECT_NE(login(srv), nullptr) << "the server is still fine after the refusals";
}

TEST(AgainstVornd, QuotesInTheLoginValuesAreSentSafely) {
  VorndConfig cfg;
  cfg.user = "o'neil";
  // The value contains quotes that would end the quoted login text early if they were sent
  // undoubled.
  cfg.password = "it's' or ''='";
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  EXPECT_NE(login(srv), nullptr) << srv.log();
  // This is the password's first four characters, up to its second quote, so a comparison that
  // stopped there would wrongly let it in.
  EXPECT_EQ(login(srv, "test", 1, "it's"), nullptr) << "a near miss of the password";
}

TEST(AgainstVornd, ConnectionCutDuringTheRows) {
  VorndConfig cfg;
  cfg.databases = {{"test", "create table t(a integer not null, b varchar(10), c double);"}};
  // The select further down ends in this text and FILL does not contain it. The insert has to go
  // through first, or there would be no 2500 rows to cut short.
  cfg.args = {"--fault-cut", "20000:order by a"};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn conn = login(srv);
  Connection* c = conn.get();
  ASSERT_NE(c, nullptr);
  result_free(execute_sql(c, FILL));
  ResultSet* r = execute_sql(c, "select a, b, c from t order by a");
  ASSERT_NE(r, nullptr) << "the rows read so far come back";
  EXPECT_GT(result_row_count(r), 0);
  EXPECT_LT(result_row_count(r), 2500);
  // A loss during the fetch is reported inside the result: the rows already read stay, ok is 0 and
  // the level is fatal.
  EXPECT_EQ(result_ok(r), 0);
  EXPECT_EQ(result_message_level(r), MSG_FATAL);
  EXPECT_STREQ(result_message(r), LOST_DURING_FETCH);
  // Complete means that no more rows will come, not that the statement succeeded; here it is true
  // while ok is 0.
  EXPECT_TRUE(result_complete(r));
  // The rows kept must be an unbroken run from 0, with none skipped, repeated or half read at the
  // cut.
  for (int32_t i = 0; i < result_row_count(r); ++i) ASSERT_EQ(value_int32(result_row_at(r, i), 0), i);
  result_free(r);
  EXPECT_EQ(execute_sql(c, "select 1"), nullptr) << "the next statement reports the lost connection";
}
