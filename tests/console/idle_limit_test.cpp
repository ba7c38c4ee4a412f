// The idle limit read after a login ("show max_idle_time"), against a scripted server: a number
// becomes the limit; no row, a NULL, an error or a lost connection mean that there is none.
#include <gtest/gtest.h>

#include <string>

#include "../client/scripted_peer.h"
#include "client/connection.h"
#include "console/loop.h"
#include "present/result.h"

namespace vorn::console {
namespace {

using testpeer::PeerSocket;
using testpeer::Response;
using testpeer::ScriptedPeer;

std::string be32(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  return std::string{static_cast<char>(u >> 24), static_cast<char>(u >> 16),
                     static_cast<char>(u >> 8), static_cast<char>(u)};
}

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
  client::Connection* c = client::connect_server(nullptr, "127.0.0.1", peer.port(), "test", "u",
                                                 "p", nullptr, "GBK", nullptr, nullptr, 0, 1, 0, 0);
  EXPECT_NE(c, nullptr);
  st.conn.reset(c);
  st.max_idle_time = -5;  // whatever was there before is replaced
  read_idle_limit(st);
  peer.join();
  EXPECT_GT(st.last_activity, 0);
  return st.max_idle_time;
}

TEST(IdleLimitRead, FromTheServersAnswer) {
  using present::TYPE_INTEGER;
  EXPECT_EQ(idle_limit_with(Response().columns({{"max_idle_time", TYPE_INTEGER}})
                                .tag('R').i32(4).raw(be32(7)).tag('K').bytes()),
            7);
  EXPECT_EQ(idle_limit_with(Response().columns({{"max_idle_time", TYPE_INTEGER}})
                                .tag('R').i32(4).raw(be32(0)).tag('K').bytes()),
            0);
  // No row, a NULL, an error, a lost connection: no limit at all.
  EXPECT_EQ(idle_limit_with(Response().columns({{"max_idle_time", TYPE_INTEGER}}).tag('K').bytes()),
            std::nullopt);
  EXPECT_EQ(idle_limit_with(Response().columns({{"max_idle_time", TYPE_INTEGER}})
                                .tag('R').i32(0).tag('K').bytes()),
            std::nullopt);
  EXPECT_EQ(idle_limit_with(Response().tag('E').text("unknown parameter").tag('K').bytes()),
            std::nullopt);
  EXPECT_EQ(idle_limit_with(""), std::nullopt);
}

}  // namespace
}  // namespace vorn::console
