// The idle limit read after a login ("show max_idle_time"), against a scripted server: a number
// becomes the limit; no row, a NULL, an error or a lost connection mean that there is none.
#include <gtest/gtest.h>

#include <string>

#include "../client/scripted_peer.h"
#include "client/connection.h"
#include "console/execute.h"
#include "result/result.h"

namespace vorn::console {
namespace {

using testpeer::be;
using testpeer::PeerSocket;
using testpeer::Response;
using testpeer::ScriptedPeer;

// Logs the console in, answers "show max_idle_time" with `answer` (nothing: close instead).
std::optional<int32_t> idle_limit_with(const std::string& answer) {
  ScriptedPeer peer([&](PeerSocket& s) {
    s.read_until("version = '202'");
    s.send("K");
    s.read_until("show max_idle_time");
    // Then the text's zero byte and the parameter count.
    s.read_exact(s.got.find("show max_idle_time") + 18 + 5, 0);
    if (!answer.empty()) s.send(answer);
    s.close();
  });
  ConsoleState st;
  client::Connection* c = client::connect_server({.host = "127.0.0.1",
                                                  .port = peer.port(),
                                                  .database = "test",
                                                  .user = "u",
                                                  .password = "p",
                                                  .char_set = "GBK"});
  EXPECT_NE(c, nullptr);
  st.conn.reset(c);
  st.max_idle_time = -5;  // whatever was there before is replaced
  read_idle_limit(st);
  peer.join();
  EXPECT_GT(st.last_activity, 0);
  return st.max_idle_time;
}

TEST(IdleLimitRead, FromTheServersAnswer) {
  using namespace result;
  auto one_value = [](int32_t type, const std::string& value) {
    return Response().columns({{"max_idle_time", type}}).row({value}).tag('K').bytes();
  };
  EXPECT_EQ(idle_limit_with(one_value(TYPE_INTEGER, be<int32_t>(7))), 7);
  EXPECT_EQ(idle_limit_with(one_value(TYPE_INTEGER, be<int32_t>(0))), 0);
  EXPECT_EQ(idle_limit_with(one_value(TYPE_SMALLINT, be<int16_t>(-3))), -3);
  // A BIGINT beyond the 32-bit range is the nearest 32-bit limit, never a wrapped one.
  EXPECT_EQ(idle_limit_with(one_value(TYPE_BIGINT, be<int64_t>(int64_t{1} << 40))), INT32_MAX);
  EXPECT_EQ(idle_limit_with(one_value(TYPE_BIGINT, be<int64_t>(-(int64_t{1} << 40)))), INT32_MIN);
  // No row, a NULL, a value that is no integer, an error, a lost connection: no limit at all.
  EXPECT_EQ(idle_limit_with(Response().columns({{"max_idle_time", TYPE_INTEGER}}).tag('K').bytes()),
            std::nullopt);
  EXPECT_EQ(
      idle_limit_with(Response().columns({{"max_idle_time", TYPE_INTEGER}}).tag('R').i32(0).tag('K').bytes()),
      std::nullopt);
  EXPECT_EQ(idle_limit_with(one_value(TYPE_CHAR, "1800")), std::nullopt);
  EXPECT_EQ(idle_limit_with(Response().tag('E').text("unknown parameter").tag('K').bytes()), std::nullopt);
  EXPECT_EQ(idle_limit_with(""), std::nullopt);
}

}  // namespace
}  // namespace vorn::console
