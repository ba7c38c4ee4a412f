// vornsql used from scripts against a running vornd, through pipes: the errors of script files
// with their file and section, the write failures on a full disk, the modes refused before a
// byte is sent, ON_ERROR_STOP and the exit statuses, and the password file. The console's exact
// bytes (only the measured milliseconds normalised), and what the server holds afterwards.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/console_run.h"
#include "tests/support/vornd_fixture.h"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;

const std::string SCRIPT_UT = "\r\nUse time:N ms.      \r\n";
const std::string SYNTAX = "Error: near \"selct\": syntax error\r\n\r\n";

std::string progress(int n) { return "正在操作第" + std::to_string(n) + "块数据\n"; }

// Table t(a) and table big, whose 4000 rows of 60 characters fill more than a small disk.
const char* SCHEMA =
    "create table t(a integer);"
    "create table big(v varchar(80));"
    "insert into big with recursive c(i) as (select 1 union all select i + 1 from c where i < 4000)"
    " select printf('%060d', i) from c;";

// Each test runs in a folder of its own, where its scripts and files are.
class Automation : public ::testing::Test {
 protected:
  explicit Automation(std::vector<std::string> server_args = {}, std::string password = "tester-secret") {
    VorndConfig cfg = testsupport::quiet_config(SCHEMA, std::move(server_args));
    cfg.password = std::move(password);
    srv_ = std::make_unique<Vornd>(cfg);
  }
  void SetUp() override {
    ASSERT_TRUE(srv_->running()) << srv_->error();
    std::string tmpl = (fs::temp_directory_path() / "vornsql-auto-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A session logged in from the command line: the output after the first prompt; *status its
  // exit status.
  std::string session(const std::string& input, int* status = nullptr) {
    int st = -1;
    std::string out = session_output(*srv_, input, 120000, &st);
    if (status)
      *status = st;
    else
      EXPECT_EQ(st, 0);
    return out;
  }

  // The rows of t as "a1,a2,..." in order, read by a session of their own.
  std::string rows_of_t() {
    const std::string out = session("select group_concat(a) from (select a from t order by a);\n");
    const size_t rule = out.find(RULE);
    if (rule == std::string::npos) return "<no listing>";
    const size_t b = rule + RULE.size();
    const std::string v = out.substr(b, out.find('|', b) - b);
    return v == "<NULL>" ? "" : v;
  }

  std::unique_ptr<Vornd> srv_;
  fs::path dir_, old_cwd_;
};

// --- script files ---------------------------------------------------------------------------

TEST_F(Automation, ScriptErrorsAreShownWithTheirFileAndSection) {
  write_file("a.sql", "EXECBEGIN\nselct 1;\nEXECEND\n");
  EXPECT_EQ(session("execfile a.sql\n"), "Current file is a.sql\n27 1\n\nError in a.sql, section 1:\r\n" +
                                             SYNTAX + SCRIPT_UT + "a.sql: 1 of 1 sections failed\r\n" + P);
  // The statement after the error does not run, the one before it did; the file says which failed.
  const std::string batch = "insert into t values(9); selct oops; insert into t values(10);";
  write_file("b.sql", batch);
  EXPECT_EQ(session("execfile2 b.sql\n"), "Current file is b.sql\nfile_size " + std::to_string(batch.size()) +
                                              "\n" + batch + "\nError in b.sql, piece 1:\r\n" + SYNTAX +
                                              SCRIPT_UT + "b.sql: 1 of 1 pieces failed\r\n" + P);
  EXPECT_EQ(rows_of_t(), "9");
  // Sections that succeed say nothing new; warnings are shown too, and are no failure.
  write_file("c.sql",
             "EXECBEGIN insert into t values(11);EXECEND\nEXECBEGIN warning 'mind';EXECEND\n"
             "EXECBEGIN selct;EXECEND\nEXECBEGIN insert into t values(12);EXECEND\n");
  EXPECT_EQ(session("execfile c.sql\n"),
            "Current file is c.sql\n" + std::to_string(fs::file_size("c.sql")) +
                " 1\n\n\nError in c.sql, section 2:\r\nWarnning: mind\r\n\r\n\n"
                "Error in c.sql, section 3:\r\nError: near \"selct\": syntax error\r\n\r\n\n" +
                SCRIPT_UT + "c.sql: 1 of 4 sections failed\r\n" + P);
  EXPECT_EQ(rows_of_t(), "9,11,12");
}

TEST_F(Automation, AnErrorInTheSecondPieceOfALargeBatchNamesThatPiece) {
  std::string body;
  int n = 0;
  while (body.size() < 2200000)
    body += "insert into t values(" + std::to_string(++n) + "); -- " + std::string(1000, '.') + "\n";
  body += "selct oops;\ninsert into t values(0);\n";
  write_file("big.sql", body);
  EXPECT_EQ(session("execfile2 big.sql\n"), "Current file is big.sql\nfile_size " +
                                                std::to_string(body.size()) + "\n" + progress(1) +
                                                progress(2) + "Error in big.sql, piece 2:\r\n" + SYNTAX +
                                                SCRIPT_UT + "big.sql: 1 of 2 pieces failed\r\n" + P);
  EXPECT_EQ(session("select count(*), min(a) from t;\n"),
            heading({"count(*)", "min(a)"}) + std::to_string(n) + " | 1 |\r\n" + total(1) + UT + P);
}

// A NUL byte would cut the text sent there: the file is refused before anything of it is sent.
TEST_F(Automation, AScriptHoldingANulByteIsNotRun) {
  write_file("n.sql",
             std::string("EXECBEGIN insert into t values(1);EXECEND\nEXECBEGIN insert into t values(2);"
                         "\0 insert into t values(3);EXECEND\n",
                         94));
  write_file("n2.sql", std::string("insert into t values(4);\0insert into t values(5);", 49));
  EXPECT_EQ(session("execfile n.sql\nexecfile2 n2.sql\n"),
            "Current file is n.sql\nn.sql holds a NUL byte at offset 76: not run\r\n" + P +
                "Current file is n2.sql\nn2.sql holds a NUL byte at offset 24: not run\r\n" + P);
  EXPECT_EQ(rows_of_t(), "");
}

class AutomationDrop : public Automation {
 protected:
  AutomationDrop() : Automation({"--fault-drop-at", "lost_here"}) {}
};

TEST_F(AutomationDrop, AConnectionLostInSectionTwoOfFourNamesTheSectionsNotRun) {
  write_file(
      "f.sql",
      "EXECBEGIN insert into t values(1);EXECEND\nEXECBEGIN insert into t values(2); -- lost_here\nEXECEND\n"
      "EXECBEGIN insert into t values(3);EXECEND\nEXECBEGIN insert into t values(4);EXECEND\n");
  EXPECT_EQ(
      session("execfile f.sql\n"),
      "Current file is f.sql\n" + std::to_string(fs::file_size("f.sql")) + " 1\n\n\n" + LOST +
          "The connection was lost during section 2 of f.sql: its outcome is unknown and it was not run "
          "again.\r\nf.sql: sections 3-4 were not run\r\n" +
          P);
  EXPECT_EQ(rows_of_t(), "1");
}

// --- write failures -------------------------------------------------------------------------

TEST_F(Automation, ASpoolThatCannotBeWrittenIsSaidAndStopped) {
  EXPECT_EQ(session("spool /dev/full\nselect a from t;\nspool off\n"),
            "Write to /dev/full failed: No space left on device\r\nSpool stopped\r\n" + P + heading({"a"}) +
                total(0) + UT + P + P);
}

// A small file system of its own that fills up: the writes before the full disk succeed.
struct SmallDisk {
  fs::path dir;
  bool mounted = false;
  explicit SmallDisk(const fs::path& at) : dir(at) {
    fs::create_directories(dir);
    mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

TEST_F(Automation, AFullDiskStopsTheSpoolTheExportAndTheDumpAfterWritesThatSucceeded) {
  SmallDisk disk(dir_ / "small");
  if (!disk.mounted) GTEST_SKIP() << "no tmpfs can be mounted here: /dev/full covers the failed writes";
  const std::string spool = (disk.dir / "spool.txt").string();
  const std::string out = session("spool " + spool + "\nselect v from big;\nspool off\n");
  const std::string said = "Write to " + spool + " failed: No space left on device\r\nSpool stopped\r\n";
  const size_t at = out.find(said);
  ASSERT_NE(at, std::string::npos) << out.substr(0, 2000);
  // The listing goes on on the screen, to its total; the spool holds the rows before the failure.
  EXPECT_NE(out.find(total(4000) + UT, at), std::string::npos);
  const std::string held = read_file(spool);
  EXPECT_GT(held.size(), 10000u);
  const std::string last_row = std::string(56, '0') + "4000|";
  EXPECT_NE(out.find(last_row), std::string::npos);
  EXPECT_EQ(held.find(last_row), std::string::npos);
  fs::remove(spool);

  // A fifth of the disk is taken already, so that the export's first pieces fit and a later one
  // does not.
  write_file((disk.dir / "filler").string(), std::string(48 * 1024, 'x'));
  const std::string exp = (disk.dir / "exp.txt").string();
  EXPECT_EQ(session("select v from big >$ " + exp + ";\nselect v from big >% " + exp + ";\n"),
            "Write to " + exp + " failed: No space left on device\r\n" + P + "\r\n" +
                "Use time:N ms.      \r\nWrite to " + exp + " failed: No space left on device\r\n" + P);
}

// --- modes --------------------------------------------------------------------------------

// A listening socket: whether anyone connected to it.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  bool connected_to() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

TEST_F(Automation, UnknownModesAreRefusedBeforeAnythingIsSent) {
  Listener l;
  ASSERT_NE(l.port, 0);
  for (const char* mode : {"tsl", "TLS1", "Tls", "", "ssL", "nssl "}) {
    RunResult r =
        run_piped({mode, "127.0.0.1", std::to_string(l.port), "test", "u", "pw1"}, {{"select 1;\n"}});
    EXPECT_EQ(r.out,
              "Unknown mode " + std::string(mode) + ": use NSSL, ssl, SSL, tls, TLS, gmssl or GMSSL\r\n");
    EXPECT_EQ(r.status, 2) << mode;
    EXPECT_FALSE(l.connected_to()) << mode;
  }
  // NSSL in any case is the plain mode.
  std::vector<std::string> a = login_args(*srv_, "nssl");
  RunResult r = run_piped(a, {{"exit\n"}});
  EXPECT_EQ(r.out, BANNER + connected(*srv_) + P);
  EXPECT_EQ(r.status, 0);
}

// --- ON_ERROR_STOP and the exit statuses ------------------------------------------------------

TEST_F(Automation, ExitStatuses) {
  int status = -1;
  session("selct 1;\n", &status);
  EXPECT_EQ(status, 0) << "statement errors, without ON_ERROR_STOP";
  EXPECT_EQ(run_piped({}, {{"127.0.0.1\n"}}).status, 1) << "input ended before a login";
  EXPECT_EQ(run_piped({"--help"}, {}).status, 0);
  const std::string help = run_piped({"--help"}, {}).out;
  EXPECT_NE(help.find("Exit status:\n  0  EXIT or the end of the input after a login"), std::string::npos)
      << help;
  EXPECT_NE(help.find("  3  a failure under ON_ERROR_STOP ON\n"), std::string::npos) << help;
}

// Piped input: the first failure ends the console with status 3, the open transaction rolled back
// and the lines after it not run.
TEST_F(Automation, OnErrorStopEndsPipedInputAtTheFirstFailure) {
  int status = -1;
  const std::string out = session(
      "set on_error_stop on\nset auto_commit off\ninsert into t values(1);\nselct 1;\ninsert into t "
      "values(2);\n"
      "commit;\n",
      &status);
  EXPECT_EQ(out, "ON_ERROR_STOP ON\r\n" + P + OK + UT + P + effected(1) + UT + P + SYNTAX);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(rows_of_t(), "");  // rolled back, not committed
  // OFF again: the same input runs to its end.
  session("set on_error_stop on\nset on_error_stop off\nselct 1;\ninsert into t values(3);\n", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(rows_of_t(), "3");
}

TEST_F(Automation, OnErrorStopStopsAScriptTheExportAndTabldr) {
  write_file("s.sql",
             "EXECBEGIN insert into t values(1);EXECEND\nEXECBEGIN selct;EXECEND\n"
             "EXECBEGIN insert into t values(2);EXECEND\n");
  int status = -1;
  std::string out = session("set on_error_stop on\nexecfile s.sql\ninsert into t values(3);\n", &status);
  EXPECT_EQ(out, "ON_ERROR_STOP ON\r\n" + P + "Current file is s.sql\n" +
                     std::to_string(fs::file_size("s.sql")) + " 1\n\n\nError in s.sql, section 2:\r\n" +
                     "Error: near \"selct\": syntax error\r\n\r\n" + SCRIPT_UT +
                     "s.sql: 1 of 2 sections failed\r\ns.sql: section 3 was not run\r\n");
  EXPECT_EQ(status, 3);
  EXPECT_EQ(rows_of_t(), "1");

  out = session("set on_error_stop on\nselect * from nosuch >$ e.txt;\ninsert into t values(4);\n", &status);
  EXPECT_EQ(out, "ON_ERROR_STOP ON\r\n" + P + "no such table: nosuch");
  EXPECT_EQ(status, 3);

  write_file("d.txt", "5\nnot a number\n6\n");
  out = session(
      "set on_error_stop on\nTABLDR table=nosuch datafile=d.txt ft='|' rt=X'0a'\ninsert into t values(7);\n",
      &status);
  EXPECT_EQ(status, 3) << out;
  EXPECT_EQ(out.find("Total 1 records effected."), std::string::npos) << out;
  EXPECT_EQ(rows_of_t(), "1");
}

// --- the password file --------------------------------------------------------------------

class PasswordFile : public Automation {
 protected:
  // A password with a colon and a backslash, which the file must escape.
  PasswordFile() : Automation({}, "pw:with\\back") {}

  // Logs in with an empty PASSWORD and the password file `lines` (mode 0600 unless given), with
  // `input`.
  RunResult login_with_file(const std::string& lines, mode_t mode = 0600,
                            const std::string& input = "exit\n") {
    write_file("pass", lines);
    ::chmod("pass", mode);
    EnvVar file("VORNSQL_PASSFILE", "pass");
    std::vector<std::string> a = login_args(*srv_);
    a[5] = "";
    return run_piped(a, {{input}});
  }
  std::string key() const { return "127.0.0.1:" + std::to_string(srv_->port()) + ":test:tester:"; }
};

TEST_F(PasswordFile, AMatchingLineLogsIn) {
  const std::string escaped = "pw\\:with\\\\back\n";
  for (const std::string& lines :
       {"# first the others\n127.0.0.1:1:test:tester:no\n" + key() + escaped, "*:*:test:*:" + escaped,
        "127.0.0.1:" + std::to_string(srv_->port()) + ":*:tester:" + escaped}) {
    RunResult r = login_with_file(lines);
    EXPECT_EQ(r.out, BANNER + connected(*srv_) + P) << lines;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("pw:with"), std::string::npos);  // never echoed
  }
}

TEST_F(PasswordFile, AFileOthersMayReadOrNoMatchGivesNoPassword) {
  const std::string failed = "URL set error \r\n" + BANNER + "Please input server URL:";
  RunResult r = login_with_file(key() + "pw\\:with\\\\back\n", 0644, "");
  EXPECT_EQ(r.out,
            BANNER + "Password file pass ignored: group or others may read it (chmod 600)\r\n" + failed);
  EXPECT_EQ(r.status, 1);
  r = login_with_file("127.0.0.1:1:test:tester:x\n*:*:test:other:x\n", 0600, "");
  EXPECT_EQ(r.out, BANNER + failed);
  // A folder in its place is no file of passwords.
  fs::create_directory("passdir");
  EnvVar file("VORNSQL_PASSFILE", "passdir");
  std::vector<std::string> a = login_args(*srv_);
  a[5] = "";
  EXPECT_EQ(run_piped(a, {}).out, BANNER + "Password file passdir ignored: not a regular file\r\n" + failed);
}

}  // namespace
}  // namespace vorn::e2e
