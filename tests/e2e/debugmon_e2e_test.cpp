// vornsql's "#" against a running vornd, through pipes (standard output fully buffered): the
// monitor shows another session's statements while the console waits for input, "#" stops it
// before the next prompt and starts it again, EXIT and LOGIN stop it, nothing of "#" reaches the
// server, and in the own-channel mode the monitor's connection is enciphered too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/console_run.h"
#include "tests/support/relay.h"
#include "tests/support/vornd_client.h"

namespace vorn::e2e {
namespace {

const std::string BEGIN = "Debug monitor beging:\r\n";
const std::string STOP = "Debug monitor stop.\r\n";

// True when every text of `parts` occurs in s, each after the one before.
::testing::AssertionResult in_order(const std::string& s, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& p : parts) {
    size_t f = s.find(p, at);
    if (f == std::string::npos)
      return ::testing::AssertionFailure() << "missing, in order: " << p << "\n" << s;
    at = f + p.size();
  }
  return ::testing::AssertionSuccess();
}

class DebugMonitorConsole : public ::testing::Test {
 protected:
  DebugMonitorConsole() {
    // The fixture gives the user the debug pipe (--debug-pipe). A "#" that reached the server on
    // the console's connection would lose that connection.
    srv_ = std::make_unique<Vornd>(testsupport::quiet_config("", {"--fault-drop-at", "#"}));
  }
  void SetUp() override { ASSERT_TRUE(srv_->running()) << srv_->error(); }

  std::vector<std::string> args(const std::string& mode = "NSSL", uint16_t port = 0) const {
    return login_args(*srv_, mode, port);
  }
  // Runs sql on a session of its own (the "other session" the monitor shows).
  std::function<void()> other_runs(const std::string& sql) {
    return [this, sql] {
      testsupport::Conn c = testsupport::login(*srv_);
      ASSERT_TRUE(c);
      testsupport::ok(c.get(), sql);
    };
  }

  std::unique_ptr<Vornd> srv_;
};

TEST_F(DebugMonitorConsole, ShowsAnotherSessionStopsStartsAgainAndExitStopsIt) {
  RunResult r = run_piped(args(), {{"#\n"},
                                   {"", BEGIN, other_runs("select 'from_other_1'")},
                                   {"select 'own' as x;\n", "select 'from_other_1'\r\n"},
                                   // The own statement's line comes over the monitor's connection,
                                   // which may be behind the console's answer.
                                   {"#\n", ": select 'own' as x;\r\n"},
                                   {"#\n", STOP},
                                   {"", BEGIN, other_runs("select 'from_other_2'"), 2},
                                   {"exit\n", "select 'from_other_2'\r\n"}});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(in_order(r.out, {P, BEGIN, ": select 'from_other_1'\r\n", ": select 'own' as x;\r\n", STOP + P,
                               BEGIN, ": select 'from_other_2'\r\n", STOP}));
  EXPECT_EQ(occurrences(r.out, BEGIN), 2);
  EXPECT_EQ(occurrences(r.out, STOP), 2);  // the second one by EXIT, after the last prompt
  EXPECT_EQ(r.out.substr(r.out.size() - STOP.size()), STOP);
  EXPECT_EQ(r.out.find("Net disconnect"), std::string::npos);
}

TEST_F(DebugMonitorConsole, LoginStopsIt) {
  const std::string answers = prompt_answers(*srv_);
  RunResult r = run_piped(
      args(), {{"#\n"}, {"login\n" + answers, BEGIN}, {"exit\n", "Connect ok.\r\n" + P, nullptr, 2}});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(in_order(r.out, {BEGIN, STOP, "VORNDB Windows Console", "Please input server URL:"}));
  EXPECT_EQ(occurrences(r.out, STOP), 1);
}

TEST_F(DebugMonitorConsole, OwnChannelConsoleMonitorsThroughTheOwnChannel) {
  testsupport::Relay relay(srv_->port());
  ASSERT_NE(relay.port, 0);
  RunResult r = run_piped(args("ssl", relay.port), {{"#\n"},
                                                    {"", BEGIN, other_runs("select 'from_other'")},
                                                    {"#\n", "select 'from_other'\r\n"},
                                                    {"exit\n", STOP}});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(in_order(r.out, {"Connect ok.\r\n", BEGIN, ": select 'from_other'\r\n", STOP + P}));
  // The console's connection and the monitor's both began the own channel's handshake; the debug
  // line never crossed in clear.
  auto links = relay.links();
  ASSERT_EQ(links.size(), 2);
  for (const auto& l : links) {
    EXPECT_EQ(l.from_client.substr(0, 5), "~ssl~");
    EXPECT_EQ(l.from_server.find("from_other"), std::string::npos);
    EXPECT_EQ(l.from_client.find("debug_pipe"), std::string::npos);
  }
}

// Each failure leaves the console at its prompt; the next "#" tries again.
TEST(DebugMonitorConsoleFailures, ReportedAndTriedAgain) {
  struct Case {
    std::vector<std::string> server_args;
    std::string message;
  } cases[] = {
      {{"--max-sessions", "1"}, "Create Debug Connect failed.\r\n"},  // the console holds the one session
      {{"--no-debug-pipe"}, "Debug pipe open failed!\r\n"},           // vornd's default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Vornd srv(testsupport::quiet_config("", c.server_args));
    ASSERT_TRUE(srv.running()) << srv.error();
    RunResult r =
        run_piped(login_args(srv),
                  {{"#\n"}, {"#\n", c.message}, {"select 'still here' as x;\n", c.message, nullptr, 2}});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(occurrences(r.out, c.message), 2) << r.out;
    EXPECT_EQ(r.out.find(BEGIN), std::string::npos);
    EXPECT_TRUE(in_order(r.out, {c.message, c.message, "still here|"}));
  }
}

}  // namespace
}  // namespace vorn::e2e
