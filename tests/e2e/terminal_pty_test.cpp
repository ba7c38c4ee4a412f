// vornsql at a real pseudo-terminal: line editing and history, the history file, and Ctrl+C
// where it stops what runs (a statement waiting for its answer, a script, an export) or drops
// the line being typed, without ending the console.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/console_run.h"
#include "tests/support/vornd_fixture.h"

namespace vorn::e2e {
namespace {

const char* SCHEMA =
    "create table r(k integer);"
    "insert into r with recursive c(x) as (select 1 union all select x + 1 from c where x < 30000)"
    " select x from c;"
    "create table s(k integer);";

const std::string LEFT = "\x1b[D";
const std::string UP = "\x1b[A";
const std::string HOME = "\x1b[H";
const std::string DEL = "\x1b[3~";

std::unique_ptr<Vornd> start_server(std::vector<std::string> args = {}) {
  VorndConfig cfg = testsupport::quiet_config(SCHEMA, std::move(args));
  cfg.password = "pty-secret";
  return std::make_unique<Vornd>(cfg);
}

// A fresh empty folder, removed with everything in it at the end of the scope.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/vornsql-pty-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path)) names.push_back(e.path());
    return names;
  }
};

// Counts the occurrences of `what` in s from `from` on.
size_t count(const std::string& s, const std::string& what, size_t from = 0) {
  size_t n = 0;
  for (size_t at = s.find(what, from); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

class PtyEditing : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = start_server();
    ASSERT_TRUE(srv_->running()) << srv_->error();
  }
  // A console logged in from the command line, waiting at its first prompt.
  std::unique_ptr<PtyConsole> console(const PtyStart& how = {}) {
    auto c = std::make_unique<PtyConsole>(login_args(*srv_), how);
    EXPECT_TRUE(c->wait_for("SQL> ")) << c->out;
    return c;
  }
  // Sends a line and waits until its listing's total has come.
  void run(PtyConsole& c, const std::string& keys, size_t& from) {
    from = c.out.size();
    // Keys typed before the editor has the terminal would be echoed by the terminal as well.
    ASSERT_TRUE(c.wait_key_mode());
    c.send(keys);
    ASSERT_TRUE(c.wait_for(" records.\r\r\n", from)) << c.out.substr(from);
    ASSERT_TRUE(c.wait_for("SQL> ", from));
  }
  std::unique_ptr<Vornd> srv_;
};

// Typed, corrected with Left and Delete, recalled with Up, and Home before a missing first letter:
// each runs as edited.
TEST_F(PtyEditing, ALineIsEditedRecalledAndRun) {
  auto c = console();
  size_t from = 0;
  run(*c, "select k from r where k = 4;" + LEFT + LEFT + DEL + "2\r", from);
  EXPECT_NE(c->out.find("\n2 |\r\r\n\r\r\nTotal 1 records.", from), std::string::npos) << c->out.substr(from);
  EXPECT_EQ(c->out.find("\n4 |", from), std::string::npos);
  run(*c, UP + "\r", from);
  EXPECT_NE(c->out.find("\n2 |\r\r\n\r\r\nTotal 1 records.", from), std::string::npos) << c->out.substr(from);
  run(*c, "elect k from r where k = 7;" + HOME + "s\r", from);
  EXPECT_NE(c->out.find("\n7 |\r\r\n\r\r\nTotal 1 records.", from), std::string::npos) << c->out.substr(from);
  c->send("exit\r");
  EXPECT_EQ(c->wait_exit(), 0);
}

// The continuation prompts are the same bytes as without editing: the number padded to four
// characters and one blank, with no line break of their own before them.
TEST_F(PtyEditing, ContinuationPromptsAreUnchanged) {
  auto c = console();
  size_t from = c->out.size();
  ASSERT_TRUE(c->wait_key_mode());
  c->send("select k\r");
  ASSERT_TRUE(c->wait_for("\r\n2    ", from)) << c->out.substr(from);
  ASSERT_TRUE(c->wait_key_mode());
  c->send("from r\r");
  ASSERT_TRUE(c->wait_for("\r\n3    ", from)) << c->out.substr(from);
  ASSERT_TRUE(c->wait_key_mode());
  c->send("where k = 5;\r");
  ASSERT_TRUE(c->wait_for("Total 1 records.", from)) << c->out.substr(from);
  EXPECT_NE(c->out.find("select k\r\n2    from r\r\n3    where k = 5;\r\n", from), std::string::npos)
      << c->out.substr(from);
  c->send("exit\r");
  EXPECT_EQ(c->wait_exit(), 0);
}

