// Statement suffixes end to end: vornsql against vornd through pipes, with real files. Parameters
// are read back from vornd through the client library and compared byte for byte with their
// files; dumps and exports are compared with the rows vornd holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/console_run.h"
#include "tests/support/vornd_client.h"
#include "tests/support/vornd_fixture.h"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;

const std::string DUMP_UT = "Use time:N ms.      \r\n";
// The line that names the interrupted statement by its first 60 characters: not_again(text).
std::string not_again(const std::string& text) {
  const std::string name = text.size() > 60 ? text.substr(0, 60) + "..." : text;
  return "The connection was lost during " + name + ": its outcome is unknown and it was not run again.\r\n";
}

// Export tables: e<N> holds N rows; every 1000th name has a line feed, every 7th date is NULL.
std::string export_table(int n) {
  // The recursive query yields i = 1 even for n = 0, so it is the last condition, "n > 0", that
  // leaves e0 empty. Row 6 gets the date 2000-01-07, row 7 a NULL date, and row 1000 the name "a",
  // line feed, "b".
  return "create table e" + std::to_string(n) +
         "(id integer, name varchar(20), d date);"
         "insert into e" +
         std::to_string(n) + " with recursive c(i) as (select 1 union all select i + 1 from c where i < " +
         std::to_string(n) +
         ") select i, case when i % 1000 = 0 then 'a' || char(10) || 'b' else 'n' || i end,"
         " case when i % 7 = 0 then null else date('2000-01-01', '+' || i || ' days') end from c where " +
         std::to_string(n) + " > 0;";
}

// p starts empty and takes the parameters. The rows of s are the awkward cases for a dump: a value
// that contains the marker ">%", one with a line feed, and a NULL.
std::string schema() {
  std::string s =
      "create table p(id integer, doc clob, bin blob);"
      "create table s(a integer, b varchar(20));"
      "insert into s values(1, 'x%>%y');"
      "insert into s values(2, 'one' || char(10) || 'two');"
      "insert into s values(3, null);";
  // The sizes sit around the export's "fetch 5000", which the fault arguments below match: no row,
  // exactly one fetch, two fetches and a rest of 2345, and enough rows for two progress lines.
  for (int n : {0, 5000, 12345, 200000}) s += export_table(n);
  return s;
}

