// The LOAD ... FROM STREAM exchange against vornd, driven with the client library's wire
// primitives: verdict, the 8-byte exchange, framed batches, the "W"/"E" records and the final "K".
#include <gtest/gtest.h>

#include <memory>

#include "../support/vornd_client.h"
#include "../support/vornd_fixture.h"
#include "client/connection.h"
#include "client/execute.h"
#include "client/wire.h"
#include "result/result.h"

using namespace vorn;
using client::Connection;
using testsupport::Conn;
using testsupport::login;
using testsupport::scalar;
using testsupport::Vornd;
using testsupport::VorndConfig;

namespace {

struct Outcome {
  bool accepted = false;
  std::string refusal;                // the "E" text of a refused statement
  std::vector<std::string> warnings;  // "W" records
  std::vector<std::string> errors;    // "E" records during the stream
  bool ended = false;                 // "K" arrived
};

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

// Runs one load: the statement, then each batch (its declared row count and bytes), the end.
Outcome load(Connection* c, const std::string& stmt,
             const std::vector<std::pair<int32_t, std::string>>& batches) {
  Outcome o;
  client::RecoveryPoint rp(c);
  try {
    client::send_statement(c, stmt.c_str());
    unsigned char tag = client::read_byte(c);
    if (tag == 'E') {
      int32_t n = client::read_int32(c);
      o.refusal.resize(static_cast<size_t>(n));
      client::read_exact(c, o.refusal.data(), o.refusal.size());
      client::read_byte(c);
      return o;
    }
    o.accepted = true;
    char zero[8] = {0};
    client::put_bytes(c, zero, 8);
    client::flush_send(c);
    client::read_int64(c);
    for (const auto& [rows, bytes] : batches) {
      client::put_int32(c, rows);
      client::put_int32(c, static_cast<int32_t>(bytes.size()));
      client::put_bytes(c, bytes.data(), bytes.size());
    }
    client::put_int32(c, 0);
    client::flush_send(c);
    while (true) {
      tag = client::read_byte(c);
      if (tag == 'K') break;
      if (tag != 'W' && tag != 'E') {
        ADD_FAILURE() << "unexpected tag " << int(tag);
        break;
      }
      int32_t n = client::read_int32(c);
      std::string t(static_cast<size_t>(n), '\0');
      client::read_exact(c, t.data(), t.size());
      (tag == 'W' ? o.warnings : o.errors).push_back(t);
    }
    o.ended = true;
  } catch (const client::TransportFailure&) {}
  return o;
}

const char* STMT =
    "LOAD TABLE t         FROM STREAM RECORDS DELIMITED BY NEWLINE FIELDS TERMINATED BY '|'  PARALLEL 1,1 ;";

VorndConfig load_config() {
  VorndConfig cfg;
  cfg.databases = {{"test", "create table t(id integer not null, name varchar(10), d date);"}};
  return cfg;
}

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
  EXPECT_EQ(o.warnings[0].rfind("row 2: ", 0), 0u) << o.warnings[0];
  EXPECT_EQ(o.warnings[3].rfind("row 5: ", 0), 0u) << o.warnings[3];
  EXPECT_NE(o.warnings[4].find("NOT NULL"), std::string::npos) << o.warnings[4];
  EXPECT_EQ(scalar(c.get(), "select count(*) from t"), 3);
  EXPECT_EQ(scalar(c.get(), "select count(*) from t where d is null and id = 5"), 1);
  // The session goes on after the stream.
  EXPECT_EQ(scalar(c.get(), "select count(*) from t where id = 6 and d = '2024-02-29'"), 1);
}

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
