// vornsql against a running vornd, through pipes: every expected output is the console's
// exact bytes (only the measured milliseconds of the timing lines are normalised).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/console_run.h"
#include "tests/support/vornd_fixture.h"

namespace vorn::e2e {
namespace {

const std::string PROMPTS =
    "Please input server URL:Please input server port:Please input database name:"
    "Please input user name:Please input password:";

const char* SCHEMA =
    "create table t(a integer not null, b varchar(10));"
    "create table ty(i integer, bi bigint, si smallint, n numeric(10,2), d double, dt date,"
    " ts datetime, v varchar(10), bl blob, b boolean, f float, tm time);"
    "insert into ty values(1, -9223372036854775808, 7, 12.5, 2.5, '1970-01-01',"
    " '1969-12-31 23:59:59.999', 'abc', x'0102', 1, 1.5, '12:34:56.789');"
    "insert into ty values(null, null, null, null, null, null, null, null, null, null, null, null);"
    "create table r(k integer);"
    "insert into r values(1);insert into r values(2);insert into r values(3);"
    "insert into r values(4);insert into r values(5);";

class Console : public ::testing::Test {
 protected:
  explicit Console(std::vector<std::string> server_args = {}) {
    srv_ = std::make_unique<Vornd>(testsupport::quiet_config(SCHEMA, std::move(server_args)));
  }
  void SetUp() override { ASSERT_TRUE(srv_->running()) << srv_->error(); }

  std::string port() const { return std::to_string(srv_->port()); }
  std::vector<std::string> args() const { return login_args(*srv_); }
  std::string connected() const { return e2e::connected(*srv_); }
  std::string prompted_answers() const { return prompt_answers(*srv_); }
  std::string stars() const { return std::string(srv_->password().size(), '*') + "\n"; }
  // The reason a reconnection to the stopped server gives.
  std::string refused() const { return "Cannot connect to 127.0.0.1:" + port() + ": Connection refused\r\n"; }

  // Runs a session logged in from the command line; returns the output after the first prompt.
  std::string session(const std::string& input, int* status = nullptr) {
    return session_output(*srv_, input, 60000, status);
  }

