// The LOAD ... FROM STREAM exchange against vornd, driven with the client library's wire
// primitives: verdict, the 8-byte exchange, framed batches, the "W"/"E" records and the final "K".
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "../support/vornd_client.h"
#include "../support/vornd_fixture.h"
#include "proc_probe.h"
#include "client/connection.h"
#include "client/execute.h"
#include "client/wire.h"
#include "result/result.h"

using namespace vorn;
using client::Connection;
using testsupport::Conn;
using testsupport::login;
using testsupport::ok;
using testsupport::scalar;
using testsupport::Vornd;
using testsupport::VorndConfig;

namespace {

// One load seen from the client's side. A refused statement fills only refusal, with accepted and
// ended both false. If the connection fails part way, accepted may already be true and the records
// read so far are kept, but ended stays false, so the tests check ended before they rely on the
// table's contents.
struct Outcome {
  bool accepted = false;
  std::string refusal;                // the "E" text of a refused statement
  std::vector<std::string> warnings;  // "W" records
  std::vector<std::string> errors;    // "E" records during the stream
  bool ended = false;                 // "K" arrived
};

// Puts each row behind its length in four bytes, high byte first, and adds no delimiter of its
// own. "1|a||" becomes 00 00 00 05 and its five characters, nine bytes in all. An empty row is
// four zero bytes and still counts as a row.
std::string framed(const std::vector<std::string>& rows) {
  std::string b;
  for (const auto& r : rows) {
    uint32_t n = static_cast<uint32_t>(r.size());
    b += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
    b += r;
  }
  return b;
}

// The statement and the 8-byte exchange; false with o.refusal when the statement was refused.
// Throws client::TransportFailure.
bool open_stream(Connection* c, const std::string& stmt, Outcome& o) {
  client::send_statement(c, stmt.c_str());
  unsigned char tag = client::read_byte(c);
  if (tag == 'E') {
    int32_t n = client::read_int32(c);
    o.refusal.resize(static_cast<size_t>(n));
    client::read_exact(c, o.refusal.data(), o.refusal.size());
    client::read_byte(c);
    return false;
  }
  o.accepted = true;
  char zero[8] = {0};
  client::put_bytes(c, zero, 8);
  client::flush_send(c);
  client::read_int64(c);
  return true;
}

// One batch: its declared row count and its bytes.
void send_batch(Connection* c, int32_t rows, const std::string& bytes) {
  client::put_int32(c, rows);
  client::put_int32(c, static_cast<int32_t>(bytes.size()));
  client::put_bytes(c, bytes.data(), bytes.size());
}

// One "W" or "E" record into o; false at "K".
bool read_record(Connection* c, Outcome& o) {
  const unsigned char tag = client::read_byte(c);
  if (tag == 'K') return false;
  if (tag != 'W' && tag != 'E') {
    ADD_FAILURE() << "unexpected tag " << int(tag);
    return false;
  }
  int32_t n = client::read_int32(c);
  std::string t(static_cast<size_t>(n), '\0');
  client::read_exact(c, t.data(), t.size());
  (tag == 'W' ? o.warnings : o.errors).push_back(t);
  return true;
}

// Runs one load: the statement, then each batch (its declared row count and bytes), the end.
Outcome load(Connection* c, const std::string& stmt,
             const std::vector<std::pair<int32_t, std::string>>& batches) {
  Outcome o;
  client::RecoveryPoint rp(c);
  try {
    if (!open_stream(c, stmt, o)) return o;
    for (const auto& [rows, bytes] : batches) send_batch(c, rows, bytes);
    client::put_int32(c, 0);
    client::flush_send(c);
    while (read_record(c, o)) {}
    o.ended = true;
  } catch (const client::TransportFailure&) {}
  return o;
}

const char* STMT =
    "LOAD TABLE t         FROM STREAM RECORDS DELIMITED BY NEWLINE FIELDS TERMINATED BY '|'  PARALLEL 1,1 ;";

// The bad rows below depend on this table: id must be an integer and not NULL, while d may be
// NULL. Each test starts its own server with it, so the counts begin at zero.
VorndConfig load_config() {
  VorndConfig cfg;
  cfg.databases = {{"test", "create table t(id integer not null, name varchar(10), d date);"}};
  return cfg;
}

// Rows 1, 7 and 8 are stored, and rows 2 to 6 each give one warning without stopping the load.
TEST(LoadStream, GoodAndBadRows) {
  Vornd srv(load_config());
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn c = login(srv);
  ASSERT_TRUE(c);
  std::vector<std::string> rows = {
      "1|a|2024-01-01|",  // good
      "x|b||",            // id not an integer
      "2|c|",             // two fields
      "",                 // empty row
      "3|d|2024-13-01|",  // no such date
      "|f||",             // id NULL: NOT NULL
      "5|e||",            // good, date NULL
      "6|g|2024-02-29",   // good: the row's own terminator began with the field terminator
  };
  Outcome o = load(c.get(), STMT, {{static_cast<int32_t>(rows.size()), framed(rows)}});
  ASSERT_TRUE(o.accepted) << o.refusal;
  EXPECT_TRUE(o.ended);
  EXPECT_TRUE(o.errors.empty());
  ASSERT_EQ(o.warnings.size(), 5u);
  // Row numbers start at 1 and count rejected rows too, so warnings[0] is about row 2 and
  // warnings[3] about row 5.
  EXPECT_EQ(o.warnings[0].rfind("row 2: ", 0), 0u) << o.warnings[0];
  EXPECT_EQ(o.warnings[3].rfind("row 5: ", 0), 0u) << o.warnings[3];
  // This is row 6, "|f||": its empty id field is read as NULL, which the column forbids.
  EXPECT_NE(o.warnings[4].find("NOT NULL"), std::string::npos) << o.warnings[4];
  EXPECT_EQ(scalar(c.get(), "select count(*) from t"), 3);
  EXPECT_EQ(scalar(c.get(), "select count(*) from t where d is null and id = 5"), 1);
  // The session goes on after the stream.
  EXPECT_EQ(scalar(c.get(), "select count(*) from t where id = 6 and d = '2024-02-29'"), 1);
}

// The four loads build on each other, so their order matters: 3 rows, then 4 after the append,
// then 1 after the replace, then 0.
TEST(LoadStream, AppendAndReplaceOverSeveralBatches) {
  Vornd srv(load_config());
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn c = login(srv);
  ASSERT_TRUE(c);
  Outcome o = load(c.get(), STMT, {{2, framed({"1|a||", "2|b||"})}, {1, framed({"3|c||"})}});
  ASSERT_TRUE(o.ended);
  EXPECT_EQ(scalar(c.get(), "select count(*) from t"), 3);
  o = load(c.get(),
           "LOAD APPEND TABLE t  FROM STREAM RECORDS DELIMITED BY NEWLINE FIELDS TERMINATED BY '|'  PARALLEL "
           "1,1 ;",
           {{1, framed({"4|d||"})}});
  ASSERT_TRUE(o.ended);
  EXPECT_EQ(scalar(c.get(), "select count(*) from t"), 4);
  o = load(c.get(),
           "LOAD REPLACE TABLE t FROM STREAM RECORDS DELIMITED BY NEWLINE FIELDS TERMINATED BY '|' WITH "
           "REINDEX USE MODE 2  PARALLEL 1,1 ;",
           {{1, framed({"9|z||"})}});
  ASSERT_TRUE(o.ended);
  EXPECT_EQ(scalar(c.get(), "select count(*) from t"), 1);
  o = load(c.get(),
           "LOAD REPLACE TABLE t FROM STREAM RECORDS DELIMITED BY NEWLINE FIELDS TERMINATED BY '|'  PARALLEL "
           "1,1 ;",
           {});
  ASSERT_TRUE(o.ended);
  EXPECT_EQ(scalar(c.get(), "select count(*) from t"), 0);  // an empty stream still replaces
}

TEST(LoadStream, RefusedStatements) {
  Vornd srv(load_config());
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn c = login(srv);
  ASSERT_TRUE(c);
  struct Case {
    std::string stmt;
    const char* says;
  } cases[] = {
      {"LOAD TABLE nosuch FROM STREAM RECORDS DELIMITED BY NEWLINE FIELDS TERMINATED BY '|'  PARALLEL 1,1 ;",
       "does not exist"},
      {"LOAD TABLE t FROM STREAM RECORDS DELIMITED BY NEWLINE FIELDS TERMINATED BY '||'  PARALLEL 1,1 ;",
       "one character"},
      {"LOAD TABLE t FROM FILE 'x'", "expected stream"},
      {"LOAD TABLE \"t\"\"; drop table t; --\" FROM STREAM RECORDS DELIMITED BY NEWLINE FIELDS TERMINATED BY "
       "'|' ;",
       "does not exist"},
  };
  // The last statement's table is one quoted name containing a doubled quote and the text of a
  // drop. It must be looked up as a single name; the count after the loop would fail if the drop
  // had run.
  for (const auto& k : cases) {
    Outcome o = load(c.get(), k.stmt, {});
    EXPECT_FALSE(o.accepted) << k.stmt;
    EXPECT_NE(o.refusal.find(k.says), std::string::npos) << k.stmt << ": " << o.refusal;
  }
  EXPECT_EQ(scalar(c.get(), "select count(*) from t"), 0);  // table still there
}

TEST(LoadStream, BrokenBatchStopsTheLoadWithAnError) {
  Vornd srv(load_config());
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn c = login(srv);
  ASSERT_TRUE(c);
  std::string good = framed({"1|a||"});
  std::string broken = framed({"2|b||"});
  broken[3] = 100;  // the row claims more bytes than its batch holds
  Outcome o = load(c.get(), STMT, {{1, good}, {1, broken}, {1, framed({"3|c||"})}});
  ASSERT_TRUE(o.ended);
  ASSERT_EQ(o.errors.size(), 1u);
  EXPECT_NE(o.errors[0].find("past the end"), std::string::npos) << o.errors[0];
  EXPECT_EQ(scalar(c.get(), "select count(*) from t"), 0);  // the good batch before it is undone too
}

}  // namespace

