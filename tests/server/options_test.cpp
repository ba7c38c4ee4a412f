// vornd's command line: every option the table knows is listed by --help, and a command line
// that cannot work stops vornd before it listens, with a line that names the problem.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../support/vornd_fixture.h"

namespace {

// Runs vornd with the given arguments (no shell metacharacters) and returns what it printed on
// standard output and its exit status.
std::string run_vornd(const std::string& args, int& status) {
  // popen hands the line to the shell, so a caller may add a redirection such as "< /dev/null".
  // Standard error is dropped: the returned text is standard output alone.
  std::string cmd = std::string(VORN_BIN_DIR) + "/vornd " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  // status keeps the caller's value here. The callers start it at -1, which WIFEXITED does not
  // take for a normal exit, so a failed start fails their assertion.
  if (!p) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output was read to its end first, so vornd cannot hang on a full pipe while pclose waits
  // for it. The result is a wait status, hence WIFEXITED and WEXITSTATUS in the callers.
  status = ::pclose(p);
  return out;
}

TEST(Options, HelpListsEveryOptionAndExits) {
  // The third entry puts an unknown option after --help: help still has to win, with status 0 and
  // the same text.
  for (const char* spelling : {"--help", "-h", "--help --no-such-option"}) {
    int status = -1;
    std::string help = run_vornd(spelling, status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << spelling;
    EXPECT_EQ(help.rfind("usage: vornd --data DIR --user NAME --password SECRET [options]\n", 0), 0u)
        << spelling;
    // Each entry is looked for behind a line end, so it must open its line, and its closing blank
    // ends the name or value: "  --debug-pipe " is not satisfied by the line of --debug-pipe-all.
    for (const char* line :
         {"  --listen HOST:PORT ", "  --password-file FILE ", "  --create-demo ", "  --max-idle SECONDS ",
          "  --statement-timeout MS ", "  --lifeline-fd N ", "  --send-timeout SEC ", "  --max-pending N ",
          "  --max-param BYTES ", "  --heap-limit MIB ", "  --debug-pipe ", "  --debug-pipe-all USER[,USER] ",
          "  --allow-set-user USER[,USER] ", "  --fault-cut BYTES[:TEXT] ", "  --fault-refuse-logins N ",
          "  --max-sessions-per-user N ", "  --memory-budget MIB ", "  --hash-iterations N "})
      EXPECT_NE(help.find(std::string("\n") + line), std::string::npos) << spelling << ": " << line;
    // The cut fault's reach as it is: vornd's own answers are never cut.
    EXPECT_NE(help.find("\"show max_idle_time\", are never cut"), std::string::npos) << help;
    // The defaults as the options' fields have them, in the unit each option takes (read with the
    // wrapped lines joined).
    std::string joined = help;
    // A wrapped line goes on after 25 blanks. The line end and those blanks, 26 characters, become
    // one blank, so a phrase split over two lines is found whole.
    for (size_t at; (at = joined.find("\n" + std::string(25, ' '))) != std::string::npos;)
      joined.replace(at, 26, " ");
    for (const char* text : {"(default 127.0.0.1:5238;", "(default 1800, as long as",
                             "(default 1024); past it", "(default 16777216)",
                             "(off by default:", "(default 0: no limit)", "(default half of --max-sessions,",
                             "batches, queued debug-pipe lines (default 1024).", "(default 10000: a login"})
      EXPECT_NE(joined.find(text), std::string::npos) << spelling << ": " << text;
    for (size_t at = 0, end; at < help.size(); at = end + 1) {
      end = help.find('\n', at);
      // The line end is not counted: 95 characters of text pass, 96 do not.
      EXPECT_LE(end - at, 95u) << help.substr(at, end - at);
    }
  }
}

TEST(Options, HashPasswordPrintsAUsersLine) {
  struct Case {
    const char* args;
    const char* head;
  } cases[] = {
      {"--hash-password alice", "alice:pbkdf2-sha256:10000:"},
      {"--hash-iterations 7 --hash-password alice", "alice:pbkdf2-sha256:7:"},
  };
  // The first case gives no count, so its 10000 is the default; the second shows that
  // --hash-iterations reaches the printed line as 7.
  for (const auto& k : cases) {
    int status = -1;
    std::string line = run_vornd(std::string(k.args) + " < /dev/null", status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << k.args;
    const std::string head = k.head;
    // This check and the next are assertions since the index below relies on them. The first
    // case's head has 26 characters, so its line has 26 + 32 + 1 + 64 + 1 = 124 and the colon
    // between salt and hash stands at index 58.
    ASSERT_EQ(line.rfind(head, 0), 0u) << line;
    // The salt's 16 bytes and the hash's 32 in hexadecimal, then the line end.
    ASSERT_EQ(line.size(), head.size() + 32 + 1 + 64 + 1) << line;
    EXPECT_EQ(line[head.size() + 32], ':') << line;
    // The search starts behind the head, whose name and scheme hold other letters. Upper-case
    // hexadecimal digits would fail here.
    EXPECT_EQ(line.find_first_not_of("0123456789abcdef:\n", head.size()), std::string::npos) << line;
  }
}

TEST(Options, BadCommandLinesStopWithAReason) {
  // with_user false empties the config's user, for the cases about missing or incomplete
  // credentials; the others keep the configured one, so that only the argument under test is
  // wrong.
  struct Case {
    std::vector<std::string> args;
    bool with_user;
    const char* says;
  } cases[] = {
      {{"--bogus"}, true, "vornd: unknown option --bogus (see vornd --help)"},
      {{"--max-idle"}, true, "vornd: --max-idle needs a value (see vornd --help)"},
      {{"--max-idle", "-1"}, true, "vornd: --max-idle needs seconds from 0"},
      {{"--login-timeout", "0"}, true, "vornd: --login-timeout needs seconds from 1 to 3600"},
      {{"--max-statement", "12k"}, true, "vornd: --max-statement needs bytes from 1 to 1 GiB"},
      {{"--listen", "127.0.0.1"}, true, "vornd: --listen needs HOST:PORT with a port from 0 to 65535"},
      {{"--listen", "127.0.0.1:65536"}, true, "vornd: --listen needs HOST:PORT with a port from 0 to 65535"},
      {{"--listen", "localhost:0"}, true, "vornd: --listen needs a dotted IPv4 address, got 'localhost'"},
      {{"--fault-cut", "x:marker"}, true, "vornd: --fault-cut needs a number, got 'x'"},
      {{"--fault-drop-at", ""}, true, "vornd: --fault-drop-at needs a non-empty text"},
      {{"--init-db", "nofile"}, true, "vornd: --init-db needs NAME=FILE"},
      {{"--send-timeout", "0"}, true, "vornd: --send-timeout needs seconds from 1"},
      {{"--max-pending", "0"}, true, "vornd: --max-pending needs a number from 1"},
      {{"--max-param", "2000000000"}, true, "vornd: --max-param needs bytes from 1 to 1 GiB"},
      {{"--heap-limit", "8"}, true, "vornd: --heap-limit needs mebibytes from 16"},
      {{"--memory-budget", "0"}, true, "vornd: --memory-budget needs mebibytes from 1"},
      {{"--max-sessions-per-user", "0"}, true, "vornd: --max-sessions-per-user needs a number from 1"},
      {{"--hash-iterations", "0"}, true, "vornd: --hash-iterations needs a number from 1"},
      {{"--allow-set-user", "tester,,x"},
       true,
       "vornd: --allow-set-user needs user names separated by commas"},
      {{"--allow-set-user", "zed"}, true, "vornd: --allow-set-user names an unknown user 'zed'"},
      {{"--debug-pipe-all", "tester,zed"}, true, "vornd: --debug-pipe-all names an unknown user 'zed'"},
      {{}, false, "vornd: no user: give --user and --password, or --users FILE (there is no built-in one)"},
      {{"--user", "u"}, false, "vornd: --user needs --password or --password-file"},
      {{"--password", "p"}, false, "vornd: --password needs --user"},
  };
  for (const auto& c : cases) {
    vorn::testsupport::VorndConfig cfg;
    cfg.databases = {};
    if (!c.with_user) cfg.user = "";
    cfg.args = c.args;
    cfg.ready_timeout_ms = 10000;
    vorn::testsupport::Vornd srv(cfg);
    EXPECT_FALSE(srv.running()) << c.says;
    // The line end is part of the search, so a message must stop where the case says: "needs
    // seconds from 1" would not match "needs seconds from 1 to 3600".
    EXPECT_NE(srv.log().find(std::string(c.says) + "\n"), std::string::npos)
        << c.says << "\ngot: " << srv.log();
  }
}

}  // namespace
