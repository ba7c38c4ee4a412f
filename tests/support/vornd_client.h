// The client library's side of the tests that run against vornd: owners that close a connection
// and free a result, a login with the fixture's credentials, and statement helpers that report a
// lost connection or a failed statement as a test failure. Needs vorn_client and GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "client/connection.h"
#include "client/execute.h"
#include "result/result.h"
#include "vornd_fixture.h"

namespace vorn::testsupport {

struct ConnCloser {
  void operator()(client::Connection* c) const { client::close_connection(c); }
};
using Conn = std::unique_ptr<client::Connection, ConnCloser>;

struct ResultFree {
  void operator()(result::ResultSet* r) const { result::result_free(r); }
};
using Result = std::unique_ptr<result::ResultSet, ResultFree>;

// A plain login to srv as the console makes it (character set GBK); null when refused. password
// and user default to the fixture's.
inline Conn login(const Vornd& srv, const char* db = "test", int auto_commit = 1,
                  const char* password = nullptr, const char* user = nullptr) {
  return Conn(client::connect_server({.host = srv.host().c_str(),
                                      .port = srv.port(),
                                      .database = db,
                                      .user = user ? user : srv.user().c_str(),
                                      .password = password ? password : srv.password().c_str(),
                                      .char_set = "GBK",
                                      .auto_commit = auto_commit != 0}));
}

// Runs sql; null when the connection was lost.
inline Result run(client::Connection* c, const std::string& sql) {
  return Result(client::execute_sql(c, sql.c_str()));
}

// Runs sql and expects success; returns the result.
inline Result ok(client::Connection* c, const std::string& sql) {
  Result r = run(c, sql);
  EXPECT_TRUE(r) << sql << ": no result (connection lost)";
  if (r) {
    EXPECT_EQ(result::result_ok(r.get()), 1)
        << sql << ": " << (result::result_message(r.get()) ? result::result_message(r.get()) : "");
  }
  return r;
}

// The first value of the first row of a query that must succeed (INTEGER or BIGINT); -999 when
// there is no row set, -998 when it has no row.
inline int64_t scalar(client::Connection* c, const std::string& sql) {
  Result r = ok(c, sql);
  if (!r || result::result_kind(r.get()) != result::RESULT_ROWS) return -999;
  result::ResultRow* row = result::result_next(r.get());
  if (!row) return -998;
  return result::result_column(r.get(), 0).type == 5 ? result::value_int32(row, 0)
                                                     : result::value_int64(row, 0);
}

}  // namespace vorn::testsupport