namespace {

TEST(LoadStream, SinkChecksFramingAndStoresNothing) {
  VorndConfig cfg = load_config();
  cfg.args = {"--load-sink"};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn c = login(srv);
  ASSERT_TRUE(c);
  // The second row has no field terminator and would earn a warning in a normal load. Here the
  // row's content is not examined, only the counts and lengths.
  Outcome o = load(c.get(), STMT, {{2, framed({"1|a||", "not even a row"})}});
  ASSERT_TRUE(o.ended);
  EXPECT_TRUE(o.warnings.empty());
  EXPECT_TRUE(o.errors.empty());
  EXPECT_EQ(scalar(c.get(), "select count(*) from t"), 0);
  o = load(c.get(), STMT, {{3, framed({"1|a||"})}});  // fewer rows than announced
  ASSERT_TRUE(o.ended);
  EXPECT_EQ(o.errors.size(), 1u);
}

}  // namespace

// ---- a load is one transaction ----

namespace {

const char* APPEND =
    "LOAD APPEND TABLE t  FROM STREAM RECORDS DELIMITED BY NEWLINE FIELDS TERMINATED BY '|'  PARALLEL 1,1 ;";
const char* REPLACE =
    "LOAD REPLACE TABLE t FROM STREAM RECORDS DELIMITED BY NEWLINE FIELDS TERMINATED BY '|'  PARALLEL 1,1 ;";

// Two old rows, which a cut load must leave as they are.
VorndConfig with_old_rows() {
  VorndConfig cfg = load_config();
  cfg.databases[0].second += "insert into t values(1, 'old', null), (2, 'old', null);";
  return cfg;
}

// Sends three batches of a load and returns once the third has been applied: its bad row's "W"
// has come back. No end marker follows.
void send_three_batches(Connection* c, const char* stmt) {
  Outcome o;
  client::RecoveryPoint rp(c);
  try {
    ASSERT_TRUE(open_stream(c, stmt, o)) << o.refusal;
    send_batch(c, 2, framed({"10|a||", "11|b||"}));
    send_batch(c, 1, framed({"12|c||"}));
    send_batch(c, 2, framed({"13|d||", "bad|e||"}));
    client::flush_send(c);
    ASSERT_TRUE(read_record(c, o));
    ASSERT_EQ(o.warnings.size(), 1u);
    EXPECT_EQ(o.warnings[0].rfind("row 5: ", 0), 0u) << o.warnings[0];
  } catch (const client::TransportFailure&) { ADD_FAILURE() << "the connection was lost during the load"; }
}

// Kills vornd with SIGKILL and waits until it is dead (a zombie that the fixture reaps).
bool kill_hard(const Vornd& srv) {
  ::kill(srv.pid(), SIGKILL);
  return vorn::testprobe::eventually(
      [&] {
        std::ifstream f("/proc/" + std::to_string(srv.pid()) + "/stat");
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const size_t close = all.rfind(')');
        return close == std::string::npos || all.compare(close + 2, 1, "Z") == 0;
      },
      5000);
}

// What the database file holds, read with SQLite itself (after vornd was killed): the count of
// the old rows and of the loaded ones.
std::pair<int, int> rows_in_file(const std::string& path) {
  sqlite3* db = nullptr;
  std::pair<int, int> n{-1, -1};
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "select sum(id < 10), sum(id >= 10) from t", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = {sqlite3_column_int(st, 0), sqlite3_column_int(st, 1)};
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

// A load cut after three batches, by a lost connection or a killed server, leaves the table as
// it was, the old rows of REPLACE included; in either mode of the session. Each batch used to
// commit on its own (13 of 22 kill -9 rounds left part of a file in the table).
TEST(LoadStream, ACutLoadLeavesTheTableAsItWas) {
  struct Case {
    const char* what;
    const char* stmt;
    bool auto_commit;
    bool kill;  // kill -9 the server; else the client closes its connection
  } cases[] = {
      {"APPEND, the client leaves", APPEND, true, false},
      {"REPLACE, the client leaves", REPLACE, true, false},
      {"APPEND with auto-commit off, the client leaves", APPEND, false, false},
      {"REPLACE with auto-commit off, the client leaves", REPLACE, false, false},
      {"REPLACE, kill -9", REPLACE, true, true},
      {"APPEND with auto-commit off, kill -9", APPEND, false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    VorndConfig cfg = with_old_rows();
    cfg.check_exit = !k.kill;
    Vornd srv(cfg);
    ASSERT_TRUE(srv.running()) << srv.error();
    {
      Conn c = login(srv, "test", k.auto_commit);
      ASSERT_TRUE(c);
      ASSERT_NO_FATAL_FAILURE(send_three_batches(c.get(), k.stmt));
      if (k.kill) { ASSERT_TRUE(kill_hard(srv)); }
    }
    if (k.kill) {
      EXPECT_EQ(rows_in_file(srv.db_path("test")), std::make_pair(2, 0));
      continue;
    }
    Conn other = login(srv);
    ASSERT_TRUE(other);
    EXPECT_TRUE(vorn::testprobe::eventually(
        [&] { return scalar(other.get(), "select count(*) from t") == 2; }, 3000));
    EXPECT_EQ(scalar(other.get(), "select count(*) from t where id < 10"), 2);
  }
}

// The final "K" follows the commit: a load that was answered survives a kill -9 of the server at
// once.
TEST(LoadStream, AnAnsweredLoadSurvivesAKilledServer) {
  VorndConfig cfg = with_old_rows();
  cfg.check_exit = false;
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  {
    Conn c = login(srv);
    ASSERT_TRUE(c);
    Outcome o = load(c.get(), REPLACE, {{2, framed({"10|a||", "11|b||"})}, {1, framed({"12|c||"})}});
    ASSERT_TRUE(o.ended);
    ASSERT_TRUE(kill_hard(srv));
  }
  EXPECT_EQ(rows_in_file(srv.db_path("test")), std::make_pair(0, 3));
}

// With auto-commit off a load is a savepoint of the session's open transaction: its rows join the
// transaction, which the session commits or rolls back; a load that stops with "E" undoes only
// its own rows.
TEST(LoadStream, WithAutoCommitOffTheLoadJoinsTheOpenTransaction) {
  Vornd srv(with_old_rows());
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn c = login(srv, "test", 0), other = login(srv);
  ASSERT_TRUE(c && other);
  ok(c.get(), "insert into t values(5, 'mine', null)");
  Outcome o = load(c.get(), APPEND, {{2, framed({"10|a||", "11|b||"})}});
  ASSERT_TRUE(o.ended);
  EXPECT_TRUE(o.errors.empty());
  std::string broken = framed({"13|x||"});
  broken[3] = 100;
  o = load(c.get(), APPEND, {{1, framed({"12|c||"})}, {1, broken}});
  ASSERT_TRUE(o.ended);
  EXPECT_EQ(o.errors.size(), 1u);
  EXPECT_EQ(scalar(c.get(), "select count(*) from t"), 5);  // old, mine, the first load's two
  EXPECT_EQ(scalar(other.get(), "select count(*) from t"), 2) << "nothing is committed yet";
  ok(c.get(), "commit");
  EXPECT_EQ(scalar(other.get(), "select count(*) from t"), 5);
  o = load(c.get(), REPLACE, {{1, framed({"20|z||"})}});
  ASSERT_TRUE(o.ended);
  EXPECT_EQ(scalar(c.get(), "select count(*) from t"), 1);
  ok(c.get(), "rollback");
  EXPECT_EQ(scalar(other.get(), "select count(*) from t"), 5);
}

}  // namespace
