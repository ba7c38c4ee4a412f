// Nothing lost, nothing run twice: vornsql through a proxy (tests/support/fault_proxy.h) to
// vornd, with answers lost after the server ran the statement or connections dropped before,
// and the rows counted on the server afterwards on a connection of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/console_run.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/vornd_client.h"
#include "tests/support/vornd_fixture.h"

namespace vorn::e2e {
namespace {

using testsupport::FaultProxy;

class Replay : public ::testing::Test {
 protected:
  explicit Replay(std::vector<std::string> server_args = {}) {
    srv_ = std::make_unique<Vornd>(
        testsupport::quiet_config("create table t(a integer); create table u(k integer);"
                                  "insert into u values(1); insert into u values(2);",
                                  std::move(server_args)));
    if (srv_->running()) proxy_ = std::make_unique<FaultProxy>("127.0.0.1", srv_->port());
  }
  void SetUp() override {
    ASSERT_TRUE(srv_->running()) << srv_->error();
    ASSERT_NE(proxy_->port(), 0);
  }

  std::vector<std::string> args() const { return login_args(*srv_, "NSSL", proxy_->port()); }
  std::string session(const std::vector<Step>& steps) {
    RunResult r = run_piped(args(), steps);
    EXPECT_FALSE(r.timed_out);
    return r.out;
  }
  std::string session(const std::string& input) { return session(std::vector<Step>{{input}}); }

  // The values of `column` in `table` as the server holds them, in the order stored.
  std::string rows(const std::string& table = "t", const std::string& column = "a") {
    testsupport::Conn c = testsupport::login(*srv_);
    if (!c) return "no login";
    testsupport::Result r =
        testsupport::ok(c.get(), "select " + column + " from " + table + " order by rowid");
    if (!r) return "no result";
    std::string out;
    while (result::ResultRow* row = result::result_next(r.get())) {
      if (!out.empty()) out += ",";
      out += std::to_string(result::value_int32(row, 0));
    }
    return out;
  }