  std::unique_ptr<Vornd> srv_;
};

TEST_F(Console, StartupFromCommandLineAndExit) {
  RunResult r = run_piped(args(), {{"exit\n"}});
  EXPECT_EQ(r.out, BANNER + connected() + P);
  EXPECT_EQ(r.status, 0);
}

TEST_F(Console, EndOfInputEndsLikeExitAndDropsTheHalfTypedStatement) {
  int status = -1;
  EXPECT_EQ(session("select a from t\n", &status), "2    ");
  EXPECT_EQ(status, 0);
}

TEST_F(Console, PromptedStartupWhenTheCommandLineIsNotSevenOrEight) {
  std::vector<std::vector<std::string>> lines = {
      {},
      {"NSSL", "127.0.0.1", port(), "test"},
      {"NSSL", "127.0.0.1", port(), "test", srv_->user(), srv_->password(), "enc", "extra"},
  };
  for (const auto& a : lines) {
    RunResult r = run_piped(a, {{prompted_answers() + "exit\n"}});
    EXPECT_EQ(r.out, BANNER + PROMPTS + stars() + connected() + P) << a.size();
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(Console, InvalidParametersAskAgain) {
  // A host that is no dotted IPv4 address is the one mistake "URL set error" cannot show: the
  // restart's banner is followed by its reason.
  const std::string not_dotted = "The host must be a dotted IPv4 address, such as 127.0.0.1\r\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> lines = {
      {{"NSSL", "127.0.0.1", "abc", "test", "u", "p"}, ""},
      {{"NSSL", "127.0.0.1", "0", "test", "u", "p"}, ""},
      {{"NSSL", "127.0.0.1", "70000", "test", "u", "p"}, ""},
      {{"NSSL", "localhost", port(), "test", "u", "p"}, not_dotted},
      {{"NSSL", "256.1.1.1", port(), "test", "u", "p"}, not_dotted},
  };
  for (const auto& [a, reason] : lines) {
    RunResult r = run_piped(a, {{prompted_answers() + "exit\n"}});
    EXPECT_EQ(r.out, BANNER + "URL set error \r\n" + BANNER + reason + PROMPTS + stars() + connected() + P)
        << a[1] << " " << a[2];
  }
  // An answer longer than its field is an invalid parameter, not a cut-off value.
  RunResult r = run_piped(
      {}, {{std::string(128, '1') + "\n" + port() + "\ntest\nu\np\n" + prompted_answers() + "exit\n"}});
  EXPECT_EQ(r.out, BANNER + PROMPTS + "*\n" + "URL set error \r\n" + BANNER + not_dotted + PROMPTS + stars() +
                       connected() + P);
  r = run_piped({}, {{"127.0.0.1\n" + port() + "\ntest\nu\n" + std::string(64, 'x') + "\n" +
                      prompted_answers() + "exit\n"}});
  EXPECT_EQ(r.out, BANNER + PROMPTS + std::string(63, '*') + "\n" + "URL set error \r\n" + BANNER + PROMPTS +
                       stars() + connected() + P);
}

// A port nothing listens on (bound, then closed again).
std::string closed_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return std::to_string(ntohs(a.sin_port));
}

// Every failed login says why in one line of its own, under the banner of the restart and right
// before the first prompt; the rest is as it always was.
TEST_F(Console, AFailedLoginNamesItsReasonUnderTheBannerOfTheRestart) {
  const std::string refused_port = closed_port();
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{"NSSL", "127.0.0.1", port(), "test", srv_->user(), "wrong"}, "The server refused the login\r\n"},
      {{"NSSL", "127.0.0.1", port(), "nosuchdb", srv_->user(), srv_->password()},
       "The server refused the login\r\n"},
      {{"NSSL", "127.0.0.1", refused_port, "test", srv_->user(), srv_->password()},
       "Cannot connect to 127.0.0.1:" + refused_port + ": Connection refused\r\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run_piped(c.args, {{prompted_answers() + "exit\n"}});
    EXPECT_EQ(r.out, BANNER + BANNER + c.reason + PROMPTS + stars() + connected() + P) << c.args[3];
    EXPECT_EQ(r.status, 0);
  }
  // The end of input at the prompts of the restart ends the console with status 1.
  RunResult r = run_piped({"NSSL", "127.0.0.1", port(), "test", srv_->user(), "wrong"}, {{""}});
  EXPECT_EQ(r.out, BANNER + BANNER + "The server refused the login\r\nPlease input server URL:");
  EXPECT_EQ(r.status, 1);
  // Invalid parameters are said by "URL set error" alone, and a good login clears the reason.
  r = run_piped({"NSSL", "127.0.0.1", "0", "test", "u", "p"}, {{prompted_answers() + "exit\n"}});
  EXPECT_EQ(r.out, BANNER + "URL set error \r\n" + BANNER + PROMPTS + stars() + connected() + P);
}

TEST_F(Console, PasswordIsWipedFromTheArgumentVector) {
  std::string cmdline;
  RunResult r = run_piped(args(), {{"", "SQL> "}, {"exit\n"}}, 30000, "SQL> ", [&](pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    cmdline = ss.str();
  });
  EXPECT_EQ(r.status, 0);
  ASSERT_FALSE(cmdline.empty());
  EXPECT_NE(cmdline.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(cmdline.find(srv_->password()), std::string::npos);
}

TEST_F(Console, OneQueryPerTypeFamily) {
  std::string out = session("select * from ty;\nset null -\nselect i, v, dt from ty where i is null;\n");
  EXPECT_EQ(out, heading({"i", "bi", "si", "n", "d", "dt", "ts", "v", "bl", "b", "f", "tm"}) +
                     "1 | -9223372036854775808 | 7 | 12.50| 2.500000e+00 | 1970-01-01 AD | "
                     "1969-12-31 23:59:59.999 AD | abc| <BLOB> | 1 | 1.500000e+00 | 12:34:56.789 |\r\n"
                     "<NULL>| <NULL>| <NULL>| <NULL>| <NULL>| <NULL>| <NULL>| <NULL>| <BLOB> | <NULL>| "
                     "<NULL>| <NULL>|\r\n" +
                     total(2) + UT + P + "NULL will be display as -\r\n" + P + heading({"i", "v", "dt"}) +
                     "-| -| -|\r\n" + total(1) + UT + P);
}

TEST_F(Console, MultiLineStatementsPromptsAndSlash) {
  std::string out = session(
      "select k\nfrom r\nwhere k < 3;\n/\nset heading off\n/\n"
      "select k from r where k = 5\n\n/\n  /  ignored\n");
  std::string rows = "1 |\r\n2 |\r\n" + total(2) + UT;
  EXPECT_EQ(out, std::string("2    ") + "3    " + heading({"k"}) + rows +  // three lines
                     P + heading({"k"}) + rows +                           // "/" runs it again
                     P + "HEADING OFF\r\n" + P + rows +                    // "/" after SET
                     P + "2    " + P +                                     // blank line: abandoned
                     "5 |\r\n" + total(1) + UT +                           // "/" still runs it
                     P + "5 |\r\n" + total(1) + UT + P);
}

TEST_F(Console, SlashWithNothingInTheBuffer) { EXPECT_EQ(session("/\n"), "nothing in the buffer\r\n" + P); }

// A warning is written when it arrives, as a notice is: before the statement's outcome line.
TEST_F(Console, CountsDdlAndMessageLines) {
  std::string out = session(
      "create table c(x integer);\n"
      "insert into c values(1);\ninsert into c values(2);\ninsert into c values(3);\n"
      "update c set x = x + 10 where x > 1;\ndelete from c;\n"
      "select * from nosuch;\nwarning 'careful';\nnotice 'hello';\nrename c to d;\n");
  EXPECT_EQ(out, OK + UT + P + effected(1) + UT + P + effected(1) + UT + P + effected(1) + UT + P +
                     effected(2) + UT + P + effected(3) + UT + P + "Error: no such table: nosuch\r\n\r\n" +
                     P + "Warnning: careful\r\n\r\n" + OK + UT + P + "hello\r\n" + OK + UT + P +
                     "不支持此功能\n" + P);
}

// What the client library hands over instead of printing reaches the screen at the moment it
// arrives: the missing value of a function before the statement's result; a login that is not
// sent is said under the banner of the start-up that asks again (the screen is cleared before it).
TEST_F(Console, FunctionWithoutValueAndUnsentLogin) {
  EXPECT_EQ(session("return none;\n"), "function return NONE\n" + OK + UT + P);
  RunResult r =
      run_piped({"NSSL", "127.0.0.1", port(), "my db", "u", "p"}, {{prompted_answers() + "exit\n"}});
  EXPECT_EQ(r.out, BANNER + BANNER + "Login not sent: the database name contains a blank\r\n" + PROMPTS +
                       stars() + connected() + P);
}

TEST_F(Console, Desc) {
  std::string out = session("desc t\ndesc 1T\ndesc nosuch;\ndesc t x\n");
  std::string layout = "Column_Name                                       NULL       Data_Type" + RULE + "a" +
                       std::string(47, ' ') + " | NOT NULL | INTEGER \r\n" + "b" + std::string(47, ' ') +
                       " |          | CHAR(10) \r\n";
  EXPECT_EQ(out, layout + P + "Unexpected symbol:1\r\n" + P + "Error: no such table: nosuch\r\n\r\n" + P +
                     "\ndescCommand uses the error, the correct usage：desc [schemaname.]tablename[;]\n" + P);
}

TEST_F(Console, SettingsShapeTheListing) {
  std::string out = session(
      "set b_pause off\nset pagesize 2\nset b_pause off\nselect k from r;\n"
      "set show_type on\nselect k from r where k = 1;\n"
      "set date_format dd/mm/yyyy\nselect dt from ty where i = 1;\n"
      "show pagesize\nreset pagesize\nshow tables\n");
  const std::string head = "B_PAUSE OFF\r\n" + P + "pagesize 2\r\n" + P + "B_PAUSE OFF\r\n" + P +
                           heading({"k"}) + "1 |\r\n2 |\r\n" + heading({"k"}) + "3 |\r\n4 |\r\n" +
                           heading({"k"}) + "5 |\r\n" + total(5) + UT + P + "SHOW_TYPE ON\r\n" + P +
                           heading({"k(INTEGER)"}) + "1 |\r\n" + total(1) + UT + P + P +
                           heading({"dt(DATE)"}) + "01/01/1970 AD |\r\n" + total(1) + UT + P +
                           "pagesize 2\r\n" + P + "pagesize 5\r\n" + P;
  ASSERT_EQ(out.substr(0, head.size()), head);
  // SHOW TABLES lists the tables through the server, without the row total.
  std::string tail = out.substr(head.size());
  EXPECT_NE(tail.find("r|\r\n"), std::string::npos) << tail;
  EXPECT_NE(tail.find("ty|\r\n"), std::string::npos) << tail;
  EXPECT_EQ(tail.find("Total"), std::string::npos) << tail;
  EXPECT_EQ(tail.substr(tail.size() - UT.size() - P.size()), UT + P);
}

TEST_F(Console, PagePauseWithoutTerminalTakesOneByte) {
  // Without a terminal the page pause reads one byte of standard input: "x" goes on, "q" stops.
  std::string out = session("set pagesize 2\nselect k from r;\nxq\n");
  EXPECT_EQ(out, "pagesize 2\r\n" + P + heading({"k"}) + "1 |\r\n2 |" + "\r\n" + heading({"k"}) +
                     "3 |\r\n4 |" + total(5) + UT + P + P);  // the line end after "q" is an empty line
}

TEST_F(Console, OverlongLineIsRefused) {
  EXPECT_EQ(session(std::string(9000, 'x') + "\nselect k from r where k = 1;\n"),
            "over max linesize" + P + heading({"k"}) + "1 |\r\n" + total(1) + UT + P);
}

TEST_F(Console, ReconnectCommandAndLogin) {
  RunResult r = run_piped(args(), {{"reconnect\nlogin\n" + prompted_answers() + "exit\n"}});
  EXPECT_EQ(r.out, BANNER + connected() + P + "Connect ok.\r\nreconnected...\r\n" + P + BANNER + PROMPTS +
                       stars() + connected() + P);
  EXPECT_EQ(r.status, 0);
}

TEST_F(Console, LoginKeepsTheSettingsAndSwitchesThePauseOff) {
  // SET PAGESIZE switched the pause on; the bootstrap of LOGIN switches it off again, so the
  // listing does not take a byte of "exit" as its key.
  RunResult r = run_piped(args(), {{"set pagesize 2\nlogin\n" + prompted_answers() +
                                    "show pagesize\nselect k from r where k < 4;\nexit\n"}});
  EXPECT_EQ(normalize_times(r.out), BANNER + connected() + P + "pagesize 2\r\n" + P + BANNER + PROMPTS +
                                        stars() + connected() + P + "pagesize 2\r\n" + P + heading({"k"}) +
                                        "1 |\r\n2 |\r\n" + heading({"k"}) + "3 |\r\n" + total(3) + UT + P);
  EXPECT_EQ(r.status, 0);
}

TEST_F(Console, ServerGoneReconnectFails) {
  RunResult r =
      run_piped(args(), {{"select k from r where k = 1;\n"},
                         {"select k from r where k = 2;\nselect 1;\n", "records.", [&] { srv_->stop(); }}});
  EXPECT_EQ(normalize_times(r.out), BANNER + connected() + P + heading({"k"}) + "1 |\r\n" + total(1) + UT +
                                        P + "Net disconnect,reconnect.\r\n\r\nConnect failed.\r\n" +
                                        refused() + "Reconnect failed\r\n" + P + "Connect failed.\r\n" +
                                        refused() + "Reconnect failed\r\n" + P);
}

TEST_F(Console, OwnChannelLoginAndReconnect) {
  // Upper-case "SSL" also switches the page pause off at every reconnection: the listing after
  // RECONNECT does not wait, so no byte of the following "exit" is taken as a key.
  std::vector<std::string> a = args();
  a[0] = "SSL";
  RunResult r = run_piped(a, {{"set pagesize 2\nreconnect\nselect k from r where k < 4;\nexit\n"}});
  EXPECT_EQ(normalize_times(r.out), BANNER + connected() + P + "pagesize 2\r\n" + P +
                                        "SSL Connect ok.\r\nreconnected...\r\n" + P + heading({"k"}) +
                                        "1 |\r\n2 |\r\n" + heading({"k"}) + "3 |\r\n" + total(3) + UT + P);
  EXPECT_EQ(r.status, 0);
  // NSSL in any case is the plain mode: a plain login, and a plain reconnection ("Ssl", none of
  // the mode texts, is refused: see automation_e2e_test.cpp).
  a[0] = "nSsL";
  r = run_piped(a, {{"reconnect\nexit\n"}});
  EXPECT_EQ(r.out, BANNER + connected() + P + "Connect ok.\r\nreconnected...\r\n" + P);
}

// Every "\r\nhh:mm:ss  SQL>" prompt (hours 0-2x, minutes 0-5x, seconds 0-6x, a leap second
// included) as "\r\nHH:MM:SS  SQL>".
static std::string clock_prompts_as_pattern(const std::string& s) {
  static const std::string tail = "  SQL>";
  auto is_clock = [&](size_t p) {
    if (p + 2 + 8 + tail.size() > s.size() || s.compare(p, 2, "\r\n") != 0) return false;
    const char* t = s.data() + p + 2;
    auto d = [](char c, char max) { return c >= '0' && c <= max; };
    return d(t[0], '2') && d(t[1], '9') && t[2] == ':' && d(t[3], '5') && d(t[4], '9') && t[5] == ':' &&
           d(t[6], '6') && d(t[7], '9') && s.compare(p + 10, tail.size(), tail) == 0;
  };
  std::string out;
  for (size_t p = 0; p < s.size();) {
    if (is_clock(p)) {
      out += "\r\nHH:MM:SS" + tail;
      p += 10 + tail.size();
    } else {
      out += s[p++];
    }
  }
  return out;
}

TEST_F(Console, ShowTimePrompt) {
  std::string out = session("set show_time on\nselect k\nfrom r where k = 1;\n");
  EXPECT_EQ(clock_prompts_as_pattern(out), "SHOW_TIME ON\r\n" + std::string("\r\nHH:MM:SS  SQL>") + "2    " +
                                               heading({"k"}) + "1 |\r\n" + total(1) + UT +
                                               "\r\nHH:MM:SS  SQL>");
}

// Keeps a loopback port reserved for a whole test: a socket bound to it with SO_REUSEADDR that
// never listens. A connection to the port is refused while no server listens there, and no
// other program's bind to port 0 or outgoing connection can take the port in the meantime
// (the system skips bound ports for both); a vornd started on it (SO_REUSEADDR too) binds and
// listens beside this socket. Without it, a port freed by a stopped server can go to any other
// test running at the same time before the next server binds it.
struct HeldPort {
  int fd = -1;
  uint16_t number = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    number = ntohs(a.sin_port);
  }
  ~HeldPort() {
    if (fd >= 0) ::close(fd);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::string listen_address() const { return "127.0.0.1:" + std::to_string(number); }
};

// A server that is stopped and started again on the same port during the test.
class ServerComesBack : protected HeldPort, public Console {
 protected:
  ServerComesBack() : HeldPort(), Console({"--listen", listen_address()}) {}
  void SetUp() override {
    ASSERT_NE(number, 0) << "no loopback port could be reserved";
    Console::SetUp();
    ASSERT_EQ(srv_->port(), number);
  }
};

TEST_F(ServerComesBack, StatementTypedWhileDisconnectedRunsOnceTheServerIsBack) {
  std::unique_ptr<Vornd> again;
  RunResult r = run_piped(args(), {{"select k from r where k = 1;\n"},
                                   {"select k from r where k = 2;\n", "records.", [&] { srv_->stop(); }},
                                   {"select k from r where k = 3;\n", "Reconnect failed\r\n" + P, [&] {
                                      // A new server on the same port: the typed statement must run there.
                                      VorndConfig cfg;
                                      cfg.databases = {{"test", SCHEMA}};
                                      cfg.args = {"--listen", listen_address()};
                                      again = std::make_unique<Vornd>(cfg);
                                    }}});
  ASSERT_TRUE(again && again->running()) << (again ? again->error() : "");
  EXPECT_EQ(normalize_times(r.out),
            BANNER + connected() + P + heading({"k"}) + "1 |\r\n" + total(1) + UT + P +
                "Net disconnect,reconnect.\r\n\r\nConnect failed.\r\n" + refused() + "Reconnect failed\r\n" +
                P + "Connect ok.\r\nreconnected...\r\n" + heading({"k"}) + "3 |\r\n" + total(1) + UT + P)
      << again->log();
}

class DropAtMarker : public Console {
 protected:
  DropAtMarker()
      : Console({"--fault-drop-at", "MARK1", "--fault-drop-at", "MARK2", "--fault-drop-at", "MARKC",
                 "--fault-drop-at", "MARK3"}) {}
};

TEST_F(DropAtMarker, StatementIsRetriedAfterTheReconnection) {
  EXPECT_EQ(session("select k from r where k = 1 or 'MARK1' = '';\n"),
            RECONNECTED + heading({"k"}) + "1 |\r\n" + total(1) + UT + P);
}

TEST_F(DropAtMarker, OpenTransactionIsReplayedWithAutoCommitOff) {
  std::string out = session(
      "set auto_commit off\ninsert into t values(1, 'one');\n"
      "update t set b = 'MARK1' where a = 1;\ncommit;\nselect * from t;\n");
  EXPECT_EQ(out, OK + UT + P + effected(1) + UT + P + RECONNECTED + effected(1) + UT + P + OK + UT + P +
                     heading({"a", "b"}) + "1 | MARK1|\r\n" + total(1) + UT + P);
}

TEST_F(DropAtMarker, RollbackEmptiesTheReplayList) {
  std::string out = session(
      "set auto_commit off\ninsert into t values(1, 'gone');\nrollback;\n"
      "insert into t values(2, 'kept');\nupdate t set b = 'MARK2' where a = 2;\ncommit;\n"
      "select * from t;\n");
  EXPECT_EQ(out, OK + UT + P + effected(1) + UT + P + OK + UT + P + effected(1) + UT + P + RECONNECTED +
                     effected(1) + UT + P + OK + UT + P + heading({"a", "b"}) + "2 | MARK2|\r\n" + total(1) +
                     UT + P);
}

TEST_F(DropAtMarker, CommitWithoutAnswerIsNotSentAgain) {
  // The commit got no answer: it may have committed before the connection died, so neither the
  // transaction nor the commit is sent again, and the console says so. (vornd dropped this one
  // before running it: the rows are gone with the session.)
  std::string out = session(
      "set auto_commit off\ninsert into t values(3, 'three');\ncommit /* MARKC */;\n"
      "select * from t;\n");
  EXPECT_EQ(out, OK + UT + P + effected(1) + UT + P + RECONNECTED +
                     "The connection was lost during commit /* MARKC */;: the transaction may or may not "
                     "have been committed; it was not run again.\r\n" +
                     P + heading({"a", "b"}) + total(0) + UT + P);
}

TEST_F(DropAtMarker, ReconnectionLogsInWithAutoCommitOff) {
  // Had the new session auto-commit on, the replayed insert and the retried update would be
  // committed one by one and the rollback would find nothing to undo.
  std::string out = session(
      "set auto_commit off\ninsert into t values(4, 'four');\n"
      "update t set b = 'MARK3' where a = 4;\nrollback;\nselect * from t;\n");
  EXPECT_EQ(out, OK + UT + P + effected(1) + UT + P + RECONNECTED + effected(1) + UT + P + OK + UT + P +
                     heading({"a", "b"}) + total(0) + UT + P);
}

TEST_F(DropAtMarker, LoginForgetsTheOpenTransaction) {
  // LOGIN closes the session, which rolls its transaction back: a later reconnection must not
  // replay that work into the new login's session.
  RunResult r =
      run_piped(args(), {{"set auto_commit off\ninsert into t values(5, 'old');\nlogin\n" +
                          prompted_answers() + "select * from t where 'MARK1' = '';\nselect * from t;\n"}});
  EXPECT_EQ(normalize_times(r.out), BANNER + connected() + P + OK + UT + P + effected(1) + UT + P + BANNER +
                                        PROMPTS + stars() + connected() + P + RECONNECTED +
                                        heading({"a", "b"}) + total(0) + UT + P + heading({"a", "b"}) +
                                        total(0) + UT + P);
}

class CutDuringFetch : public Console {
 protected:
  CutDuringFetch() : Console({"--fault-cut", "60:CUTME"}) {}
};

TEST_F(CutDuringFetch, LostRowsAreReportedAndTheNextStatementReconnects) {
  std::string out = session("select k, 'CUTME' from r;\nselect k from r where k = 4;\n");
  EXPECT_EQ(out, "Fatal: Connection lost while rows were received\r\n\r\n" + P + RECONNECTED +
                     heading({"k"}) + "4 |\r\n" + total(1) + UT + P);
}

// A connection lost after some rows: the rows received stay on the screen, then the fatal
// message (no total: the result is an error), and the next statement reconnects.
class CutAfterRows : public Console {
 protected:
  // The column list of "select k from r where 'CUTME' = 'CUTME'" (22 bytes), four rows of 9 bytes
  // and a part of the fifth.
  CutAfterRows() : Console({"--fault-cut", "64:CUTME"}) {}
};

TEST_F(CutAfterRows, RowsReceivedStayThenTheFatalMessageAndTheReconnection) {
  std::string out = session("select k from r where 'CUTME' = 'CUTME';\nselect k from r where k = 4;\n");
  EXPECT_EQ(out, heading({"k"}) + "1 |\r\n2 |\r\n3 |\r\n4 |\r\n" +
                     "Fatal: Connection lost while rows were received\r\n\r\n" + P + RECONNECTED +
                     heading({"k"}) + "4 |\r\n" + total(1) + UT + P);
}

// Rows are drawn as they arrive: vornd sends three rows, a notice, and only after a pause the
// rest. The notice is printed at the row where it arrived, not before the heading.
class PausedRows : public Console {
 protected:
  PausedRows() : Console({"--fault-pause-rows", "3:300:PAUSEME"}) {}
};

TEST_F(PausedRows, NoticeAmongTheRowsPrintsWhereItArrives) {
  std::string out = session(
      "select k from r where 'PAUSEME' <> '';\nselect k from r where 'PAUSEME' <> '' and k < 4;\n"
      "set b_pause off\nset pagesize 2\nselect k from r where 'PAUSEME' <> '';\n");
  const std::string NOTICE = "vornd: rows paused\r\n";
  EXPECT_EQ(out, heading({"k"}) + "1 |\r\n2 |\r\n3 |\r\n" + NOTICE + "4 |\r\n5 |\r\n" + total(5) + UT + P +
                     // Three rows only: the notice comes after the last one, before the total.
                     heading({"k"}) + "1 |\r\n2 |\r\n3 |\r\n" + NOTICE + total(3) + UT + P +
                     "B_PAUSE OFF\r\n" + P + "pagesize 2\r\n" + P + heading({"k"}) + "1 |\r\n2 |\r\n" +
                     heading({"k"}) + "3 |\r\n" +
                     // At a row boundary that starts a page: before that page's heading.
                     NOTICE + "4 |\r\n" + heading({"k"}) + "5 |\r\n" + total(5) + UT + P);
}

// An error that arrives among the rows: the rows drawn before it stay, then its message alone,
// as for any error (no total, no timing line). A warning among the rows keeps the total.
TEST_F(Console, ErrorAmongTheRowsEndsTheListingWithItsMessage) {
  std::string out = session(
      "select case when k = 4 then abs(-9223372036854775807 - 1) else k end as v from r;\n"
      "select k from r where k = 1;\n");
  EXPECT_EQ(out, heading({"v"}) + "1 |\r\n2 |\r\n3 |\r\n" + "Error: integer overflow\r\n\r\n" + P +
                     heading({"k"}) + "1 |\r\n" + total(1) + UT + P);
}

// The console's peak memory does not grow with the rows listed: the rows drawn are recycled.
class LargeListing : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<Vornd>(testsupport::quiet_config(
        "create table wide(k integer, s varchar(60));"
        "insert into wide with recursive c(x) as (select 1 union all select x + 1 from c"
        " where x < 300000) select x, printf('row %d, with some text to make it wide', x)"
        " from c;"));
    ASSERT_TRUE(srv_->running()) << srv_->error();
  }
  std::unique_ptr<Vornd> srv_;
};