class Suffix : public ::testing::Test {
 protected:
  explicit Suffix(std::vector<std::string> server_args = {}) {
    srv_ = std::make_unique<Vornd>(testsupport::quiet_config(schema(), std::move(server_args)));
    dir_ = fs::path(srv_->data_dir()).parent_path() / "files";
    fs::create_directories(dir_);
  }
  void SetUp() override { ASSERT_TRUE(srv_->running()) << srv_->error(); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs a session logged in from the command line; returns the output after the first prompt.
  std::string session(const std::string& input) { return session_output(*srv_, input, 120000); }

  // The bytes of one value as vornd holds them (the first row of `sql`); "<none>" without a row,
  // "<NULL>" for NULL.
  std::string value_in_vornd(const std::string& sql) {
    // A login apart from the console's sees only what was committed, so an insert left in an open
    // transaction counts as missing.
    testsupport::Conn c = testsupport::login(*srv_);
    testsupport::Result r = testsupport::ok(c.get(), sql);
    if (!r) return "<failed>";
    result::ResultRow* row = result::result_next(r.get());
    if (!row) return "<none>";
    // A value of length zero also reads as "<NULL>". The empty-file test can still tell its result
    // apart, as it expects one zero byte.
    if (result::value_length(row, 0) <= 0) return "<NULL>";
    // The length is passed explicitly, since the value may hold zero bytes.
    return std::string(result::value_data(row, 0), static_cast<size_t>(result::value_length(row, 0)));
  }
  int64_t scalar(const std::string& sql) {
    testsupport::Conn c = testsupport::login(*srv_);
    return testsupport::scalar(c.get(), sql);
  }

  // The export file vornd's rows of e<N> must give: id, name (line feeds as "^%"), date with era.
  std::string expected_export(int n, bool head) {
    // The wanted text is built from the server's rows, not from the formula in export_table(). Row
    // 7 gives "7|n7||" and row 1000 gives "1000|a^%b|2002-09-27 AD|", each ended by CR LF.
    testsupport::Conn c = testsupport::login(*srv_);
    // Joining the date with '' makes it text, while a NULL date stays NULL and is caught by the
    // length test below.
    testsupport::Result r =
        testsupport::ok(c.get(), "select id, name, d || '' from e" + std::to_string(n) + " order by id");
    std::string want = head ? "id|name|d|\r\n" : "";
    while (result::ResultRow* row = r ? result::result_next(r.get()) : nullptr) {
      std::string name(result::value_data(row, 1), static_cast<size_t>(result::value_length(row, 1)));
      // Ends because the replacement holds no line feed itself.
      for (size_t at; (at = name.find('\n')) != std::string::npos;) name.replace(at, 1, "^%");
      want += std::to_string(result::value_int32(row, 0)) + "|" + name + "|";
      if (result::value_length(row, 2) > 0) want += std::string(result::value_data(row, 2)) + " AD";
      want += "|\r\n";
    }
    // Guards the comparison: a failed query counts as -1, so an empty `want` cannot pass by
    // matching an empty export.
    EXPECT_EQ(r ? result::result_row_count(r.get()) : -1, n);
    return want;
  }

  std::unique_ptr<Vornd> srv_;
  fs::path dir_;
};

// --- parameters from files -------------------------------------------------------------------

TEST_F(Suffix, ParameterFilesLandInVorndByteForByte) {
  // CR LF, a bare line feed and bytes outside ASCII stand side by side, so a conversion of line
  // ends or of encoding would change the value.
  const std::string text = "line one\r\nline two\nä ö\x7f";
  std::string binary;
  // 7 and 256 share no factor, so 256 bytes in a row take each byte value once, zero and the line
  // ends included. The length goes past 64 KiB.
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>(i * 7 % 256));
  write_file(path("a.txt"), text);
  write_file(path("b.bin"), binary);
  write_file(path("empty"), "");
  const std::string a = path("a.txt"), b = path("b.bin"), e = path("empty");
  // Files are bound to the question marks in the order they are listed. The three markers "<%",
  // "<#" and "<$" are each used here.
  std::string out = session("insert into p values(1, ?, ?); <% " + a + " <# " + b +
                            ";\n"
                            "insert into p values(2, ?, ?); <% " +
                            e + " <$ " + e + ";\n");
  EXPECT_EQ(out, UT + P + UT + P);
  EXPECT_EQ(value_in_vornd("select doc from p where id = 1"), text);
  EXPECT_EQ(value_in_vornd("select bin from p where id = 1"), binary);
  // An empty file is sent as one zero byte.
  EXPECT_EQ(value_in_vornd("select doc from p where id = 2"), std::string(1, '\0'));
  EXPECT_EQ(value_in_vornd("select bin from p where id = 2"), std::string(1, '\0'));
}

TEST_F(Suffix, MissingParameterFileStopsTheListAndTheServerJudges) {
  write_file(path("a.txt"), "kept");
  // The missing file is second of three, so the list stops with one value read and the third file
  // is not used. The statement is sent all the same, and the refusal comes from vornd's count: 2
  // wanted, 1 sent. The second insert sends 0 for 1.
  std::string out = session("insert into p values(3, ?, ?); <% " + path("a.txt") + " <# " +
                            path("missing.bin") + " <# " + path("a.txt") + ";\nset show_use_time off\n" +
                            "insert into p values(4, ?, null); <% " + path("missing.bin") + ";\n");
  // The time line stands before the first error only, because SHOW_USE_TIME is off by the second.
  EXPECT_EQ(out, "Open file " + path("missing.bin") + " failed.\r\n" + UT +
                     "Error:the statement has 2 parameters but 1 were sent\r\n" + P +
                     "SHOW_USE_TIME OFF\r\n" + P + "Open file " + path("missing.bin") +
                     " failed.\r\nError:the statement has 1 parameters but 0 were sent\r\n" + P);
  EXPECT_EQ(scalar("select count(*) from p"), 0);
}