// With VORNSQL_HISTORY the lines typed at the prompts (and only those: not the login answers, not
// the password) go to the file, created 0600, and the next session recalls them. Ctrl+D ends the
// console with a line end after the prompt.
TEST_F(PtyEditing, TheHistoryFileKeepsThePromptLinesAndNeverThePassword) {
  TempDir dir;
  const std::string file = dir.path + "/history";
  const PtyStart how{.env = {"VORNSQL_HISTORY=" + file, "HOME=" + dir.path}, .cwd = dir.path};
  {
    PtyConsole c({}, how);
    ASSERT_TRUE(c.wait_for("Please input server URL:")) << c.out;
    c.send("127.0.0.1\r");
    ASSERT_TRUE(c.wait_for("Please input server port:"));
    c.send(std::to_string(srv_->port()) + "\r");
    ASSERT_TRUE(c.wait_for("Please input database name:"));
    c.send("test\r");
    ASSERT_TRUE(c.wait_for("Please input user name:"));
    c.send(srv_->user() + "\r");
    ASSERT_TRUE(c.wait_for("Please input password:"));
    ASSERT_TRUE(c.wait_key_mode());
    c.send(srv_->password() + "\r");
    ASSERT_TRUE(c.wait_for("SQL> ")) << c.out;
    size_t from = 0;
    run(c, "select k from r where k = 1;\r", from);
    c.send("select k\r");
    ASSERT_TRUE(c.wait_for("2    ", from));
    run(c, "from r where k = 2;\r", from);
    from = c.out.size();
    c.send("\x04");  // Ctrl+D
    EXPECT_EQ(c.wait_exit(), 0);
    const std::string tail = c.out.substr(from);
    EXPECT_EQ(tail.substr(tail.size() - 2), "\r\n") << tail;
  }
  EXPECT_EQ(read_file(file), "select k from r where k = 1;\nselect k\nfrom r where k = 2;\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{file}) << "nothing else is written";

  PtyConsole again(login_args(*srv_), how);
  ASSERT_TRUE(again.wait_for("SQL> ")) << again.out;
  size_t from = 0;
  run(again, UP + UP + UP + "\r", from);  // the first line of the session before
  EXPECT_NE(again.out.find("\n1 |\r\r\n\r\r\nTotal 1 records.", from), std::string::npos)
      << again.out.substr(from);
  again.send("exit\r");
  EXPECT_EQ(again.wait_exit(), 0);
  EXPECT_EQ(read_file(file),
            "select k from r where k = 1;\nselect k\nfrom r where k = 2;\n"
            "select k from r where k = 1;\nexit\n");
  EXPECT_EQ(read_file(file).find(srv_->password()), std::string::npos);
}

TEST_F(PtyEditing, WithoutTheVariableNothingIsWritten) {
  TempDir dir;
  auto c = console({.env = {"VORNSQL_HISTORY", "HOME=" + dir.path}, .cwd = dir.path});
  size_t from = 0;
  run(*c, "select k from r where k = 3;\r", from);
  run(*c, UP + "\r", from);  // the history of the session still works
  EXPECT_NE(c->out.find("\n3 |\r\r\n\r\r\nTotal 1 records.", from), std::string::npos);
  c->send("exit\r");
  EXPECT_EQ(c->wait_exit(), 0);
  EXPECT_TRUE(dir.entries().empty()) << dir.entries().front();
}

// --- Ctrl+C ------------------------------------------------------------------------------------

// Ctrl+C at a continuation prompt drops the statement being entered: the next line starts a new
// one, and the session goes on.
TEST_F(PtyEditing, CtrlCAtThePromptDropsTheStatementBeingEntered) {
  auto c = console();
  size_t from = c->out.size();
  c->send("select k\r");
  ASSERT_TRUE(c->wait_for("2    ", from));
  c->send("from r wh");
  ASSERT_TRUE(c->wait_for("from r wh", from));
  c->send("\x03");
  ASSERT_TRUE(c->wait_for("\r\nSQL> ", from + 1)) << c->out.substr(from);
  run(*c, "select k from r where k = 4;\r", from);
  EXPECT_NE(c->out.find("\n4 |\r\r\n\r\r\nTotal 1 records.", from), std::string::npos) << c->out.substr(from);
  EXPECT_EQ(c->out.find("rror", from), std::string::npos) << c->out.substr(from);
  c->send("exit\r");
  EXPECT_EQ(c->wait_exit(), 0);
}

class PtyCtrlC : public ::testing::Test {
 protected:
  // vornd answers every statement that holds the text SLOW after `delay_ms`.
  void start(const std::string& delay_ms, const std::string& marker = "SLOW") {
    srv_ = start_server({"--fault-delay", delay_ms + ":" + marker});
    ASSERT_TRUE(srv_->running()) << srv_->error();
    c_ = std::make_unique<PtyConsole>(login_args(*srv_), PtyStart{.cwd = dir_.path});
    ASSERT_TRUE(c_->wait_for("SQL> ")) << c_->out;
  }
  // After Ctrl+C the same session answers the next statement.
  void session_goes_on(size_t from) {
    ASSERT_TRUE(c_->wait_for("SQL> ", from)) << c_->out.substr(from);
    const size_t at = c_->out.size();
    c_->send("select k from r where k = 2;\r");
    ASSERT_TRUE(c_->wait_for("\n2 |\r\r\n\r\r\nTotal 1 records.", at)) << c_->out.substr(at);
    EXPECT_EQ(c_->out.find("Net disconnect", at), std::string::npos);
    c_->send("exit\r");
    EXPECT_EQ(c_->wait_exit(), 0);
  }
  TempDir dir_;
  std::unique_ptr<Vornd> srv_;
  std::unique_ptr<PtyConsole> c_;
};

// Pressed while the statement waits for its answer, Ctrl+C stops its listing before the first
// row; the console, its session and the connection stay.
TEST_F(PtyCtrlC, WhileAStatementWaitsForItsAnswer) {
  start("1500");
  const size_t from = c_->out.size();
  c_->send("select k from r where 'SLOW' <> '';\r");
  ASSERT_TRUE(c_->wait_for("<> '';\r\n", from)) << c_->out.substr(from);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  c_->send("\x03");
  ASSERT_TRUE(c_->wait_for(" records.\r\r\n", from, 20000)) << c_->out.substr(from);
  EXPECT_EQ(c_->out.find("\n1 |", from), std::string::npos) << "a row was listed after Ctrl+C";
  session_goes_on(from);
}

// EXECFILE stops after the statement that was running when Ctrl+C came, and says so.
TEST_F(PtyCtrlC, StopsAScriptAfterTheCurrentStatement) {
  start("1000");
  std::ofstream(dir_.path + "/f.sql") << "EXECBEGIN\ninsert into s values(1) /* SLOW */;\nEXECEND\n"
                                         "EXECBEGIN\ninsert into s values(2) /* SLOW */;\nEXECEND\n"
                                         "EXECBEGIN\ninsert into s values(3) /* SLOW */;\nEXECEND\n";
  size_t from = c_->out.size();
  c_->send("execfile f.sql\r");
  ASSERT_TRUE(c_->wait_for("Current file is f.sql", from)) << c_->out.substr(from);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  c_->send("\x03");
  ASSERT_TRUE(c_->wait_for("Interrupted after section 1 of f.sql; the rest is not run.\r\r\n", from, 20000))
      << c_->out.substr(from);
  ASSERT_TRUE(c_->wait_for("SQL> ", from));
  from = c_->out.size();
  c_->send("select count(*) as n from s;\r");
  ASSERT_TRUE(c_->wait_for("Total 1 records.", from)) << c_->out.substr(from);
  EXPECT_NE(c_->out.find("\n1 |", from), std::string::npos) << c_->out.substr(from);
  session_goes_on(from);
}

// The export ends after the batch in hand: that batch is in the file, the total says how many
// rows, and the cursor is closed (the same export then runs whole).
TEST_F(PtyCtrlC, StopsAnExportAfterTheBatchInHand) {
  start("300", "printf_cur1");
  size_t from = c_->out.size();
  c_->send("select k from r >$ out.txt;\r");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  c_->send("\x03");
  ASSERT_TRUE(c_->wait_for("\r\nTotal:", from, 20000)) << c_->out.substr(from);
  const size_t at = c_->out.find("\r\nTotal:", from);
  ASSERT_TRUE(c_->wait_for("SQL> ", at)) << c_->out.substr(from);
  const int rows = std::atoi(c_->out.c_str() + at + 8);
  EXPECT_GE(rows, 5000);
  EXPECT_LT(rows, 30000) << "the export ran to its end";
  EXPECT_EQ(rows % 5000, 0);
  EXPECT_EQ(count(read_file(dir_.path + "/out.txt"), "\r\n"), static_cast<size_t>(rows));
  from = c_->out.size();
  c_->send("select k from r >$ out.txt;\r");
  ASSERT_TRUE(c_->wait_for("\r\nTotal:30000 record", from, 30000)) << c_->out.substr(from);
  session_goes_on(from);
}

}  // namespace
}  // namespace vorn::e2e
