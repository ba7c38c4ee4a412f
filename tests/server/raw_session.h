// What the server tests do with a raw client against the fixture's vornd: log in, take the first
// message of a response, and check that the server is still there and serving. Header-only.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "../support/vornd_fixture.h"
#include "raw_client.h"

namespace vorn::testraw {

// True while the server's process exists.
inline bool alive(const testsupport::Vornd& srv) { return ::kill(srv.pid(), 0) == 0; }

// A logged-in raw session on database test of the fixture's user (or of user with password).
inline bool log_in(RawClient& c, const testsupport::Vornd& srv, const std::string& user = "",
                   const std::string& pw = "") {
  return c.connect(srv.port()) &&
         c.login("test", user.empty() ? srv.user() : user, pw.empty() ? srv.password() : pw) == 'K';
}

// The first message of the response to sql ("E" text, or the tag of a row set).
inline Message first_message(RawClient& c, const std::string& sql) {
  bool ok = false;
  std::vector<Message> r = c.run(sql, &ok);
  if (ok && !r.empty()) return r[0];
  Message none;
  none.tag = '?';
  none.text = "no response";
  return none;
}

// A fresh login and one statement still work: the server survived whatever came before.
inline void expect_serving(const testsupport::Vornd& srv) {
  RawClient c;
  ASSERT_TRUE(log_in(c, srv));
  bool ok = false;
  auto r = c.run("select 1 from dual", &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].rows.size(), 1u);
}

}  // namespace vorn::testraw