TEST_F(Suffix, MoreThanAHundredParameterFilesSendNothing) {
  write_file(path("one"), "1");
  std::string list;
  // One more than the limit of 100. The statement has a single question mark, so had it been sent,
  // the server's complaint about the count would show in the output.
  for (int i = 0; i < 101; ++i) list += " <% " + path("one");
  std::string out = session("insert into p(doc) values(?);" + list + ";\n");
  EXPECT_EQ(out, "Too many parameter files: at most 100; nothing was sent.\r\n" + P);
  EXPECT_EQ(scalar("select count(*) from p"), 0);
}

// --- dumps -----------------------------------------------------------------------------------

TEST_F(Suffix, DumpsReplaceALongerOldFile) {
  // Far longer than what the dumps write, so a file that was not cut first would end in a run of
  // O.
  const std::string old(5000, 'O');
  write_file(path("t.txt"), old);
  write_file(path("b.bin"), old);
  std::string out = session("select b from s >% " + path("t.txt") + ";\nselect b from s ># " + path("b.bin") +
                            ";\nselect b from s where a = 9 ># " + path("b.bin") + ";\n");
  // A text dump begins with an empty line and a binary one does not. The NULL row counts among the
  // 3 records though it adds no byte.
  EXPECT_EQ(out, "\r\n" + DUMP_UT + "\r\nTotal 3 records.\r\n\r\n" + P + DUMP_UT +
                     "\r\nTotal 3 records.\r\n\r\n" + P + DUMP_UT + "\r\nTotal 0 records.\r\n\r\n" + P);
  // Values follow each other with nothing between them: "x%>%y", then "one" and "two" from the
  // second row, then nothing for the NULL.
  EXPECT_EQ(read_file(path("t.txt")), "x%>%yone\r\ntwo");  // text mode: the line feed as CR LF
  EXPECT_EQ(read_file(path("b.bin")), "");                 // the last dump had no row
}

TEST_F(Suffix, BinaryDumpWritesTheBytesAsHeld) {
  std::string out = session(
      "insert into p values(5, 'line' || char(10), x'000aff0d0a');\n"
      "select bin from p where id = 5 ># " +
      path("x.bin") + ";\nselect doc from p where id = 5 >% " + path("x.txt") + ";\n");
  // The length 5 is needed, as the literal begins with a zero byte and would otherwise give an
  // empty string.
  EXPECT_EQ(read_file(path("x.bin")), std::string("\x00\x0a\xff\x0d\x0a", 5));
  EXPECT_EQ(read_file(path("x.txt")), "line\r\n");
  EXPECT_NE(out.find("\r\nTotal 1 records.\r\n\r\n" + P + "\r\n" + DUMP_UT + "\r\nTotal 1 records."),
            std::string::npos)
      << out;
}

TEST_F(Suffix, DumpFailuresAreReported) {
  std::string out = session("select nocol from s >% " + path("no.txt") + ";\nselect b from s ># " +
                            path("no/such/dir/f") + ";\n");
  // In both cases the time line comes before the message: the query is run first and the file
  // opened after it. That order is what lets a failed query leave no file.
  EXPECT_EQ(out, "\r\n" + DUMP_UT + "Error:no such column: nocol\r\n" + P + DUMP_UT + "Open file " +
                     path("no/such/dir/f") + " failed.\r\n" + P);
  EXPECT_FALSE(fs::exists(path("no.txt")));  // the failed query leaves no file behind
}

