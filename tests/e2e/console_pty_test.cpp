// vornsql on a real pseudo-terminal: the masked password read from the terminal's keys, the
// page pause of a listing, and Ctrl+C stopping a long listing without ending the console.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/console_run.h"
#include "tests/support/vornd_fixture.h"

namespace vorn::e2e {
namespace {

const char* SCHEMA =
    "create table r(k integer);"
    "insert into r with recursive c(x) as (select 1 union all select x + 1 from c where x < 7)"
    " select x from c;"
    "create table big(k integer);"
    "insert into big with recursive c(x) as (select 1 union all select x + 1 from c where x < 200000)"
    " select x from c;";

std::unique_ptr<Vornd> start_server(const std::string& password, std::vector<std::string> args = {}) {
  VorndConfig cfg = testsupport::quiet_config(SCHEMA, std::move(args));
  cfg.password = password;
  return std::make_unique<Vornd>(cfg);
}

// What the console printed for the password keys: the output from `from`, without the line end
// that the terminal may still be echoing for the user-name line when the password prompt is out.
std::string password_echo(const PtyConsole& c, size_t from) {
  std::string seg = c.out.substr(from);
  while (seg.rfind("\r\n", 0) == 0) seg.erase(0, 2);
  return seg;
}

// Answers the word prompts of the bootstrap, then waits for the password prompt.
void answer_word_prompts(PtyConsole& c, const Vornd& srv) {
  ASSERT_TRUE(c.wait_for("Please input server URL:")) << c.out;
  c.send("127.0.0.1\r");
  ASSERT_TRUE(c.wait_for("Please input server port:")) << c.out;
  c.send(std::to_string(srv.port()) + "\r");
  ASSERT_TRUE(c.wait_for("Please input database name:")) << c.out;
  c.send("test\r");
  ASSERT_TRUE(c.wait_for("Please input user name:")) << c.out;
  c.send(srv.user() + "\r");
  ASSERT_TRUE(c.wait_for("Please input password:")) << c.out;
  ASSERT_TRUE(c.wait_key_mode()) << "the console never switched the terminal to key reads";
}

TEST(PtyPassword, BackspaceErasesAStarAndArrowKeysAreIgnored) {
  auto srv = start_server("ac");
  ASSERT_TRUE(srv->running()) << srv->error();
  PtyConsole c({});
  answer_word_prompts(c, *srv);
  size_t from = c.out.size();
  c.send("ab");
  c.send("\x7f");  // Backspace
  c.send("c");
  c.send("\x1b[D\x1b[C");  // left and right arrow
  c.send("\x1b[3~");       // Delete
  c.send("\r");
  ASSERT_TRUE(c.wait_for("Connect ok.", from)) << c.out;
  // The terminal turns each line feed into CR LF.
  EXPECT_EQ(password_echo(c, from).substr(0, 8), "**\b \b*\r\n");
  c.send("exit\r");
  EXPECT_EQ(c.wait_exit(), 0);
}

TEST(PtyPassword, SixtyFourthKeyEndsTheInputAndIsDropped) {
  const std::string pw(63, 'p');
  auto srv = start_server(pw);
  ASSERT_TRUE(srv->running()) << srv->error();
  PtyConsole c({});
  answer_word_prompts(c, *srv);
  size_t from = c.out.size();
  c.send(pw + "X");  // no Enter: the 64th key ends the input
  ASSERT_TRUE(c.wait_for("Connect ok.", from)) << c.out;
  EXPECT_EQ(password_echo(c, from).substr(0, 65), std::string(63, '*') + "\r\n");
  ASSERT_TRUE(c.wait_for("SQL> ", from));
  c.send("exit\r");
  EXPECT_EQ(c.wait_exit(), 0);
}

class PtyListing : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = start_server("secret-pty");
    ASSERT_TRUE(srv_->running()) << srv_->error();
    c_ = std::make_unique<PtyConsole>(login_args(*srv_));
    ASSERT_TRUE(c_->wait_for("SQL> ")) << c_->out;
  }
  std::unique_ptr<Vornd> srv_;
  std::unique_ptr<PtyConsole> c_;
};

