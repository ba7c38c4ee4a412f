// vornsql's script files and auxiliary commands against a running vornd, through pipes (EDIT
// also on a pseudo-terminal): the console's exact bytes (only the measured milliseconds are
// normalised), and what the server holds afterwards, read back through the console.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/console_run.h"
#include "tests/support/vornd_fixture.h"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;

const std::string SCRIPT_UT = "\r\nUse time:N ms.      \r\n";  // a script file's time: one blank more
const std::string NO_BEGIN =
    "Not find EXECBEGIN,the sql in sh-file should begin with EXECBEGIN and end with EXECEND \n";
const std::string NO_END =
    "Not find EXECEND,the sql in sh-file should begin with EXECBEGIN and end with EXECEND \n";

// The byte sequence is the UTF-8 text of this source file, so the comparison also checks the
// console's encoding. Pieces are numbered from 1: progress(1) goes with the first 2 MiB piece.
std::string progress(int n) { return "正在操作第" + std::to_string(n) + "块数据\n"; }

// A listing of table s (k integer, v varchar) as "select k, v from s order by k;" shows it.
std::string listing_of_s(const std::vector<std::pair<int, std::string>>& rows) {
  // The row {1, "a"} becomes "1 | a|" and a carriage return with line feed. With no rows only the
  // heading and a total of 0 remain, which is how the tests show that nothing was stored.
  std::string s = heading({"k", "v"});
  for (const auto& [k, v] : rows) s += std::to_string(k) + " | " + v + "|\r\n";
  return s + total(static_cast<int>(rows.size())) + UT;
}

// Table s has no unique key, so a script statement that ran twice would leave a second row instead
// of an error. emp and dept have the same columns but one row and none, so the total tells which
// of the two a statement read.
const char* SCHEMA =
    "create table s(k integer, v varchar(300));"
    "create table emp(id integer, name varchar(10));"
    "insert into emp values(1, 'a');"
    "create table dept(id integer, name varchar(10));";
// Goes into the database test2 alone, so a successful select from only2 proves which database the
// session is in.
const char* SCHEMA2 = "create table only2(x integer); insert into only2 values(42);";