TEST_F(Suffix, MarkerInsideQuotesIsText) {
  // Taken for a marker, the ">%" inside the quotes would name a file by a relative path. With this
  // as the current folder, such a file would land where the check below finds it.
  fs::current_path(dir_);
  std::string out = session("select b from s where b like '%>%';\n");
  EXPECT_EQ(out, "\r\nb | " + RULE + "x%>%y|\r\n\r\nTotal 1 records.\r\n" + UT + P);
  EXPECT_TRUE(fs::is_empty(dir_)) << "a dump file was created";
}

// --- the export ------------------------------------------------------------------------------

TEST_F(Suffix, ExportsMatchTheRowsVorndHolds) {
  struct Case {
    int rows;
    const char* progress;
  };
  // A progress line comes per 100000 rows, so only the largest table shows any. The spelling is
  // the console's own and must stay, since the output is compared whole.
  const Case cases[] = {
      {0, ""},
      {5000, ""},
      {12345, ""},
      {200000, "\r\nHave export 100000 redords\r\nHave export 200000 redords"},
  };
  for (const Case& c : cases) {
    // Each session is a new console, so SPUT_HEAD set in one run does not reach the next.
    for (bool head : {false, true}) {
      const std::string n = std::to_string(c.rows);
      const std::string file = path("e" + n + (head ? ".head" : ""));
      write_file(file, std::string(100, 'O'));  // truncated first
      std::string out = session(std::string(head ? "set sput_head on;\n" : "") + "select * from e" + n +
                                " >$ " + file + ";\n");
      // No line end stands between the total and the prompt that follows it.
      const std::string shown =
          (head ? "SPUT_HEAD ON\r\n" + P : "") + c.progress + "\r\nTotal:" + n + " record" + P;
      EXPECT_EQ(out, shown) << n << " head " << head;
      EXPECT_EQ(read_file(file), expected_export(c.rows, head)) << n << " head " << head;
    }
  }
}

TEST_F(Suffix, ExportFailures) {
  struct Case {
    std::string input;
    std::string shown;
  };
  // The export fails at three points: the file cannot be opened, the query is refused after the
  // file was made, and the statement is no query at all. The server's messages appear here without
  // "Error:" and without a line end.
  const Case cases[] = {
      {"select * from e0 >$ " + path("no/dir/x") + ";\n", "ERROR:文件操作异常或指定盘符无操作权限！\r\n" + P},
      {"select * from nothere >$ " + path("x") + ";\n", "no such table: nothere" + P},
      {"insert into s values(9, 'x') >$ " + path("y") + ";\n", "a cursor is declared for one query" + P},
  };
  for (const Case& c : cases) EXPECT_EQ(session(c.input), c.shown) << c.input;
  EXPECT_EQ(read_file(path("x")), "");  // the file stays, empty
  EXPECT_EQ(scalar("select count(*) from s where a = 9"), 0);
}

TEST_F(Suffix, AFullDiskIsReportedNotTakenForSuccess) {
  std::string out = session("select name from e12345 >% /dev/full;\nselect * from e200000 >$ /dev/full;\n");
  const std::string dump_says =
      "\r\n" + DUMP_UT + "Write to /dev/full failed: No space left on device\r\n" + P;
  EXPECT_EQ(out.substr(0, dump_says.size()), dump_says);
  EXPECT_EQ(out.find("\r\nTotal 12345 records."), std::string::npos) << out;
  // The export says so at once and prints no total the file does not hold.
  const std::string export_says = "Write to /dev/full failed: No space left on device\r\n" + P;
  EXPECT_EQ(out.substr(dump_says.size()), export_says);
}

TEST_F(Suffix, ExportFieldsIgnoreTheScreenSettings) {
  // The date is year-month-day with its era and a NULL the bare "|", whatever DATE_FORMAT and
  // NULL say on screen.
  std::string out =
      session("set null NIL\nset date_format dd/mm/yyyy;\nselect id, d from e5000 where id in (6, 7) >$ " +
              path("f") + ";\n");
  EXPECT_NE(out.find("\r\nTotal:2 record" + P), std::string::npos) << out;
  // By export_table(), row 6 is dated six days after 2000-01-01 and row 7 is NULL. Neither "NIL"
  // nor the day-first format may appear.
  EXPECT_EQ(read_file(path("f")), "6|2000-01-07 AD|\r\n7||\r\n");
}

