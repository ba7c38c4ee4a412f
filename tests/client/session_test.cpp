// set_session_param: what it keeps in the Connection and which statement it sends.
#include "client/session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/internal.h"  // the session values a connection keeps
#include "client/wire.h"
#include "scripted_peer.h"

using namespace vorn;
using namespace vorn::client;
using testpeer::be;
using testpeer::PairedConnection;
using testpeer::Response;
using testpeer::statement_request;

namespace {

// Gives the connection fields a heap copy from strdup, so that none of them points into a string
// literal.
char* dup(const char* s) { return strdup(s); }

}  // namespace

// Each case runs on a new PairedConnection with the same preset values, so no case sees what
// another one stored. The check runs right after the call and before the sent bytes are read.
TEST(SetSessionParam, StatementsAndStoredValues) {
  struct Case {
    const char* name;
    const char* value;
    const char* sent;  // nullptr: nothing is sent
    void (*check)(const Connection*);
  };
  // A null value clears the three text settings but leaves lock_timeout at 5 and auto_commit at 0.
  // Names and the words on and off match by exact case, so "CHAR_SET" and "ON" change nothing. A
  // quote is doubled only in the statement: it's goes out as it''s while the connection keeps
  // it's. lock_timeout takes the leading number, so "  -42x" gives -42, "abc" gives 0, and
  // 99999999999 is held at 2147483647.
  const Case cases[] = {
      {"char_set", "UTF8", "set client_encoding to 'UTF8'",
       [](const Connection* c) { EXPECT_STREQ(c->char_set, "UTF8"); }},
      {"char_set", nullptr, nullptr, [](const Connection* c) { EXPECT_EQ(c->char_set, nullptr); }},
      {"iso_level", "serializable", "set transaction isolation  'serializable'",
       [](const Connection* c) { EXPECT_STREQ(c->iso_level, "serializable"); }},
      {"iso_level", nullptr, nullptr, [](const Connection* c) { EXPECT_EQ(c->iso_level, nullptr); }},
      {"time_zone", "+08:00", "set time zone '+08:00'",
       [](const Connection* c) { EXPECT_STREQ(c->time_zone, "+08:00"); }},
      {"time_zone", "it's'; drop table t; --", "set time zone 'it''s''; drop table t; --'",
       [](const Connection* c) { EXPECT_STREQ(c->time_zone, "it's'; drop table t; --"); }},
      {"lock_timeout", "15", "set lock_timeout to 15",
       [](const Connection* c) { EXPECT_EQ(c->lock_timeout, 15); }},
      {"lock_timeout", "abc", "set lock_timeout to 0",
       [](const Connection* c) { EXPECT_EQ(c->lock_timeout, 0); }},
      {"lock_timeout", "  -42x", "set lock_timeout to -42",
       [](const Connection* c) { EXPECT_EQ(c->lock_timeout, -42); }},
      {"lock_timeout", "+7", "set lock_timeout to 7",
       [](const Connection* c) { EXPECT_EQ(c->lock_timeout, 7); }},
      {"lock_timeout", "99999999999", "set lock_timeout to 2147483647",
       [](const Connection* c) { EXPECT_EQ(c->lock_timeout, INT32_MAX); }},
      {"lock_timeout", nullptr, nullptr, [](const Connection* c) { EXPECT_EQ(c->lock_timeout, 5); }},
      {"auto_commit", "off", "set auto commit off",
       [](const Connection* c) { EXPECT_EQ(c->auto_commit, 0); }},
      {"auto_commit", "on", "set auto commit on", [](const Connection* c) { EXPECT_EQ(c->auto_commit, 1); }},
      {"auto_commit", "ON", nullptr, [](const Connection* c) { EXPECT_EQ(c->auto_commit, 0); }},
      {"auto_commit", "yes", nullptr, [](const Connection* c) { EXPECT_EQ(c->auto_commit, 0); }},
      {"auto_commit", nullptr, nullptr, [](const Connection* c) { EXPECT_EQ(c->auto_commit, 0); }},
      {"unknown", "x", nullptr, [](const Connection* c) { EXPECT_STREQ(c->char_set, "GBK"); }},
      {"CHAR_SET", "x", nullptr, [](const Connection* c) { EXPECT_STREQ(c->char_set, "GBK"); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + " = " + (k.value ? k.value : "(none)"));
    PairedConnection p;
    // The presets make a kept value visible: GBK still there after an unknown name shows that
    // char_set was not touched, and 5 shows that a null lock_timeout was ignored.
    p.c->char_set = dup("GBK");
    p.c->iso_level = dup("read committed");
    p.c->time_zone = dup("+00:00");
    p.c->lock_timeout = 5;
    p.c->auto_commit = 0;
    // The answer is queued before the call because this one thread plays both sides and could not
    // send it while the call is running. It carries an error ahead of the closing 'K', yet the
    // checks still expect the new value to be stored.
    if (k.sent) p.peer.send(Response().tag('E').text("whatever the server says").tag('K').bytes());
    set_session_param(p.c, k.name, k.value);
    k.check(p.c);
    if (k.sent) {
      std::string expected = statement_request(k.sent) + be<int32_t>(0);
      EXPECT_EQ(p.peer.read_exact(expected.size()), expected);
    } else {
      // With no statement expected there is no length to read, so whatever has arrived is
      // collected and must be empty.
      p.peer.drain(20);
      EXPECT_EQ(p.peer.got, "");
    }
  }
}

TEST(SetSessionParam, LostConnectionKeepsTheNewValueAndIsNotReported) {
  PairedConnection p;
  // The peer is gone before the call, so the exchange cannot succeed. The call returns nothing and
  // must not throw, which leaves connection_open as the way to notice the loss.
  p.peer.close();
  set_session_param(p.c, "char_set", "UTF8");
  EXPECT_STREQ(p.c->char_set, "UTF8");
  EXPECT_FALSE(connection_open(p.c));
}
