// The execute operations' request bytes, their refusals, and their transport-failure results.
#include "client/execute.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/wire.h"
#include "scripted_peer.h"

using namespace vorn;
using namespace vorn::client;
using namespace vorn::result;
using testpeer::be;
using testpeer::PairedConnection;
using testpeer::Response;
using testpeer::statement_request;

namespace {

// Builds one parameter as it stands on the wire: an int16 0, an int16 1, the int16 type, the int32
// byte length, then the bytes with no terminator. For TYPE_CLOB and "t" that is 2 + 2 + 2 + 4 + 1
// = 11 bytes.
std::string param(int16_t type, const std::string& bytes) {
  std::string s = be<int16_t>(0);
  s.append(be<int16_t>(1))
      .append(be<int16_t>(type))
      .append(be<int32_t>(static_cast<int32_t>(bytes.size())))
      .append(bytes);
  return s;
}

}  // namespace

TEST(ExecuteSql, RequestBytesAndResult) {
  const std::string texts[] = {"update t set a=1;",
                               "select '" + std::string(5000, 'x') + "'"};  // the long one goes out directly
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    PairedConnection p;
    // The response is queued before the request goes out, so one thread can play both ends without
    // waiting on itself.
    p.peer.send(Response().tag('U').i32(2).tag('K').bytes());
    ResultSet* r = execute_sql(p.c, text.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(result_updated_count(r), 2);
    // The int32 0 is the parameter count, so a plain statement has the same bytes as
    // execute_params with an empty list.
    std::string expected = statement_request(text) + be<int32_t>(0);
    EXPECT_EQ(p.peer.read_exact(expected.size()), expected);
    // read_exact stops at the expected size, so surplus bytes would show up only in a further
    // drain.
    p.peer.drain(20);
    EXPECT_EQ(p.peer.got, expected) << "nothing more than the request";
    result_free(r);
  }
}

TEST(ExecuteSql, BrokenConnectionGivesNone) {
  PairedConnection p;
  p.peer.close();
  EXPECT_EQ(execute_sql(p.c, "select 1"), nullptr);
  EXPECT_FALSE(connection_open(p.c));
  EXPECT_EQ(execute_sql(p.c, "select 1"), nullptr) << "and every later one fails too";
}

TEST(ExecuteParams, RequestBytes) {
  struct Param {
    std::string bytes;
    int32_t kind;
  };
  struct Case {
    const char* name;
    const char* statement;
    std::vector<Param> params;
    int16_t fixed_type;      // -1: execute_params (each kind its own type), else execute_params_as
    std::string after_text;  // what follows the statement text: the count and the parameters
  };
  const std::string big(10000, 'L');
  // In the first case an empty binary value goes in with length 0 and is expected out with length
  // 1 and a single zero byte. In the second, both values are PARAM_BINARY yet carry TYPE_CLOB: the
  // fixed type overrides the kind's own.
  const Case cases[] = {
      {"each kind its own type; an empty file is one NUL byte",
       "insert into t values(?, ?, ?)",
       {{"\x01\x02", PARAM_BINARY}, {"text", PARAM_TEXT}, {"", PARAM_BINARY}},
       -1,
       be<int32_t>(3) + param(TYPE_BLOB, "\x01\x02") + param(TYPE_CLOB, "text") +
           param(TYPE_BLOB, std::string(1, '\0'))},
      {"the fixed-type variant, with a value large enough to go out directly",
       "x",
       {{big, PARAM_BINARY}, {"t", PARAM_BINARY}},
       TYPE_CLOB,
       be<int32_t>(2) + param(TYPE_CLOB, big) + param(TYPE_CLOB, "t")},
      {"no parameters: a count of 0", "select 1", {}, -1, be<int32_t>(0)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PairedConnection p;
    ParamList* list = param_list_new(k.statement);
    // Slots count from 0. The statement "x" has no question mark and still takes two values, so
    // the placeholders do not limit the list.
    for (size_t i = 0; i < k.params.size(); ++i)
      ASSERT_TRUE(param_list_set(list, static_cast<int32_t>(i), k.params[i].bytes.data(),
                                 static_cast<int64_t>(k.params[i].bytes.size()), k.params[i].kind));
    p.peer.send(Response().tag('I').text("1").tag('K').bytes());
    ResultSet* r = k.fixed_type < 0 ? execute_params(p.c, list) : execute_params_as(p.c, list, k.fixed_type);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(result_inserted_count(r), 1);
    std::string expected = statement_request(k.statement) + k.after_text;
    EXPECT_EQ(p.peer.read_exact(expected.size()), expected);
    result_free(r);
    // Execution leaves the list with its caller, who frees it separately from the result.
    param_list_free(list);
  }
}

TEST(ExecuteParams, EmptySlotIsRefusedBeforeAnythingIsSent) {
  PairedConnection p;
  ParamList* list = param_list_new("insert into t values(?, ?, ?)");
  // Slots 0 and 2 are filled and the middle one is skipped, so "Parameter 1" in the message counts
  // from 0.
  ASSERT_TRUE(param_list_set(list, 0, "a", 1, PARAM_TEXT));
  ASSERT_TRUE(param_list_set(list, 2, "c", 1, PARAM_TEXT));
  ResultSet* r = execute_params(p.c, list);
  // A refusal gives a complete result holding an error, while a broken connection gives nullptr.
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(result_ok(r), 0);
  EXPECT_EQ(result_message_level(r), MSG_ERROR);
  EXPECT_STREQ(result_message(r), "Parameter 1 has no value; nothing was sent");
  EXPECT_TRUE(result_complete(r));
  p.peer.drain(30);
  EXPECT_EQ(p.peer.got, "");
  EXPECT_TRUE(connection_open(p.c));
  result_free(r);
  param_list_free(list);
}

TEST(ExecuteParams, BrokenConnectionGivesNone) {
  PairedConnection p;
  ParamList* list = param_list_new("select ?");
  std::string big(5000, 'b');
  // The list is filled completely before the peer closes, so a missing value cannot be the reason
  // for the failure.
  ASSERT_TRUE(param_list_set(list, 0, big.data(), 5000, PARAM_BINARY));
  p.peer.close();
  EXPECT_EQ(execute_params(p.c, list), nullptr);
  param_list_free(list);
}