TEST_F(PtyListing, PagePauseStopsOnQ) {
  c_->send("set pagesize 3\r");
  ASSERT_TRUE(c_->wait_for("pagesize 3\r\n"));
  size_t from = c_->out.size();
  c_->send("select k from r;\r");
  ASSERT_TRUE(c_->wait_for("3 |", from)) << c_->out;
  ASSERT_TRUE(c_->wait_key_mode());
  // Waiting for a key: nothing of the next page yet.
  EXPECT_EQ(c_->out.find("4 |", from), std::string::npos);
  c_->send(" ");  // any key: the next page
  ASSERT_TRUE(c_->wait_for("6 |", from)) << c_->out;
  ASSERT_TRUE(c_->wait_key_mode());
  c_->send("q");
  ASSERT_TRUE(c_->wait_for("Total 7 records.", from)) << c_->out;
  std::string listing = c_->out.substr(from);
  EXPECT_EQ(listing.find("7 |"), std::string::npos) << listing;
  // The line end of the row at which the listing stopped is not written.
  EXPECT_NE(listing.find("6 |\r\r\nTotal 7 records."), std::string::npos) << listing;
  c_->send("exit\r");
  EXPECT_EQ(c_->wait_exit(), 0);
}

// The total of a listing stopped by Ctrl+C counts the rows received when it stopped: the rows
// arrive as they are drawn, so that is the last row drawn (the terminal may discard some of the
// output queued when the interrupt came, so only rows beyond it are looked for). The rest is
// cancelled, and the same connection answers the next statement.
TEST_F(PtyListing, CtrlCStopsALongListingAndTheConsoleGoesOn) {
  size_t from = c_->out.size();
  c_->send("select k from big;\r");
  ASSERT_TRUE(c_->wait_for("100 |", from)) << c_->out.substr(from, 2000);
  c_->send("\x03");
  ASSERT_TRUE(c_->wait_for(" records.\r\r\n", from, 60000));
  const size_t total_at = c_->out.find("\r\r\nTotal ", from);
  ASSERT_NE(total_at, std::string::npos) << c_->out.substr(from, 2000);
  const size_t digits = total_at + 9;
  const std::string n = c_->out.substr(digits, c_->out.find(' ', digits) - digits);
  ASSERT_FALSE(n.empty());
  ASSERT_EQ(n.find_first_not_of("0123456789"), std::string::npos) << c_->out.substr(total_at, 200);
  EXPECT_GE(std::stoi(n), 100);
  EXPECT_LT(std::stoi(n), 200000) << "the listing ran to its end";
  EXPECT_EQ(c_->out.find("\n" + std::to_string(std::stoi(n) + 1) + " |", from), std::string::npos)
      << "a row after the rows received was drawn";
  ASSERT_TRUE(c_->wait_for("SQL> ", total_at));
  c_->send("select k from r where k = 2;\r");
  ASSERT_TRUE(c_->wait_for("2 |\r\r\n\r\r\nTotal 1 records.", total_at)) << c_->out.substr(total_at, 400);
  c_->send("exit\r");
  EXPECT_EQ(c_->wait_exit(), 0);
}

// Rows are on the screen while the server still holds the rest back: vornd pauses after five
// rows. Ctrl+C during the pause stops the listing after the next row that arrives, and the total
// counts the rows received by then.
TEST(PtyStreaming, RowsShowBeforeTheRestIsSentAndCtrlCStopsAtTheNextRow) {
  auto srv = start_server("secret-pty", {"--fault-pause-rows", "5:1500:PAUSEME"});
  ASSERT_TRUE(srv->running()) << srv->error();
  PtyConsole c(login_args(*srv));
  ASSERT_TRUE(c.wait_for("SQL> ")) << c.out;
  size_t from = c.out.size();
  c.send("select k from big where 'PAUSEME' <> '';\r");
  ASSERT_TRUE(c.wait_for("vornd: rows paused\r\r\n", from)) << c.out.substr(from);
  EXPECT_NE(c.out.find("\n5 |\r\r\nvornd: rows paused", from), std::string::npos) << c.out.substr(from);
  EXPECT_EQ(c.out.find("6 |", from), std::string::npos) << "row 6 before the server sent it";
  c.send("\x03");
  ASSERT_TRUE(c.wait_for(" records.\r\r\n", from, 20000)) << c.out.substr(from);
  std::string listing = c.out.substr(from);
  for (size_t at; (at = listing.find("^C")) != std::string::npos;) listing.erase(at, 2);  // the echo
  EXPECT_NE(listing.find("\n6 |\r\r\n\r\r\nTotal 6 records.\r\r\n"), std::string::npos) << listing;
  ASSERT_TRUE(c.wait_for("SQL> ", c.out.find("Total 6", from)));
  c.send("exit\r");
  EXPECT_EQ(c.wait_exit(), 0);
}

