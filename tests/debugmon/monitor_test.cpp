// The debug monitor against a running vornd: what it prints and when, its stop while the pipe is
// silent, its failures, a server that ends the pipe, and the own channel on the wire (through a
// recording relay). The output goes to a regular file, where the output layer buffers fully: what
// the test reads there without flushing was written out by the monitor itself.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "debugmon/monitor.h"
#include "tests/client/capture_output.h"
#include "tests/support/files.h"
#include "tests/support/relay.h"
#include "tests/support/vornd_client.h"

namespace vorn::debugmon {
namespace {

using testsupport::Vornd;
using testsupport::VorndConfig;

const std::string BEGIN = "Debug monitor beging:\r\n";
const std::string STOP = "Debug monitor stop.\r\n";
const std::string CREATE_FAILED = "Create Debug Connect failed.\r\n";
const std::string PIPE_FAILED = "Debug pipe open failed!\r\n";

// What has reached the file so far, without flushing the output layer.
std::string written(const testpeer::CaptureOutput& out) { return testsupport::read_file(out.path); }

// Waits (bounded) until the written output holds `text` after position `from`.
bool wait_written(const testpeer::CaptureOutput& out, const std::string& text, size_t from = 0) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (written(out).find(text, from) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits (bounded) until the monitor is off again.
bool wait_off(const Monitor& m) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (m.phase.load() != MonitorPhase::OFF)
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return true;
}

// vornd with `args`; the fixture gives its user the debug pipe (--debug-pipe), off by default.
VorndConfig server(std::vector<std::string> args = {}) {
  return testsupport::quiet_config("", std::move(args));
}

MonitorLogin login_of(const Vornd& srv, uint16_t port = 0, const char* mode = "NSSL", bool secure = false) {
  return {.mode = mode,
          .secure = secure,
          .host = "127.0.0.1",
          .port = port ? port : srv.port(),
          .database = "test",
          .user = srv.user(),
          .password = srv.password(),
          .encryptor = std::nullopt,
          .on_message = {}};
}

// The line vornd's pipe carries for a statement of another session.
std::string pipe_line(client::Connection* c, const std::string& sql) {
  testsupport::Result r = testsupport::ok(c, sql);
  (void)r;
  return sql + "\r\n";
}

// vornd, the output captured in a file, another session for the monitor to show, and the monitor
// started on it: its first line is out when a test begins.
class RunningMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(srv.running()) << srv.error();
    other = testsupport::login(srv);
    ASSERT_TRUE(other);
    ASSERT_EQ(monitor_switch(m, login_of(srv)), Switched::STARTED);
    ASSERT_TRUE(wait_written(out, BEGIN));
  }

  Vornd srv{server()};
  testpeer::CaptureOutput out;
  Monitor m;
  testsupport::Conn other;
};

TEST_F(RunningMonitor, ShowsAnotherSessionAsItRunsStopsWhileSilentAndStartsAgain) {
  EXPECT_EQ(m.phase.load(), MonitorPhase::RUNNING);
  for (const char* sql :
       {"create table seen(a integer)", "insert into seen values (1)", "select a from seen"}) {
    const size_t from = written(out).size();
    const std::string line = pipe_line(other.get(), sql);
    EXPECT_TRUE(wait_written(out, line, from)) << sql << "\n" << written(out);
  }
  // Nothing arrives now: the stop must wake the read, and is done when the switch returns.
  EXPECT_EQ(monitor_switch(m, login_of(srv)), Switched::STOPPED);
  EXPECT_EQ(m.phase.load(), MonitorPhase::OFF);
  std::string so_far = written(out);
  EXPECT_EQ(so_far.substr(so_far.size() - STOP.size()), STOP);
  EXPECT_EQ(so_far.find(BEGIN), 0u);

  // While off, nothing of the other session shows; a new start shows it again.
  pipe_line(other.get(), "select 'while_off'");
  ASSERT_EQ(monitor_switch(m, login_of(srv)), Switched::STARTED);
  ASSERT_TRUE(wait_written(out, BEGIN, so_far.size()));
  const std::string again = pipe_line(other.get(), "select 'after_restart'");
  EXPECT_TRUE(wait_written(out, again, so_far.size()));
  monitor_stop(m);
  const std::string all = written(out);
  EXPECT_EQ(all.find("while_off"), std::string::npos);
  EXPECT_EQ(all.substr(all.size() - STOP.size()), STOP);
  monitor_stop(m);  // a stop with none running does nothing
  EXPECT_EQ(written(out), all);
}