// An executable shell script: the editor of the EDIT tests.
std::string write_script(const std::string& name, const std::string& body) {
  // The path is made absolute against the current folder, which SetUp has already changed to the
  // test's own. The script is therefore removed with that folder, and the same full path can be
  // expected in the console's messages about the editor.
  const std::string path = fs::absolute(name).string();
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Each test runs in a folder of its own: scripts, edit.txt and spool files are relative to it.
class Commands : public ::testing::Test {
 protected:
  // The server is started here, before SetUp. Since gtest builds a new fixture object for each
  // test, rows left by one test are not seen by the next, but sessions within one test share the
  // same tables. Derived fixtures pass extra server arguments through the parameter.
  explicit Commands(std::vector<std::string> server_args = {}) {
    VorndConfig cfg = testsupport::quiet_config(SCHEMA, std::move(server_args));
    cfg.databases.emplace_back("test2", SCHEMA2);
    srv_ = std::make_unique<Vornd>(cfg);
  }
  void SetUp() override {
    ASSERT_TRUE(srv_->running()) << srv_->error();
    std::string tmpl = (fs::temp_directory_path() / "vornsql-cmd-XXXXXX").string();
    // mkdtemp replaces the X characters in place and needs a writable buffer, hence the named
    // string and data(). Only after this call does tmpl hold the real folder name.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The old folder must be noted before the change, because TearDown returns to it. The current
    // folder belongs to the whole process, and the tests rely on it for relative names such as
    // f.sql and out.txt.
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leave the folder before deleting it, or the next test would start in a folder that no longer
    // exists. The error_code overload keeps a failed deletion from throwing out of TearDown.
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::vector<std::string> args() const { return login_args(*srv_); }

  // Runs a session logged in from the command line; returns the output after the first prompt.
  std::string session(const std::string& input) {
    int status = -1;
    // status starts at -1, so a session that never reports an exit status fails the check below.
    // The check is an EXPECT because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns a string.
    std::string out = session_output(*srv_, input, 120000, &status);
    EXPECT_EQ(status, 0);
    return out;
  }

  std::unique_ptr<Vornd> srv_;
  fs::path dir_, old_cwd_;
};

// --- EXECFILE and EXECFILE2 on small files ------------------------------------------------

struct ScriptCase {
  const char* name;
  std::string script;
  std::string shown;  // between the size line and the timing line
  std::vector<std::pair<int, std::string>> rows;
};

TEST_F(Commands, ExecfileSections) {
  const std::string first = "\ninsert into s values(1,'a');\n";
  // One comment line of 5004 bytes, longer than a 4096-byte block. Placed first it pushes
  // EXECBEGIN out of the first block; placed after a section it makes the block holding that
  // section a full one.
  const std::string padding = "-- " + std::string(5000, '.') + "\n";
  // Each section that is run adds one line feed to the shown text, so two short sections give two.
  // In the last case the first section ends within the first 47 bytes of a full block and its text
  // is printed as well, while the second arrives in the short last block and gives only its line
  // feed.
  const std::vector<ScriptCase> cases = {
      {"one section, two statements",
       "EXECBEGIN\ninsert into s values(1,'a');\ninsert into s values(2,'b');\nEXECEND\n",
       "\n",
       {{1, "a"}, {2, "b"}}},
      {"two sections; EXECEND inside literals; text outside ignored",
       "-- head\nEXECBEGIN\ninsert into s values(1,'EXECEND');\nEXECEND\nnot sql at all\n"
       "EXECBEGIN insert into s values(2,'x''EXECEND''y;');EXECEND",
       "\n\n",
       {{1, "EXECEND"}, {2, "x'EXECEND'y;"}}},
      {"no EXECBEGIN", "insert into s values(1,'a');\nEXECEND\n", NO_BEGIN, {}},
      {"EXECBEGIN only after the first 4096 bytes",
       padding + "EXECBEGIN\ninsert into s values(1,'a');\nEXECEND\n",
       NO_BEGIN,
       {}},
      {"no EXECEND", "EXECBEGIN\ninsert into s values(1,'a');\n", NO_END, {}},
      // While full blocks still arrive, a section is shown before it is sent.
      {"a section found in a full block is shown",
       "EXECBEGIN" + first + "EXECEND\n" + padding + "EXECBEGIN\ninsert into s values(2,'b');\nEXECEND\n",
       first + "\n" + "\n",
       {{1, "a"}, {2, "b"}}},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("f.sql", c.script);
    const int n = static_cast<int>(c.rows.size());
    // The select shows what the script stored, and the delete empties s for the next case, because
    // all cases share one server. The 1 after the size is the number of 2 MiB pieces, rounded up.
    EXPECT_EQ(session("execfile f.sql\nselect k, v from s order by k;\ndelete from s;\n"),
              "Current file is f.sql\n" + std::to_string(c.script.size()) + " 1\n" + c.shown + SCRIPT_UT + P +
                  listing_of_s(c.rows) + P + effected(n) + UT + P);
  }
}

TEST_F(Commands, Execfile2Batches) {
  const std::string two = "insert into s values(1,'a');\ninsert into s values(2,'b;c');";
  std::string exact = "insert into s values(3,'c'); /* ";
  exact += std::string(4096 - exact.size() - 4, '.') + " */;";
  ASSERT_EQ(exact.size(), 4096u);
  // EXECFILE2 shows the text it sends, up to the last ";" and followed by one line feed; the blank
  // lines after it are dropped. Without a final ";" nothing is shown and nothing is stored, not
  // even the first statement, which does have its own ";".
  const std::vector<ScriptCase> cases = {
      {"a final ';' and blank lines", two + "\n\n\r\n\t", two + "\n", {{1, "a"}, {2, "b;c"}}},
      {"no final ';': silently not sent",
       "insert into s values(1,'a');\ninsert into s values(2,'b')\n",
       "",
       {}},
      {"exactly 4096 bytes", exact, exact + "\n", {{3, "c"}}},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("f.sql", c.script);
    const int n = static_cast<int>(c.rows.size());
    EXPECT_EQ(session("execfile2 f.sql\nselect k, v from s order by k;\ndelete from s;\n"),
              "Current file is f.sql\nfile_size " + std::to_string(c.script.size()) + "\n" + c.shown +
                  SCRIPT_UT + P + listing_of_s(c.rows) + P + effected(n) + UT + P);
  }
}

// --- scripts of 2 MiB and more ----------------------------------------------------------------

// Statements with ";" and a marker inside their literals, enough of them for two whole pieces
// of 2 MiB and a shorter third: a cut inside a literal would break a statement in two.
std::string big_statements(int& count, size_t bytes) {
  // The literal holds a ";", a doubled quote and EXECEND, each of which would mislead a search
  // that ignores quoting. A statement is 1840 bytes plus the digits of its number, so a request
  // for 4600000 bytes gives 2496 statements.
  const std::string lit = "a;b''" + std::string(1800, 'x') + "EXECEND";
  std::string s;
  // count is an output: it restarts at 0 and ends as the highest k, and the keys run from 1 to
  // count without gaps. The text may exceed the requested size by less than one statement.
  count = 0;
  while (s.size() < bytes) s += "insert into s values(" + std::to_string(++count) + ", '" + lit + "');\n";
  return s;
}

// The sum 1 + 2 + ... + n, for example 3116256 for n = 2496. The cast comes before the
// multiplication so that the product is formed in 64 bits.
std::string sum_to(int n) { return std::to_string(static_cast<long long>(n) * (n + 1) / 2); }

TEST_F(Commands, ScriptsOverTwoMebibytesRunEveryStatementOnce) {
  int n = 0;
  // Two pieces of 2 MiB are 4194304 bytes, so 4600000 bytes need a third, shorter one.
  const std::string body = big_statements(n, 4600000);
  write_file("big.sql", "EXECBEGIN\n" + body + "EXECEND\n");
  write_file("big2.sql", body);
  // The count and the sum of k together reveal a skipped or repeated statement, and min(v) =
  // max(v) shows that no literal was stored differently from the others. The delete lets the
  // second command start from an empty table, so both sessions share one expected text.
  const std::string check = "select count(*), sum(k), min(v) = max(v) from s;\ndelete from s;\n";
  const std::string counted = heading({"count(*)", "sum(k)", "min(v) = max(v)"}) + std::to_string(n) + " | " +
                              sum_to(n) + " | 1 |\r\n" + total(1) + UT + P + effected(n) + UT + P;
  // EXECFILE shows the whole pieces only; EXECFILE2 every piece.
  EXPECT_EQ(session("execfile big.sql\n" + check), "Current file is big.sql\n" +
                                                       std::to_string(body.size() + 18) + " 3\n" +
                                                       progress(1) + progress(2) + SCRIPT_UT + P + counted);
  EXPECT_EQ(session("execfile2 big2.sql\n" + check), "Current file is big2.sql\nfile_size " +
                                                         std::to_string(body.size()) + "\n" + progress(1) +
                                                         progress(2) + progress(3) + SCRIPT_UT + P + counted);
}

TEST_F(Commands, PieceWithoutAStatementEndStopsTheFileWithNothingSent) {
  // The only ";" stands after 2200000 characters of literal, beyond the 2097152 bytes of one
  // piece, so the first piece has no place where it could be cut.
  const std::string stmt = "insert into s values(1, '" + std::string(2200000, 'x') + "');\n";
  write_file("huge.sql", "EXECBEGIN\n" + stmt + "EXECEND\n");
  write_file("huge2.sql", stmt);
  const std::string none = P + listing_of_s({});
  // The reported offset is where the piece starts: byte 9 is the first one after EXECBEGIN, while
  // EXECFILE2 has no marker and starts at byte 0. The progress line and the time are still
  // printed, and the empty listing proves that no part of the statement was stored.
  EXPECT_EQ(session("execfile huge.sql\nselect k, v from s order by k;\n"),
            "Current file is huge.sql\n" + std::to_string(stmt.size() + 18) + " 2\n" + progress(1) +
                "No \";\" outside quotes in the 2 MiB from byte 9 of huge.sql: the rest of this file is not "
                "run.\r\n" +
                SCRIPT_UT + none + P);
  EXPECT_EQ(session("execfile2 huge2.sql\nselect k, v from s order by k;\n"),
            "Current file is huge2.sql\nfile_size " + std::to_string(stmt.size()) + "\n" + progress(1) +
                "No \";\" outside quotes in the 2 MiB from byte 0 of huge2.sql: the rest of this file is not "
                "run.\r\n" +
                SCRIPT_UT + none + P);
}

// --- folders and the path argument --------------------------------------------------------

TEST_F(Commands, FolderWithASubfolderRunsEachFileOnceInNameOrder) {
  auto section = [](int k) {
    return "EXECBEGIN insert into s values(" + std::to_string(k) + ",'f');EXECEND\n";
  };
  // b.sql is created before a.sql so that creation order differs from the name order expected
  // below.
  write_file("dir/b.sql", section(2));
  write_file("dir/a.sql", section(1));
  write_file("dir/sub/c.sql", section(3));
  fs::create_directory_symlink("sub", "dir/link");  // not followed: c.sql runs once
  ASSERT_EQ(::mkfifo("dir/fifo", 0600), 0);         // no script can be read from a pipe
  // section(1).size() serves for all three files because their keys have one digit each. Each file
  // holds one section, hence the single empty line before its time.
  auto ran = [&](const std::string& path) {
    return "Current file is " + path + "\n" + std::to_string(section(1).size()) + " 1\n\n" + SCRIPT_UT;
  };
  // Typed after blanks, in double quotes, with a ";": the path is still the folder.
  EXPECT_EQ(session("   EXECFILE \"dir\";\nselect k, v from s order by k;\n"),
            ran("dir/a.sql") + ran("dir/b.sql") + ran("dir/sub/c.sql") + P +
                listing_of_s({{1, "f"}, {2, "f"}, {3, "f"}}) + P);
}

TEST_F(Commands, PathArgumentErrors) {
  // The overlong path is refused before the "Current file is" line, the other two after it. A
  // missing argument is handled as an empty path. No time is printed after these errors.
  EXPECT_EQ(session("execfile " + std::string(1100, 'p') + "\nexecfile2 'nosuch.sql'\nexecfile\n"),
            "the file_path is too long! \r\n" + P +
                "Current file is nosuch.sql\nthe file_path is not a file \r\n" + P +
                "Current file is \nthe file_path is not a file \r\n" + P);
}

// --- a connection lost under a script piece, and IMP's check -------------------------------

class LostConnection : public Commands {
 protected:
  // The first text occurs in the literals that the script tests insert, the second belongs to the
  // query IMP sends to check its table. A statement used to read results back must contain
  // neither, or it would lose its connection too.
  LostConnection() : Commands({"--fault-drop-at", "lost_here", "--fault-drop-at", "upper(table_name)"}) {}
};

TEST_F(LostConnection, ScriptSectionIsNamedAndTheCommandEnds) {
  // The marked section stands between two ordinary ones, so the listing can tell a section done
  // before the loss from one sent after it.
  write_file("dir/a.sql",
             "EXECBEGIN insert into s values(1,'one');EXECEND\n"
             "EXECBEGIN insert into s values(2,'lost_here');EXECEND\n"
             "EXECBEGIN insert into s values(3,'three');EXECEND\n");
  write_file("dir/b.sql", "EXECBEGIN insert into s values(4,'four');EXECEND\n");
  const std::string size = std::to_string(fs::file_size("dir/a.sql"));
  // Nothing is sent again: the lost section, the one after it (which the file names) and the next
  // file do not run.
  EXPECT_EQ(
      session("execfile dir\nselect k, v from s order by k;\n"),
      "Current file is dir/a.sql\n" + size + " 1\n\n\n" + LOST +
          "The connection was lost during section 2 of dir/a.sql: its outcome is unknown and it was not "
          "run again.\r\n" +
          "dir/a.sql: section 3 was not run\r\n" + P + listing_of_s({{1, "one"}}) + P);
}

TEST_F(LostConnection, PieceOfALargeBatchIsNamedAndNothingAfterItRuns) {
  int n = 0;
  // 2500000 bytes make two pieces. The marked statement is appended last and therefore falls into
  // piece 2, behind ordinary statements of the same piece.
  std::string body = big_statements(n, 2500000);
  body += "insert into s values(" + std::to_string(n + 1) + ", 'lost_here');\n";
  write_file("big.sql", body);
  // count(*) = max(k) means that the stored keys run from 1 without gaps, and max(k) < n that the
  // statements of the lost piece left no rows. Here n is 1357, and 1137 whole statements fit into
  // the first 2 MiB.
  std::string out =
      session("execfile2 big.sql\nselect count(*) = max(k), max(k) < " + std::to_string(n) + " from s;\n");
  EXPECT_EQ(out, "Current file is big.sql\nfile_size " + std::to_string(body.size()) + "\n" + progress(1) +
                     progress(2) + LOST +
                     "The connection was lost during piece 2 of big.sql: its outcome is unknown and it was "
                     "not run again.\r\n" +
                     P + heading({"count(*) = max(k)", "max(k) < " + std::to_string(n)}) + "1 | 1 |\r\n" +
                     total(1) + UT + P);
}

TEST_F(LostConnection, ImpCheckIsNamed) {
  write_file("data.txt", "1|a\n");
  // The loss is reported with the beginning of the statement, cut off with "...", since there is
  // no file piece to name. The select afterwards shows emp with its one original row.
  EXPECT_EQ(
      session("imp emp data.txt\nselect id from emp;\n"),
      LOST +
          "The connection was lost during select count(*) from sys_tables where db_id=current_db_id an...: "
          "its outcome is unknown and it was not run again.\r\n" +
          P + heading({"id"}) + "1 |\r\n" + total(1) + UT + P);
}

// --- HELP, CLS, CLBUFF, the loader entry points -------------------------------------------

TEST_F(Commands, HelpClsClbuffAndTheLoaderEntryPoints) {
  // Compared byte for byte, so the spelling, the runs of blanks and the line ends must stay
  // exactly as the console prints them.
  const std::string help =
      "Type command as fallow:\r\n    login       login database server.\r\n    use     Set currrent "
      "database.\r\n    $       Change current session user.\r\n    ESC(Q)      Cancel result display.\r\n"
      "    CLBUFF      Clear sql buffer.\r\n    CLS     Clear screen.\r\n    edit        Invokes a host "
      "operating system text editor on the\r\n            contents of the specified file or on the contents "
      "of\r\n            the SQL buffer.\r\n    desc        Lists the column definitions for a table, view   "
      " "
      "reconn[ect] reset connection.\r\n    parameter   Set follows:pagesize,heading,show_type,str_size,     "
      " "
      "                          num_size,show_time,NULL\r\n";
  // CLS writes nothing without a terminal; SQLLDR only checks the connection; TABLDR's settings
  // begin six characters in, so "t" is a key with the value "y" and no table is named.
  EXPECT_EQ(session("help\ncls\nselect id from emp;\nclbuff\n/\nsqlldr x\ntabldr t y\n"),
            help + P + P + heading({"id"}) + "1 |\r\n" + total(1) + UT + P + P + "nothing in the buffer\r\n" +
                P + P + "Loss table name\r\n\r\n" + P);
}

// --- c/old/new -------------------------------------------------------------------------------

TEST_F(Commands, ChangeTextFoundNotFoundAndWrongSlashes) {
  // Each change works on the result of the one before: emp becomes dept, which is empty, and then
  // emp again, with the capital C accepted. The last three changes fail in different ways, and "/"
  // shows that they left the buffer alone.
  EXPECT_EQ(session("select * from emp;\nc/emp/dept\nC/dept/emp\nc/xyz/abc\nc/emp/dept/\nc/emp\n/\n"),
            heading({"id", "name"}) + "1 | a|\r\n" + total(1) + UT + P +                 // the statement
                "\nselect * from dept;" + heading({"id", "name"}) + total(0) + UT + P +  // replaced and run
                "\nselect * from emp;" + heading({"id", "name"}) + "1 | a|\r\n" + total(1) + UT + P +
                "A string that needs replacing is not found in the source string." + P +
                "\n“C/”Command correct usage：c/string1/string2\n" + P +
                "\n“C/”Command correct usage：c/string1/string2\n" + P +      // no slash after the old text
                heading({"id", "name"}) + "1 | a|\r\n" + total(1) + UT + P);  // the buffer as it was
}

TEST_F(Commands, ChangeTextOverTheBufferIsRefusedAndChangesNothing) {
  // 7000 "q" replaced by 90 characters each would make 630000 bytes.
  EXPECT_EQ(session("select 1 as one from dual where '" + std::string(7000, 'q') + "' <> '';\nc/q/" +
                    std::string(90, 'w') + "\n/\n"),
            heading({"one"}) + "1 |\r\n" + total(1) + UT + P +
                "The text would not fit the 600000-byte statement buffer: the buffer is unchanged.\r\n" + P +
                heading({"one"}) + "1 |\r\n" + total(1) + UT + P);
}

// --- SPOOL -----------------------------------------------------------------------------------

TEST_F(Commands, SpoolCopiesTheStatementAndItsRowsByteForByte) {
  // "spool off" with no spool file open and a bare "spool" print nothing. The "2    " is the
  // prompt for the second line of the statement. The ";" after out.txt is not part of the file
  // name.
  EXPECT_EQ(session("spool off\nspool\nspool out.txt;\nselect id, name\nfrom emp;\nSPOOL Off\n"
                    "select id from emp;\nspool no/such/dir/x.txt\n"),
            P + P + P + "2    " + heading({"id", "name"}) + "1 | a|\r\n" + total(1) + UT + P + P +
                heading({"id"}) + "1 |\r\n" + total(1) + UT + P + "ERROR：指定文件的路径不正确！" + P);
  // Only the first line of the statement is echoed; the total stays on the screen.
  EXPECT_EQ(read_file("out.txt"), "\r\nSQL> spool out.txt\r\n\r\nSQL> select id, name\n" +
                                      heading({"id", "name"}) + "1 | a|\r\n\r\nSQL> SPOOL Off\r\n");
}

// --- USE and the session user -----------------------------------------------------------------

TEST_F(Commands, UseSwitchesTheDatabaseOfLaterLoginsAndAMissingOneChangesNothing) {
  const std::string only2 = heading({"x"}) + "42 |\r\n" + total(1) + UT;
  // The first select shows that USE acts at once, the second that a new login keeps the database.
  // After the failed USE the reconnect is needed again: it would reveal a wrong name remembered
  // for later logins.
  EXPECT_EQ(session("use test2;\nselect x from only2;\nreconnect\nselect x from only2;\nuse nosuch\n"
                    "reconnect\nselect x from only2;\n"),
            " db_name test2 \n" + OK + UT + P + only2 + P + "Connect ok.\r\nreconnected...\r\n" + P + only2 +
                P + "Error: database nosuch does not exist\r\n\r\n" + P +
                "Connect ok.\r\nreconnected...\r\n" + P + only2 + P);
}

TEST_F(Commands, SessionUser) {
  // The quote in the second name is doubled in the literal: the server reads the name whole.
  EXPECT_EQ(session("$   " + srv_->user() + "\n$ o'x\n$" + std::string(171, 'u') + "\n"),
            "Set session authorization ok. current session user is " + srv_->user() + "\r\n\r\n" + P +
                "ERROR:(0) unknown user 'o'x'.\r\n\r\n" + P +
                "The user name is too long: nothing was sent.\r\n" + P);
}

// --- IMP -------------------------------------------------------------------------------------

TEST_F(Commands, ImpChecksTheFileAndTheTable) {
  write_file("data.txt", "1|a\n");
  const std::string none = "There something wrong!Unable to identify the table!\r\n";
  // An empty second member means that IMP accepts the line silently, including capitals, a tab as
  // separator and a closing ";". The quoted form also prints the table and schema it recognised,
  // without a line end, so the error for "nosch" follows directly.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"imp emp data.txt", ""},
      {"IMP EMP\tdata.txt;", ""},
      {"imp nope data.txt", none},
      {"imp o'x data.txt", none},  // the quote is doubled, not a broken literal
      {"imp \"main\".\"emp\" data.txt", "tab:emp   scmain"},
      {"imp \"nosch\".\"emp\" data.txt", "tab:emp   scnosch" + none},
      {"imp emp missing.txt", "Open file missing.txt failed!\r\n"},
      {"imp emp .", "Open file . failed!\r\n"},
      {"imp " + std::string(51, 't') + " data.txt", "The tablename is too long\r\n"},
      {"imp emp " + std::string(51, 'f'), "The filepath is too long\r\n"},
  };
  // All lines go through one session, so each case also shows that the refusal before it did not
  // end the session.
  std::string input, expected;
  for (const auto& [line, out] : cases) {
    input += line + "\n";
    expected += out + P;
  }
  EXPECT_EQ(session(input), expected);
}

// --- EDIT ------------------------------------------------------------------------------------

TEST_F(Commands, EditRunsTheEditorOnTheBufferAndReadsItBack) {
  // The script first copies the file it was given to seen.txt, which preserves what the console
  // wrote before the script replaces it. The doubled backslashes leave "\n" for the shell's printf
  // to turn into line feeds.
  const std::string editor =
      write_script("editor.sh", "cp \"$1\" seen.txt\nprintf 'select id\\nfrom dept;\\n' > \"$1\"\n");
  const std::string other = write_script("other.sh", "printf 'select name from emp;' > \"$1\"\n");
  // VISUAL must be out of the way, because it would win over EDITOR. Both are set before the
  // session starts, since a child process receives its environment at the start.
  EnvVar visual("VISUAL", nullptr);
  EnvVar ed("EDITOR", editor.c_str());
  // The "/" runs the two lines the editor wrote; dept is empty, so a total of 0 shows that the old
  // statement on emp was replaced.
  EXPECT_EQ(session("select * from emp;\nedit\n/\n"),
            heading({"id", "name"}) + "1 | a|\r\n" + total(1) + UT + P +
                "Has been written in edit.txt\t\n1    select id\n2    from dept;\n" + P + heading({"id"}) +
                total(0) + UT + P);
  EXPECT_EQ(read_file("seen.txt"), "select * from emp;");
  struct stat sb {};
  ASSERT_EQ(::stat("edit.txt", &sb), 0);
  // Only the owner may read or write edit.txt, as it holds the text of the user's statement.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // $VISUAL comes before $EDITOR; a last line without a line feed is listed without one.
  EnvVar vis("VISUAL", other.c_str());
  EXPECT_EQ(session("edit\n"), "Has been written in edit.txt\t\n1    select name from emp;" + P);
}

TEST_F(Commands, EditThatFailsLeavesTheBufferUnchanged) {
  EnvVar visual("VISUAL", nullptr);
  // 700000 bytes of "x" exceed the 600000-byte buffer.
  const std::string big = write_script("big.sh", "head -c 700000 /dev/zero | tr '\\0' x > \"$1\"\n");
  // This editor does change the file before it fails, so the case proves that the exit status is
  // checked before the text is taken over.
  const std::string fails = write_script("fails.sh", "echo changed > \"$1\"\nexit 1\n");
  const std::string relink = write_script("relink.sh", "rm -f \"$1\"\nln -s seen.txt \"$1\"\n");
  // A valid statement on purpose: if a link were followed when reading back, "/" would run this
  // text and show a different result.
  write_file("seen.txt", "select 2 as two;");
  struct Case {
    const char* name;
    std::string editor;
    std::string said;
    bool edit_txt_is_link = false;
  };
  // The message for a link is the system's text for ELOOP, which open gives when it is told not to
  // follow a final link. In the last case the console must stop before starting the editor, which
  // would otherwise write "changed" through the link into seen.txt.
  const std::vector<Case> cases = {
      {"over the buffer", big,
       "The text would not fit the 600000-byte statement buffer: the buffer is unchanged.\r\n"},
      {"editor fails", fails, "The editor " + fails + " did not end normally: the buffer is unchanged.\r\n"},
      {"editor missing", "/nonexistent/editor",
       "Cannot start the editor /nonexistent/editor: the buffer is unchanged.\r\n"},
      {"edit.txt becomes a link", relink,
       "Cannot read edit.txt back (Too many levels of symbolic links): the buffer is unchanged.\r\n"},
      {"edit.txt is a link", fails,
       "Cannot write edit.txt (Too many levels of symbolic links): the buffer is unchanged.\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left edit.txt as a file or as a link. remove deletes the link
    // itself and not seen.txt, and it is no error if nothing is there.
    fs::remove("edit.txt");
    if (c.edit_txt_is_link) fs::create_symlink("seen.txt", "edit.txt");
    EnvVar ed("EDITOR", c.editor.c_str());
    EXPECT_EQ(session("select id from emp;\nedit\n/\n"), heading({"id"}) + "1 |\r\n" + total(1) + UT + P +
                                                             c.said + P + heading({"id"}) + "1 |\r\n" +
                                                             total(1) + UT + P);
    EXPECT_EQ(read_file("seen.txt"), "select 2 as two;");  // nothing written through a link
  }
}

TEST_F(Commands, EditOnATerminalGivesTheEditorTheTerminal) {
  // The script writes its finding into the statement: "tty" only if both its input and its output
  // are a terminal, otherwise "none". With "none" the wait for the listed line below would fail.
  const std::string editor = write_script("tty.sh",
                                          "if [ -t 0 ] && [ -t 1 ]; then w=tty; else w=none; fi\n"
                                          "printf \"select '%s' as w;\" \"$w\" > \"$1\"\n");
  EnvVar visual("VISUAL", nullptr);
  EnvVar ed("EDITOR", editor.c_str());
  PtyConsole c(args());
  ASSERT_TRUE(c.wait_for("SQL> ")) << c.out;
  c.send("edit\r");
  ASSERT_TRUE(c.wait_for("1    select 'tty' as w;")) << c.out;
  // Remember where the output ends now, so that the searches below see only what "/" prints and
  // not the earlier listing of the statement.
  size_t from = c.out.size();
  c.send("/\r");
  ASSERT_TRUE(c.wait_for("Total 1 records.", from)) << c.out;
  EXPECT_NE(c.out.find("tty|", from), std::string::npos) << c.out.substr(from);
  // A terminal stays open, unlike a pipe whose input ends, so the session has to be closed by a
  // command before its exit status can be awaited.
  c.send("exit\r");
  EXPECT_EQ(c.wait_exit(), 0);
}

}  // namespace
}  // namespace vorn::e2e