  std::unique_ptr<Vornd> srv_;
  std::unique_ptr<FaultProxy> proxy_;
};

// Connections dropped by vornd before it ran the marked statement.
class ReplayDrop : public Replay {
 protected:
  ReplayDrop() : Replay({"--fault-drop-at", "DROPME"}) {}
};

TEST_F(ReplayDrop, EndEmptiesTheListSoNothingCommittedIsReplayed) {
  std::string out = session(
      "set auto_commit off\ninsert into t values(1);\ninsert into t values(2);\nend;\n"
      "insert into t values(3) /* DROPME */;\ncommit;\n");
  EXPECT_NE(out.find(RECONNECTED), std::string::npos) << out;
  EXPECT_EQ(rows(), "1,2,3");
}

TEST_F(ReplayDrop, RollbackToASavepointDropsWhatFollowedIt) {
  std::string out = session(
      "set auto_commit off\ninsert into t values(1);\nsavepoint s1;\ninsert into t values(2);\n"
      "rollback to s1;\ninsert into t values(3) /* DROPME */;\ncommit;\n");
  EXPECT_NE(out.find(RECONNECTED), std::string::npos) << out;
  EXPECT_EQ(rows(), "1,3");
}

TEST_F(ReplayDrop, EveryStatementThatChangesDataIsReplayed) {
  std::string out = session(
      "set auto_commit off\nreplace into t values(1);\n"
      "with x as (select 2) insert into t select * from x;\n/* note */ insert into t values(3);\n"
      "insert into t values(4) /* DROPME */;\ncommit;\n");
  EXPECT_NE(out.find(RECONNECTED), std::string::npos) << out;
  EXPECT_EQ(rows(), "1,2,3,4");
}

TEST_F(ReplayDrop, ABlockInTheTransactionMakesItsFateUnknown) {
  // The block commits inside (on vornd BEGIN ... END is SQLite's own transaction): replaying it
  // would store its row twice, and what the transaction held after it is unknown.
  std::string out = session(
      "set auto_commit off\nbegin;\ninsert into t values(1);\nend;\n/\ninsert into t values(2);\n"
      "insert into t values(3) /* DROPME */;\ncommit;\n");
  EXPECT_NE(out.find(RECONNECTED +
                     "The open transaction held a block or procedure call that may have committed inside: "
                     "its fate is unknown, and none of its 2 statement(s) were sent again.\r\n"
                     "  begin; insert into t values(1); end;\r\n  insert into t values(2);\r\n"
                     "insert into t values(3) /* DROPME */; was not run: the transaction it belonged to is "
                     "gone.\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(rows(), "1");
}

// The rows of a query cut off: the connection is closed, so the next statement fails at its
// send. The server cannot have run it, so even with AUTO_COMMIT on it is sent on the new one.
class ReplayCut : public Replay {
 protected:
  ReplayCut() : Replay({"--fault-cut", "30:CUTME"}) {}
};

TEST_F(ReplayCut, AStatementThatNeverLeftIsRunOnTheNewConnection) {
  std::string out = session("select k from u where 'CUTME' <> '';\ninsert into t values(1);\n");
  EXPECT_NE(out.find("Fatal: Connection lost while rows were received"), std::string::npos) << out;
  EXPECT_NE(out.find(RECONNECTED + "\r\nTotal 1 records effected."), std::string::npos) << out;
  EXPECT_EQ(rows(), "1");
}

// Answers lost after vornd ran the statement.
TEST_F(Replay, ALostCommitAnswerIsNotCommittedAgain) {
  proxy_->lose_answer_to("LOSEME");
  std::string out = session(
      "set auto_commit off\ninsert into t values(1);\ninsert into t values(2);\ncommit /* LOSEME */;\n"
      "commit;\n");
  EXPECT_EQ(proxy_->answers_lost(), 1);
  EXPECT_NE(out.find(RECONNECTED +
                     "The connection was lost during commit /* LOSEME */;: the transaction may or may not "
                     "have been committed; it was not run again.\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(rows(), "1,2");
}

TEST_F(Replay, ALostAnswerWithAutoCommitOnIsNotRunAgain) {
  proxy_->lose_answer_to("LOSEME");
  std::string out = session("insert into t values(7) returning a /* LOSEME */;\nselect a from t;\n");
  EXPECT_EQ(proxy_->answers_lost(), 1);
  EXPECT_NE(out.find(RECONNECTED + "The connection was lost during insert into t values(7) returning a "
                                   "/* LOSEME */;: its outcome is unknown and it was not run again.\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(rows(), "7");
}

TEST_F(Replay, ALostReadOnlyAnswerIsAskedAgain) {
  proxy_->lose_answer_to("LOSEME");
  std::string out = session("select k from u where 'LOSEME' <> '' order by k;\n");
  EXPECT_NE(out.find(RECONNECTED + "\r\nk | "), std::string::npos) << out;
  EXPECT_NE(out.find("Total 2 records."), std::string::npos) << out;
}

TEST_F(Replay, ALostAnswerInsideTheTransactionIsReplayedExactly) {
  // The server ran the insert, then rolled it back with the session: replay and rerun once.
  proxy_->lose_answer_to("LOSEME");
  std::string out = session(
      "set auto_commit off\ninsert into t values(1);\ninsert into t values(2) /* LOSEME */;\ncommit;\n");
  EXPECT_NE(out.find(RECONNECTED + "\r\nTotal 1 records effected."), std::string::npos) << out;
  EXPECT_EQ(rows(), "1,2");
}

TEST_F(Replay, ALostRollbackIsNotSentAgainAndForgetsTheTransaction) {
  proxy_->lose_answer_to("LOSEME");
  std::string out = session(
      "set auto_commit off\ninsert into t values(1);\nrollback /* LOSEME */;\ninsert into t values(2);\n"
      "commit;\n");
  EXPECT_NE(out.find("the transaction is rolled back either way"), std::string::npos) << out;
  EXPECT_EQ(rows(), "2");
}

TEST_F(Replay, AFailedReconnectionAnnouncesTheLostTransaction) {
  proxy_->lose_answer_to("LOSEME");
  std::string out = session({{"set auto_commit off\ninsert into t values(1);\ninsert into t values(2);\n"},
                             {"insert into t values(3) /* LOSEME */;\n", "records effected.\r\nUse time",
                              [&] { proxy_->refuse_new_connections(true); }},
                             {"insert into t values(4);\ncommit;\n", "Reconnect failed\r\n",
                              [&] { proxy_->refuse_new_connections(false); }}});
  // After "Connect failed." comes the line that names why, then the transaction's loss.
  const std::string failed = "Net disconnect,reconnect.\r\n\r\nConnect failed.\r\n";
  const size_t at = out.find(failed);
  ASSERT_NE(at, std::string::npos) << out;
  const size_t reason_end = out.find("\r\n", at + failed.size());
  ASSERT_NE(reason_end, std::string::npos) << out;
  EXPECT_GT(reason_end, at + failed.size()) << out;
  const std::string lost =
      "The open transaction was lost: none of its 2 statement(s) are on the server.\r\n"
      "  insert into t values(1);\r\n  insert into t values(2);\r\nReconnect failed\r\n"
      "insert into t values(3) /* LOSEME */; was not run: the transaction it belonged to is gone.\r\n";
  EXPECT_EQ(out.substr(reason_end + 2, lost.size()), lost) << out;
  EXPECT_EQ(rows(), "4");
}

TEST_F(Replay, AReplayThatFailsAgainIsRolledBackAndAnnounced) {
  // A temporary table lives only as long as its session: the replayed insert into it fails on
  // the new one, so nothing of the transaction may stay, and the lost statement is not run alone.
  proxy_->lose_answer_to("LOSEME");
  std::string out = session(
      "set auto_commit off\ncreate temp table w(a integer);\ninsert into t values(1);\n"
      "insert into w values(1);\ninsert into t values(2) /* LOSEME */;\ncommit;\n");
  EXPECT_NE(out.find(RECONNECTED +
                     "The open transaction was lost: none of its 2 statement(s) are on the server.\r\n"
                     "  insert into t values(1);\r\n  insert into w values(1);\r\n"
                     "insert into t values(2) /* LOSEME */; was not run: the transaction it belonged to is "
                     "gone.\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(rows(), "");
}

TEST_F(Replay, SessionSettingsAreSetAgainBeforeTheReplay) {
  // The server's own session setting (not one of the console's) goes to the new session first.
  proxy_->lose_answer_to("LOSEME");
  std::string out = session(
      "set auto_commit off\nset lock_timeout to 77\ninsert into t values(1);\n"
      "insert into t values(2) /* LOSEME */;\ncommit;\n");
  EXPECT_NE(out.find(RECONNECTED), std::string::npos) << out;
  const std::string sent = proxy_->requests();
  const size_t again = sent.find("set lock_timeout to 77", sent.find("LOSEME"));
  ASSERT_NE(again, std::string::npos);
  EXPECT_LT(again, sent.find("insert into t values(1)", sent.find("LOSEME"))) << "set after the replay";
  EXPECT_EQ(rows(), "1,2");
}

// The over-long statement: refused whole, nothing of it reaches the server.
TEST_F(Replay, AnOverLongStatementIsRefusedWhole) {
  struct Case {
    const char* name;
    std::string first, filler, inner, last;
  } cases[] = {
      {"block", "create or replace procedure p as begin", "  insert into u values(9);", "  delete from u;",
       "end;\n/"},
      {"statement", "insert into u values(9)", "  , (9)", "; delete from u;", ""},
  };
  for (const Case& c : cases) {
    std::string in = c.first + "\n";
    while (in.size() < 700000) in += c.filler + "\n";
    in += c.inner + "\n" + c.last + "\nselect count(*) from u;\n";
    std::string out = session(in);
    EXPECT_NE(out.find("over max sqlsize\r\n"), std::string::npos) << c.name;
    EXPECT_NE(out.find("The whole statement was skipped ("), std::string::npos) << c.name;
    EXPECT_EQ(out.find("Error"), std::string::npos) << c.name << out.substr(out.size() - 2000);
    EXPECT_EQ(rows("u", "k"), "1,2") << c.name;
  }
}

}  // namespace
}  // namespace vorn::e2e