// Values, column labels and messages from the server hold bytes that would drive a terminal
// (clear the screen, retitle the window, ring the bell): on a terminal they show as \xHH, through
// a pipe they arrive exactly as stored.
const char* HOSTILE_SCHEMA =
    "create table h(v varchar(40));"
    "insert into h values('a' || char(27) || '[2J' || char(7) || 'b' || char(9) || 'c' || char(155) || 'd');"
    "create table lab(\"k\x1b]0;t\x07\" integer); insert into lab values(1);"
    "create table c(a integer constraint \"no\x1b[2J\" check(a > 0));";
const char* HOSTILE_INPUT = "select v from h;\nselect * from lab;\ninsert into c values(0);\n";

std::unique_ptr<Vornd> hostile_server() {
  VorndConfig cfg = testsupport::quiet_config(HOSTILE_SCHEMA);
  cfg.password = "secret-pty";
  return std::make_unique<Vornd>(cfg);
}

TEST(PtyServerBytes, ControlCharactersShowEscapedOnATerminal) {
  auto srv = hostile_server();
  ASSERT_TRUE(srv->running()) << srv->error();
  PtyConsole c(login_args(*srv));
  ASSERT_TRUE(c.wait_for("SQL> ")) << c.out;
  const size_t from = c.out.size();
  for (const char* line : {"select v from h;\r", "select * from lab;\r", "insert into c values(0);\r"})
    c.send(line);
  ASSERT_TRUE(c.wait_for("CHECK constraint failed", from)) << c.out.substr(from);
  ASSERT_TRUE(c.wait_for("SQL> ", c.out.find("CHECK constraint failed", from))) << c.out.substr(from);
  const std::string out = c.out.substr(from);
  EXPECT_NE(out.find("a\\x1B[2J\\x07b\tc\\xC2\\x9Bd|"), std::string::npos) << out;
  EXPECT_NE(out.find("k\\x1B]0;t\\x07 | "), std::string::npos) << out;
  EXPECT_NE(out.find("CHECK constraint failed: no\\x1B[2J"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "a raw ESC reached the terminal";
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  c.send("exit\r");
  EXPECT_EQ(c.wait_exit(), 0);
}

// At a terminal ON_ERROR_STOP stops only the script (or command) that failed: the session goes
// on, and a failing statement typed later leaves it at the prompt as well.
TEST(PtyOnErrorStop, AtATerminalTheSessionGoesOn) {
  auto srv = std::make_unique<Vornd>(testsupport::quiet_config("create table t(a integer);"));
  ASSERT_TRUE(srv->running()) << srv->error();
  const std::string script = srv->data_dir() + "/../s.sql";
  write_file(script,
             "EXECBEGIN insert into t values(1);EXECEND\nEXECBEGIN selct;EXECEND\n"
             "EXECBEGIN insert into t values(2);EXECEND\n");
  PtyConsole c(login_args(*srv));
  ASSERT_TRUE(c.wait_for("SQL> ")) << c.out;
  size_t from = c.out.size();
  c.send("set on_error_stop on\rexecfile " + script + "\r");
  ASSERT_TRUE(c.wait_for("section 3 was not run", from)) << c.out.substr(from);
  ASSERT_TRUE(c.wait_for("SQL> ", c.out.find("section 3 was not run", from))) << c.out.substr(from);
  from = c.out.size();
  c.send("selct 2;\rselect count(*) from t;\r");
  ASSERT_TRUE(c.wait_for("Total 1 records.", from)) << c.out.substr(from);
  const std::string out = c.out.substr(from);
  EXPECT_NE(out.find("Error: near \"selct\": syntax error"), std::string::npos) << out;
  EXPECT_NE(out.find("\n1 |"), std::string::npos) << out;  // section 3 did not run
  c.send("exit\r");
  EXPECT_EQ(c.wait_exit(), 0);
}

TEST(PtyServerBytes, APipeGetsTheBytesAsStored) {
  auto srv = hostile_server();
  ASSERT_TRUE(srv->running()) << srv->error();
  RunResult r = run_piped(login_args(*srv), {{HOSTILE_INPUT}});
  ASSERT_FALSE(r.timed_out);
  EXPECT_NE(r.out.find("a\x1b[2J\x07"
                       "b\tc\xc2\x9b"
                       "d|"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("k\x1b]0;t\x07 | "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("CHECK constraint failed: no\x1b[2J"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\\x"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vorn::e2e
