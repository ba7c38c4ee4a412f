// scripts/demo at a real pseudo-terminal, on the programs of this build and a small demo database:
// Ctrl+C stops a listing or a waiting statement and the server stays; vornd ends with the console,
// also when the console or the script is killed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/e2e/console_run.h"

namespace vorn::e2e {
namespace {

// True when something accepts TCP connections on 127.0.0.1:port.
bool listening(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Waits (bounded) until nothing listens on the port any more.
bool stops_listening(int port, int ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!listening(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The pid of the process named `name` whose parent is `parent`, or -1.
pid_t child_named(pid_t parent, const std::string& name) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "stat");
    std::string pid, comm, state;
    pid_t ppid = -1;
    if (f >> pid >> comm >> state >> ppid && ppid == parent && comm == "(" + name + ")")
      return std::stoi(pid);
  }
  return -1;
}

class Demo : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vornsql-demo-XXXXXX";
    data_ = ::mkdtemp(tmpl);
    char work[] = "/tmp/vornsql-demo-cwd-XXXXXX";
    work_ = ::mkdtemp(work);
    // A twentieth of the demo's million rows keeps the database quick to make; the listing is
    // still far longer than the time it takes to press Ctrl+C.
    c_ = std::make_unique<PtyConsole>(
        std::vector<std::string>{},
        PtyStart{.program = std::string(VORN_SOURCE_DIR) + "/scripts/demo",
                 .env = {std::string("VORN_DEMO_BIN=") + VORN_BIN_DIR, "VORN_DEMO_DATA=" + data_,
                         "VORN_DEMO_ROWS=50000", "VORN_DEMO_VORND_ARGS=--fault-delay 1500:SLOW"},
                 .cwd = work_});
    ASSERT_TRUE(c_->wait_for("SQL> ", 0, 120000)) << c_->out;
    const size_t at = c_->out.find("vornd listens on 127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << c_->out;
    port_ = std::atoi(c_->out.c_str() + at + 27);
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    std::filesystem::remove_all(data_);
    std::filesystem::remove_all(work_);
  }

  // A query after a Ctrl+C: the same server answers it on the same connection.
  void query_succeeds(size_t from) {
    ASSERT_TRUE(c_->wait_for("SQL> ", from)) << c_->out.substr(from);
    const size_t at = c_->out.size();
    c_->send("select id from big where id = 7;\r");
    ASSERT_TRUE(c_->wait_for("\n7 |\r\r\n\r\r\nTotal 1 records.", at, 20000)) << c_->out.substr(at);
    EXPECT_EQ(c_->out.find("Net disconnect", at), std::string::npos) << c_->out.substr(at);
  }

  std::string data_;
  std::string work_;  // the folder the demo is started in
  std::unique_ptr<PtyConsole> c_;
  int port_ = 0;
};

TEST_F(Demo, CtrlCStopsTheListingAndTheWaitAndTheServerStays) {
  size_t from = c_->out.size();
  c_->send("select * from big;\r");
  ASSERT_TRUE(c_->wait_for("\n100 | ", from, 20000)) << c_->out.substr(from, 2000);
  c_->send("\x03");
  ASSERT_TRUE(c_->wait_for(" records.\r\r\n", from, 20000));
  EXPECT_EQ(c_->out.find("Total 50000 records.", from), std::string::npos) << "the listing ran to its end";
  query_succeeds(from);

  from = c_->out.size();
  c_->send("select id from big where id = 9 and 'SLOW' <> '';\r");
  ASSERT_TRUE(c_->wait_for("<> '';\r\n", from)) << c_->out.substr(from);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  c_->send("\x03");
  ASSERT_TRUE(c_->wait_for(" records.\r\r\n", from, 20000)) << c_->out.substr(from);
  query_succeeds(from);

  c_->send("exit\r");
  EXPECT_EQ(c_->wait_exit(), 0);
  EXPECT_TRUE(stops_listening(port_)) << "vornd outlived the demo";
}

// With the script killed before the console, no trap can run: vornd's lifeline, whose writing end
// the script and the console held, ends it.
// The console works in the folder the user started the demo in: a spool file lands there, not in
// the checkout.
TEST_F(Demo, TheConsoleKeepsTheUsersWorkingFolder) {
  const size_t from = c_->out.size();
  c_->send("spool demo-spool.txt\rselect id from big where id = 7;\rspool off\rexit\r");
  EXPECT_EQ(c_->wait_exit(20000), 0) << c_->out.substr(from);
  EXPECT_TRUE(std::filesystem::exists(work_ + "/demo-spool.txt")) << c_->out.substr(from);
  EXPECT_FALSE(std::filesystem::exists(std::string(VORN_SOURCE_DIR) + "/demo-spool.txt"));
  EXPECT_NE(read_file(work_ + "/demo-spool.txt").find("7 |"), std::string::npos);
}

TEST_F(Demo, TheServerEndsWhenScriptAndConsoleAreKilled) {
  const pid_t console = child_named(c_->pid, "vornsql");
  ASSERT_GT(console, 0);
  ASSERT_EQ(::kill(c_->pid, SIGKILL), 0);
  ::kill(console, SIGKILL);  // it may have gone already with the terminal's hang-up
  EXPECT_TRUE(stops_listening(port_)) << "vornd outlived the demo";
}

TEST_F(Demo, TheScriptStopsTheServerWhenTheConsoleIsKilled) {
  const pid_t console = child_named(c_->pid, "vornsql");
  ASSERT_GT(console, 0);
  ASSERT_EQ(::kill(console, SIGKILL), 0);
  EXPECT_NE(c_->wait_exit(), -1);
  EXPECT_TRUE(stops_listening(port_)) << "vornd outlived its killed console";
}

}  // namespace
}  // namespace vorn::e2e