// --- a lost connection -----------------------------------------------------------------------

class SuffixDrop : public Suffix {
 protected:
  // One marker for each statement to be hit. "fetch 5000" stands in no statement of the tests: it
  // is part of what the export itself sends, so the drop comes once its file is already open.
  SuffixDrop()
      : Suffix({"--fault-drop-at", "PDROP", "--fault-drop-at", "DDROP", "--fault-drop-at", "fetch 5000",
                "--fault-drop-at", "TDROP"}) {}
};

TEST_F(SuffixDrop, NothingIsRunAgainAfterTheConnectionWasLost) {
  write_file(path("a.txt"), "text");
  write_file(path("old"), "old");
  const std::string insert = "insert into p values(7, ?, null) /* PDROP */; <% " + path("a.txt");
  const std::string dump = "select b from s where 'DDROP' <> '' >% " + path("old");
  const std::string exp = "select * from e12345 >$ " + path("exp");
  std::string out = session(insert + ";\n" + dump + ";\n" + exp + ";\n");
  // The statement with parameters is handled as a typed one (not a command): no "reconnected...".
  EXPECT_EQ(out, RECONNECTED + not_again(insert) + P + LOST + not_again(dump) + P + "\r\nTotal:0 record" +
                     LOST + not_again(exp) + P);
  EXPECT_EQ(scalar("select count(*) from p"), 0);  // the bare insert was not sent again
  EXPECT_EQ(read_file(path("old")), "old");        // nor was the dump listed or written
  EXPECT_EQ(read_file(path("exp")), "");
}

TEST_F(SuffixDrop, AnInsertWithParametersIsReplayedWithThem) {
  // AUTO_COMMIT off: the parameter insert belongs to the open transaction; after the connection
  // was lost at the next statement, the replay sends it again with its file's bytes.
  write_file(path("a.txt"), "replayed bytes\n");
  // The marked update is dropped before it runs, so the new session must get the insert again,
  // then the update, then the commit. Id 9 shows that both ran in that order, and a count of 1
  // that the insert was stored once. This relies on the marker dropping the connection only the
  // first time.
  std::string out = session("set auto_commit off\ninsert into p values(8, ?, null); <% " + path("a.txt") +
                            ";\nupdate p set id = 9 where 'TDROP' <> '';\ncommit;\n");
  EXPECT_EQ(out.find("Error"), std::string::npos) << out;
  EXPECT_EQ(value_in_vornd("select doc from p where id = 9"), "replayed bytes\n");
  EXPECT_EQ(scalar("select count(*) from p"), 1);
}

class SuffixCut : public Suffix {
 protected:
  // Unlike the drop above, the connection breaks within the answer to a fetch, after part of it
  // has arrived.
  SuffixCut() : Suffix({"--fault-cut", "3000:fetch 5000"}) {}
};

TEST_F(SuffixCut, ExportCutDuringAFetchEndsWithTheRowsWritten) {
  const std::string exp = "select * from e12345 >$ " + path("exp");
  std::string out = session(exp + ";\nselect count(*) from e0;\n");
  // Rows of the broken fetch are not written, hence a total of 0. The count that follows shows the
  // new connection in working order.
  EXPECT_EQ(out, "Connection lost while rows were received\r\nTotal:0 record" + LOST + not_again(exp) + P +
                     "\r\ncount(*) | " + RULE + "0 |\r\n\r\nTotal 1 records.\r\n" + UT + P);
  EXPECT_EQ(read_file(path("exp")), "");
}

}  // namespace
}  // namespace vorn::e2e