TEST_F(RunningMonitor, OutputLongerThanOneReadArrivesWhole) {
  // Lines of 1023 bytes and more (with the session prefix) need one read or several.
  for (size_t n : {1000u, 1023u, 3000u}) {
    const std::string sql = "select '" + std::string(n, 'x') + "'";
    EXPECT_TRUE(wait_written(out, pipe_line(other.get(), sql))) << n;
  }
  monitor_stop(m);
}

TEST(DebugMonitor, StopAskedWhileStartingEndsItWithoutBeginning) {
  // The answer to "Set debug_pipe on;" comes late: the second switch finds the monitor starting.
  Vornd srv(server({"--fault-delay", "400:debug_pipe"}));
  ASSERT_TRUE(srv.running()) << srv.error();
  testpeer::CaptureOutput out;
  Monitor m;
  ASSERT_EQ(monitor_switch(m, login_of(srv)), Switched::STARTED);
  EXPECT_EQ(monitor_switch(m, login_of(srv)), Switched::STOPPED);
  EXPECT_EQ(m.phase.load(), MonitorPhase::OFF);
  EXPECT_EQ(written(out), STOP);
}

TEST(DebugMonitor, ServerEndingThePipeEndsTheMonitor) {
  VorndConfig cfg = server();
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  testpeer::CaptureOutput out;
  Monitor m;
  ASSERT_EQ(monitor_switch(m, login_of(srv)), Switched::STARTED);
  ASSERT_TRUE(wait_written(out, BEGIN));
  srv.stop();
  EXPECT_TRUE(wait_off(m));
  EXPECT_EQ(written(out), BEGIN + STOP);
}

// Each failure returns the monitor to off at once, and the next switch tries again.
TEST(DebugMonitor, FailuresReportAndTheNextSwitchTriesAgain) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* database;
    std::string first, second;
  } cases[] = {
      {"second login refused once", {"--fault-refuse-logins", "1"}, "test", CREATE_FAILED, BEGIN},
      {"unknown database", {}, "nosuch", CREATE_FAILED, CREATE_FAILED},
      {"pipe refused", {"--no-debug-pipe"}, "test", PIPE_FAILED, PIPE_FAILED},  // vornd's default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Vornd srv(server(c.args));
    ASSERT_TRUE(srv.running()) << srv.error();
    testpeer::CaptureOutput out;
    Monitor m;
    MonitorLogin l = login_of(srv);
    l.database = c.database;
    ASSERT_EQ(monitor_switch(m, l), Switched::STARTED);
    ASSERT_TRUE(wait_written(out, c.first));
    EXPECT_TRUE(wait_off(m));
    EXPECT_EQ(written(out), c.first);
    ASSERT_EQ(monitor_switch(m, l), Switched::STARTED);
    ASSERT_TRUE(wait_written(out, c.second, c.first.size()));
    monitor_stop(m);
    EXPECT_EQ(m.phase.load(), MonitorPhase::OFF);
  }
}

TEST(DebugMonitor, OwnChannelModeKeepsTheLoginAndThePipeOffTheWire) {
  Vornd srv(server());
  ASSERT_TRUE(srv.running()) << srv.error();
  testsupport::Relay relay(srv.port());
  ASSERT_NE(relay.port, 0);
  testpeer::CaptureOutput out;
  testsupport::Conn other = testsupport::login(srv);
  ASSERT_TRUE(other);
  {
    Monitor m;
    ASSERT_EQ(monitor_switch(m, login_of(srv, relay.port, "ssl", true)), Switched::STARTED);
    ASSERT_TRUE(wait_written(out, BEGIN));
    EXPECT_TRUE(wait_written(out, pipe_line(other.get(), "select 'secret_marker'")));
  }  // the monitor's end stops it
  EXPECT_EQ(written(out).substr(written(out).size() - STOP.size()), STOP);
  auto links = relay.links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].from_client.substr(0, 5), "~ssl~");
  for (const std::string& clear : {std::string("debug_pipe"), srv.password(), std::string("login")})
    EXPECT_EQ(links[0].from_client.find(clear), std::string::npos) << clear;
  EXPECT_EQ(links[0].from_server.find("secret_marker"), std::string::npos);
}

}  // namespace
}  // namespace vorn::debugmon