// VmHWM (peak resident set) of a process, in KiB; -1 when it cannot be read.
long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST_F(LargeListing, PeakMemoryDoesNotGrowWithTheRows) {
  std::atomic<pid_t> pid{0};
  std::atomic<long> small_peak{-1}, large_peak{-1};
  auto wait_pid = [&] {
    for (int i = 0; i < 2000 && pid == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  RunResult r = run_piped(login_args(*srv_),
                          {{"select * from wide where k <= 10000;\n", "SQL> "},
                           {"select * from wide;\n", "Total 10000 records.",
                            [&] {
                              wait_pid();
                              small_peak = peak_kib(pid);
                            }},
                           {"exit\n", "Total 300000 records.",
                            [&] {
                              wait_pid();
                              large_peak = peak_kib(pid);
                            }}},
                          120000, "SQL> ", [&](pid_t p) { pid = p; });
  ASSERT_FALSE(r.timed_out);
  ASSERT_NE(r.out.find("Total 300000 records."), std::string::npos) << r.out.substr(0, 2000);
  ASSERT_GT(small_peak, 0);
  ASSERT_GT(large_peak, 0);
  // Held whole, 290,000 more rows of about 60 bytes would add well over 20 MiB.
  EXPECT_LT(large_peak - small_peak, 4 * 1024) << small_peak << " KiB, then " << large_peak << " KiB";
}

class IdleZero : public Console {
 protected:
  IdleZero() : Console({"--max-idle", "0"}) {}
};

TEST_F(IdleZero, EveryStatementReconnectsFirstAndTheTransactionSurvives) {
  std::string out = session(
      "set auto_commit off\ninsert into t values(1, 'a');\ninsert into t values(2, 'b');\n"
      "commit;\nselect * from t;\n");
  const std::string C = "Connect ok.\r\n";
  EXPECT_EQ(out, C + OK + UT + P + C + effected(1) + UT + P + C + effected(1) + UT + P + C + OK + UT + P + C +
                     heading({"a", "b"}) + "1 | a|\r\n2 | b|\r\n" + total(2) + UT + P);
}

class IdleOne : public Console {
 protected:
  // The console keeps the time of the last statement in whole seconds, so two statements only a
  // little over a second apart can count as 2 s apart: with a limit of 3, the statements sent
  // right after the login stay under it even when a loaded machine takes up to 2 s for them.
  IdleOne() : Console({"--max-idle", "3"}) {}
};

TEST_F(IdleOne, ReconnectsOnlyAfterTheIdleLimit) {
  RunResult r = run_piped(args(), {{"select k from r where k = 1;\nselect k from r where k = 2;\n"},
                                   {"select k from r where k = 3;\n", "2 |",
                                    [] { std::this_thread::sleep_for(std::chrono::milliseconds(4300)); }}});
  EXPECT_EQ(normalize_times(r.out), BANNER + connected() + P + heading({"k"}) + "1 |\r\n" + total(1) + UT +
                                        P + heading({"k"}) + "2 |\r\n" + total(1) + UT + P +
                                        "Connect ok.\r\n" + heading({"k"}) + "3 |\r\n" + total(1) + UT + P);
}

}  // namespace
}  // namespace vorn::e2e
