// Nothing lost, nothing run twice: vornsql through a proxy (tests/support/fault_proxy.h) to
// vornd, with answers lost after the server ran the statement or connections dropped before,
// and the rows counted on the server afterwards on a connection of its own.
#include <gtest/gtest.h>

#include <filesystem>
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
                                  "insert into u values(1); insert into u values(2);"
                                  "create table s(v text); create table q([a'b] text);",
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

  // The texts in s, in the order stored.
  std::string texts() {
    testsupport::Conn c = testsupport::login(*srv_);
    if (!c) return "no login";
    testsupport::Result r = testsupport::ok(c.get(), "select v from s order by rowid");
    if (!r) return "no result";
    std::string out;
    while (result::ResultRow* row = result::result_next(r.get())) {
      if (!out.empty()) out += ",";
      out.append(result::value_data(row, 0), static_cast<size_t>(result::value_length(row, 0)));
    }
    return out;
  }

  std::unique_ptr<Vornd> srv_;
  std::unique_ptr<FaultProxy> proxy_;
};

// A folder of files for one test, removed after it.
struct Files {
  std::filesystem::path dir;
  Files() {
    char tmpl[] = "/tmp/vorn-replay-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Files() { std::filesystem::remove_all(dir); }
  std::string path(const std::string& name) const { return (dir / name).string(); }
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

// Rows of a statement that changes data cut off with AUTO_COMMIT on: what it did is unknown, and
// it says so after the fatal message; the next statement logs in again.
TEST_F(ReplayCut, AStatementThatChangesDataCutInItsRowsSaysItsOutcomeIsUnknown) {
  const std::string insert = "insert into t values(1), (2), (3), (4), (5) returning a /* CUTME */;";
  std::string out = session(insert + "\nselect count(*) from u;\n");
  EXPECT_NE(out.find("Fatal: Connection lost while rows were received\r\n\r\n"
                     "The connection was lost during " +
                     insert.substr(0, 60) + "...: its outcome is unknown and it was not run again.\r\n" + P +
                     RECONNECTED),
            std::string::npos)
      << out;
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

// --- whole transactions or none ------------------------------------------------------------

// AUTO_COMMIT off: a statement with parameters whose answer was lost was rolled back with the
// session, so it is sent again after the replay with the bytes that went the first time; an
// earlier one is replayed with its own first bytes, even after its file changed. The COMMIT then
// commits all of it.
TEST_F(Replay, AStatementWithParametersIsReplayedWithTheBytesThatWereSent) {
  Files f;
  write_file(f.path("p.txt"), "from the file");
  write_file(f.path("q.txt"), "the lost one");
  proxy_->lose_answer_to("LOSEME");
  std::string out =
      session({{"set auto_commit off\ninsert into s(v) values('a');\n"
                "insert into s(v) values(?); <% " +
                f.path("p.txt") + ";\n"},
               {"insert into s(v) values(?) /* LOSEME */; <% " + f.path("q.txt") + ";\ncommit;\n", "SQL> ",
                [&] { write_file(f.path("p.txt"), "changed"); }, 4}});
  EXPECT_EQ(proxy_->answers_lost(), 1);
  EXPECT_NE(normalize_times(out).find(RECONNECTED + UT + P + OK + UT + P), std::string::npos) << out;
  EXPECT_EQ(out.find("not run"), std::string::npos) << out;
  EXPECT_EQ(texts(), "a,from the file,the lost one");
}

// Every lost answer ends with the line that names its statement and says what is known, also
// when the new login is refused; after a lost COMMIT or ROLLBACK nothing is said of what is or is
// not on the server. (The rows add up over the cases.)
TEST_F(Replay, AFailedLoginStillSaysWhatBecameOfTheStatement) {
  struct Case {
    const char* name;
    std::string before, lost, line, rows;
  } cases[] = {
      {"an insert with AUTO_COMMIT on", "", "insert into t values(7) /* LOSEME */;",
       "The connection was lost during insert into t values(7) /* LOSEME */;: its outcome is unknown and it "
       "was not run again.\r\n",
       "7"},
      {"a commit", "set auto_commit off\ninsert into t values(1);\n", "commit /* LOSEME */;",
       "The connection was lost during commit /* LOSEME */;: the transaction may or may not have been "
       "committed; it was not run again.\r\n",
       "7,1"},
      {"an end", "set auto_commit off\ninsert into t values(2);\n", "end /* LOSEME */;",
       "The connection was lost during end /* LOSEME */;: the transaction may or may not have been "
       "committed; "
       "it was not run again.\r\n",
       "7,1,2"},
      {"a rollback", "set auto_commit off\ninsert into t values(3);\n", "rollback /* LOSEME */;",
       "The connection was lost during rollback /* LOSEME */;: the transaction is rolled back either way; it "
       "was not run again.\r\n",
       "7,1,2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_->lose_answer_to("LOSEME");
    std::string out =
        session({{c.before + c.lost + "\n", "Connect ok.", [&] { proxy_->refuse_new_connections(true); }}});
    proxy_->refuse_new_connections(false);
    const std::string failed = "Net disconnect,reconnect.\r\n\r\nConnect failed.\r\n";
    const size_t at = out.find(failed);
    ASSERT_NE(at, std::string::npos) << out;
    const size_t reason_end = out.find("\r\n", at + failed.size());
    ASSERT_NE(reason_end, std::string::npos) << out;
    EXPECT_EQ(out.substr(reason_end + 2), "Reconnect failed\r\n" + c.line + P) << out;
    EXPECT_EQ(rows(), c.rows);
  }
}

// A block in the open transaction, even one the server refused, may have done its work and
// committed inside: a later lost answer makes the transaction's fate unknown, said so and named;
// a lost answer to the block itself leaves the transaction's outcome unknown.
TEST_F(Replay, ABlockLostWithAutoCommitOffSaysWhatBecameOfTheTransaction) {
  proxy_->lose_answer_to("LOSEME");
  std::string out = session(
      "set auto_commit off\ndeclare\n  x integer;\nbegin\n  insert into t values(1);\nend;\n/\n"
      "insert into t values(2) /* LOSEME */;\ncommit;\n");
  EXPECT_NE(out.find(RECONNECTED +
                     "The open transaction held a block or procedure call that may have committed inside: "
                     "its fate is unknown, and none of its 1 statement(s) were sent again.\r\n"
                     "  declare x integer; begin insert into t values(1); end;\r\n"
                     "insert into t values(2) /* LOSEME */; was not run: the transaction it belonged to is "
                     "gone.\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(rows(), "");

  proxy_->lose_answer_to("LOSEME");
  out = session(
      "set auto_commit off\ninsert into t values(3);\nbegin\n  insert into t values(4); -- LOSEME\nend;\n/\n"
      "commit;\n");
  EXPECT_NE(out.find(RECONNECTED + "The connection was lost during begin insert into t values(4); -- LOSEME "
                                   "end;: the transaction may or may not have been committed; it was not run "
                                   "again.\r\n"),
            std::string::npos)
      << out;
  const std::string sent = proxy_->requests();
  EXPECT_EQ(sent.find("insert into t values(3)", sent.rfind("LOSEME")), std::string::npos)
      << "nothing replayed";
}

// A name, a literal or a comment in any quoting form hides its quotes and ";": the insert after
// it is seen. With AUTO_COMMIT on the text is not sent again (its insert would be stored twice);
// with AUTO_COMMIT off it is replayed, so the COMMIT keeps its insert.
TEST_F(Replay, EveryQuotingFormIsReadForTheReplay) {
  for (const char* name : {"[a'b]", "`a'b`", "\"a'b\""}) {
    SCOPED_TRACE(name);
    const std::string text =
        std::string("select ") + name + " from q /* LOSEME */; insert into s(v) values('q');";
    proxy_->lose_answer_to("LOSEME");
    std::string out = session(text + "\n");
    EXPECT_NE(out.find(RECONNECTED + "The connection was lost during " + text.substr(0, 60) +
                       "...: its outcome is unknown and it was not run again.\r\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(texts(), "q");

    proxy_->lose_answer_to("LOSEME");
    out = session(
        "set auto_commit off\nselect " + std::string(name) +
        " from q; insert into s(v) values('r');\ninsert into s(v) values('t') /* LOSEME */;\ncommit;\n");
    EXPECT_NE(out.find(RECONNECTED + effected(1)), std::string::npos) << out;
    EXPECT_EQ(texts(), "q,r,t");
    testsupport::Conn c = testsupport::login(*srv_);
    ASSERT_TRUE(c);
    testsupport::ok(c.get(), "delete from s");
  }
}

// A script's texts in the open transaction are replayed like typed ones; a script text whose
// answer was lost is not sent again, so its transaction cannot be whole: announced lost and named.
TEST_F(Replay, ScriptTextsBelongToTheTransaction) {
  Files f;
  write_file(f.path("two.sql"), "insert into t values(1); insert into t values(2);");
  write_file(f.path("lost.sql"), "insert into t values(5) /* LOSEME */;");
  proxy_->lose_answer_to("LOSEME");
  std::string out = session("set auto_commit off\nexecfile2 " + f.path("two.sql") +
                            "\ninsert into t values(3) /* LOSEME */;\ncommit;\n");
  EXPECT_NE(out.find(RECONNECTED + effected(1)), std::string::npos) << out;
  EXPECT_EQ(rows(), "1,2,3");

  proxy_->lose_answer_to("LOSEME");
  out = session("set auto_commit off\ninsert into t values(4);\nexecfile2 " + f.path("lost.sql") +
                "\ncommit;\n");
  EXPECT_NE(out.find(LOST.substr(0, RECONNECTED.size()) +
                     "The open transaction was lost: none of its 1 statement(s) are on the server.\r\n"
                     "  insert into t values(4);\r\nreconnected...\r\n" +
                     f.path("lost.sql") + " was not run: the transaction it belonged to is gone.\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(rows(), "1,2,3") << "nothing of the half transaction was committed";
}

// Turning AUTO_COMMIT on ends the open transaction on the server: what it held is never replayed
// into a session that commits each statement (it would be stored twice). When the answer to the
// switch itself is lost, the transaction may or may not have been committed.
TEST_F(Replay, AutoCommitTurnedOnEndsTheTransactionForTheReplay) {
  proxy_->lose_answer_to("LOSEME");
  std::string out = session(
      "set auto_commit off\ninsert into t values(1);\nset auto_commit on\ninsert into t values(2) /* LOSEME "
      "*/;\n");
  EXPECT_NE(
      out.find(RECONNECTED + "The connection was lost during insert into t values(2) /* LOSEME */;: its "
                             "outcome is unknown and it was not run again.\r\n"),
      std::string::npos)
      << out;
  EXPECT_EQ(rows(), "1,2");

  proxy_->lose_answer_to("auto_commit on");
  out =
      session("set auto_commit off\ninsert into t values(3);\nset auto_commit on\nselect count(*) from t;\n");
  EXPECT_NE(
      out.find(RECONNECTED + "The connection was lost during set auto_commit on: the transaction may or "
                             "may not have been committed; it was not run again.\r\n"),
      std::string::npos)
      << out;
  EXPECT_EQ(rows(), "1,2,3");
}

// A connection lost while the replay itself runs: the new session rolled back what it had
// replayed, so the transaction is announced lost and named, and its statement is not run.
TEST_F(Replay, ALossDuringTheReplayLosesTheTransactionWhole) {
  proxy_->lose_answers_to({"LOSEME", "insert into t values(2)"});
  std::string out = session(
      "set auto_commit off\ninsert into t values(1);\ninsert into t values(2);\n"
      "insert into t values(3) /* LOSEME */;\ncommit;\nselect count(*) from t;\n");
  EXPECT_EQ(proxy_->answers_lost(), 2);
  EXPECT_NE(out.find(RECONNECTED +
                     "The open transaction was lost: none of its 2 statement(s) are on the server.\r\n"
                     "  insert into t values(1);\r\n  insert into t values(2);\r\n"
                     "insert into t values(3) /* LOSEME */; was not run: the transaction it belonged to is "
                     "gone.\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(rows(), "");
}

// More parameter bytes than the console keeps (64 MiB) make the transaction unreplayable, said at
// once; a lost answer then loses it whole, named, and the COMMIT commits none of it.
TEST_F(Replay, PastItsParameterBytesTheTransactionIsLostWhole) {
  Files f;
  write_file(f.path("big.bin"), std::string((64 << 20) + 1, 'x'));
  proxy_->lose_answer_to("LOSEME");
  std::string out = session("set auto_commit off\ninsert into t values(1);\ninsert into s(v) values(?); <# " +
                            f.path("big.bin") + ";\ninsert into t values(2) /* LOSEME */;\ncommit;\n");
  const std::string given_up = "The open transaction can no longer be replayed if the connection is lost\r\n";
  EXPECT_EQ(occurrences(out, given_up), 1) << out;
  EXPECT_NE(out.find(RECONNECTED +
                     "The open transaction was lost: none of its 2 statement(s) are on the server.\r\n"
                     "  insert into t values(1);\r\n  insert into s(v) values(?)\r\n"
                     "insert into t values(2) /* LOSEME */; was not run: the transaction it belonged to is "
                     "gone.\r\n"),
            std::string::npos)
      << out.substr(0, 4000);
  EXPECT_EQ(rows(), "");
  EXPECT_EQ(texts(), "");
}

// A load inside the open transaction cannot be sent again (vornd even refuses it there, which the
// console cannot tell from a load that failed half-way): said at once, and a lost answer then
// loses the transaction whole, the load named. A load with nothing before it stands alone, and
// what follows it is replayed as usual.
TEST_F(Replay, ALoadInTheTransactionMakesItUnreplayable) {
  Files f;
  write_file(f.path("rows.txt"), "7\n8\n");
  const std::filesystem::path back = std::filesystem::current_path();
  std::filesystem::current_path(f.dir);  // the loader's logs land here
  const std::string load = "TABLDR table=t datafile=rows.txt ft='|' rt=X'0a'";
  const std::string unreplayable =
      "The open transaction can no longer be replayed if the connection is lost\r\n";
  // A load after a statement of the transaction, and a load that opens the transaction: vornd
  // keeps both in the session's transaction, so neither may be replayed without it.
  proxy_->lose_answer_to("LOSEME");
  std::string inside = session("set auto_commit off\ninsert into t values(1);\n" + load +
                               "\ninsert into t values(2) /* LOSEME */;\ncommit;\n");
  const std::string inside_rows = rows();
  proxy_->lose_answer_to("LOSEME");
  std::string first = session("set auto_commit off\n" + load +
                              "\ninsert into t values(3);\n"
                              "insert into t values(4) /* LOSEME */;\ncommit;\n");
  // With AUTO_COMMIT on the load commits on its own and the replay rules do not concern it.
  std::string alone = session(load + "\n");
  std::filesystem::current_path(back);
  EXPECT_NE(normalize_times(inside).find("Load table t Sucessed\r\n\r\n" + UT + unreplayable),
            std::string::npos)
      << inside;
  EXPECT_NE(inside.find(RECONNECTED +
                        "The open transaction was lost: none of its 2 statement(s) are on the server.\r\n"
                        "  insert into t values(1);\r\n  " +
                        load +
                        "\r\n"
                        "insert into t values(2) /* LOSEME */; was not run: the transaction it belonged to "
                        "is gone.\r\n"),
            std::string::npos)
      << inside;
  EXPECT_EQ(inside_rows, "");
  EXPECT_NE(normalize_times(first).find("Load table t Sucessed\r\n\r\n" + UT + unreplayable),
            std::string::npos)
      << first;
  EXPECT_NE(
      first.find(RECONNECTED +
                 "The open transaction was lost: none of its 2 statement(s) are on the server.\r\n  " + load +
                 "\r\n"
                 "  insert into t values(3);\r\n"
                 "insert into t values(4) /* LOSEME */; was not run: the transaction it belonged to "
                 "is gone.\r\n"),
      std::string::npos)
      << first;
  EXPECT_EQ(alone.find("can no longer be replayed"), std::string::npos) << alone;
  EXPECT_EQ(rows(), "7,8");
}

}  // namespace
}  // namespace vorn::e2e
