// Line analysis and statement classification: sequences of input lines, what the console asks
// for after each (a continuation line, execution, or a fresh prompt), what it prints, and the
// statement text it would send.
#include "console/classify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "console/commands.h"
#include "console/execute.h"
#include "console/loop.h"
#include "console/messages.h"

namespace vorn::console {
namespace {

// Runs the lines as the input loop does, without a server: a complete statement is finished as
// the execution would (trailing ";", blanks and line feeds cut, one ";" added) and recorded.
struct LineRun {
  std::string verdicts;  // one letter per line: C complete, + continuation, x dropped, d done
  std::string output;
  std::vector<std::string> sent;
};

// Feeds each line through analyse_line and then advance_entry, with one reset_entry before the
// first. The state belongs to the caller, so a test can preset settings such as the spool, and the
// text buffer carries over from line to line, which is what lets a later "/" run the statement
// again.
LineRun run_lines(ConsoleState& st, const std::vector<std::string>& lines) {
  LineRun r;
  // One capture spans the whole loop, so the output of the lines is joined in order and does not
  // tell which line printed what.
  r.output = test::capture_output([&] {
    reset_entry(st);
    for (const std::string& l : lines) {
      Verdict v = analyse_line(st, l);
      switch (v) {
        case Verdict::COMPLETE: {
          r.verdicts += 'C';
          // This works on the buffer itself, not on a copy. "select 1;;  " is cut to "select 1"
          // and gets its single ";" back. A later "/" meets the finished text "select 1;", which
          // is cut and completed in the same way, so both runs send equal texts. A tab is not cut,
          // which is why "select 1;\t" ends up as "select 1;\t;".
          finish_statement_text(st.sbuf);
          st.sbuf.text.push_back(';');
          r.sent.push_back(st.sbuf.text);
          break;
        }
        case Verdict::CONTINUE: r.verdicts += '+'; break;
        case Verdict::DROPPED: r.verdicts += 'x'; break;
        case Verdict::DONE: r.verdicts += 'd'; break;
      }
      // Must run after every line, whatever its verdict, because it moves the entry on before the
      // next line is analysed. It comes after the switch so that the finished text has been
      // recorded from the buffer by then.
      advance_entry(st, v);
    }
  });
  return r;
}

struct Case {
  // Also becomes the test's name through the lambda at the end of the table, so it has to be
  // unique and made of letters, digits and underscores, as GoogleTest demands.
  const char* name;
  std::vector<std::string> lines;
  std::string verdicts;
  // Compared byte for byte, line ends included. The same message can end differently by path: a
  // word that is too long after CREATE is reported without "\r\n" on the first line but with it on
  // a continuation line.
  std::string output;
  // One entry for each C in verdicts, with the lines of a statement joined by "\n". A "/" that
  // runs the buffer adds an entry but is not part of the text.
  std::vector<std::string> sent;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a dump
// of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LineAnalysis : public ::testing::TestWithParam<Case> {};

TEST_P(LineAnalysis, VerdictsOutputAndText) {
  const Case& c = GetParam();
  // A fresh state for each case, so no buffer text or half-read CREATE leaks from one case into
  // the next.
  ConsoleState st;
  LineRun r = run_lines(st, c.lines);
  EXPECT_EQ(r.verdicts, c.verdicts);
  EXPECT_EQ(r.output, c.output);
  EXPECT_EQ(r.sent, c.sent);
}

// Twenty-five letters are too many for the word after CREATE, where twenty still pass as an
// ordinary statement. After OR and after REPLACE twenty letters are already refused, so those
// cases use the shorter word.
const std::string LONG25 = "abcdefghijklmnopqrstuvwxy";

// What ends a statement depends on its first words. A listed keyword such as SELECT waits for a
// line ending with ";" or for "/"; other words run at once; BEGIN, DECLARE and CREATE of a block
// type such as PROCEDURE end only at "/", since ";" belongs to their body. CREATE may be spread
// over lines, so the type can be found late: "create", "or replace", "procedure p", "is x;", "/"
// gives "++++C". A blank line drops an ordinary entry but keeps its text: "select 1 from dual", "
// ", "/" gives "+xC" and the select is still sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineAnalysis,
    ::testing::Values(
        Case{"OneLineSelect", {"select 1 from dual;"}, "C", "", {"select 1 from dual;"}},
        Case{"SemicolonsAndBlanksCut", {"select 1;;  "}, "C", "", {"select 1;"}},
        Case{"TabsAreNotCut", {"select 1;\t"}, "C", "", {"select 1;\t;"}},
        Case{"CommitWithoutSemicolonRunsAtOnce", {"commit"}, "C", "", {"commit;"}},
        Case{"GluedFirstWordRunsAtOnce", {"select*from t"}, "C", "", {"select*from t;"}},
        Case{"SelectWithoutSemicolonContinues",
             {"select 1 from dual", "where 1=1;"},
             "+C",
             "",
             {"select 1 from dual\nwhere 1=1;"}},
        Case{"BlankLineAbandonsThenSlashRuns",
             {"select 1 from dual", "   ", "/"},
             "+xC",
             "",
             {"select 1 from dual;"}},
        Case{"SlashAtStartHasNothing", {"/"}, "d", "nothing in the buffer\r\n", {}},
        Case{"SlashBlankLetterIsLoneSlash", {"select 1;", "/ x"}, "CC", "", {"select 1;", "select 1;"}},
        Case{"SlashLetterIsAStatement", {"/x"}, "C", "", {"/x;"}},
        Case{"ContinuationEndsAtSlash", {"select 1", "from dual", "/"}, "++C", "", {"select 1\nfrom dual;"}},
        Case{"LeadingBlanksKept", {"  select 1;"}, "C", "", {"  select 1;"}},
        Case{"BlockStartNeedsSlash",
             {"begin", "  null;", "", "end;", "/"},
             "++++C",
             "",
             {"begin\n  null;\n\nend;"}},
        Case{"DeclareWithSemicolonContinues",
             {"declare x int;", "begin null; end;", "/"},
             "++C",
             "",
             {"declare x int;\nbegin null; end;"}},
        Case{"CreateProcedureOnFirstLine",
             {"create or replace procedure p as", "begin", " x := 1;", "end;", "/"},
             "++++C",
             "",
             {"create or replace procedure p as\nbegin\n x := 1;\nend;"}},
        Case{"CreateOverThreeLines",
             {"create", "or replace", "procedure p", "is x;", "/"},
             "++++C",
             "",
             {"create\nor replace\nprocedure p\nis x;"}},
        Case{"CreateThenOrThenReplaceThenType",
             {"CREATE", "OR", "REPLACE", "FUNCTION f", "/"},
             "++++C",
             "",
             {"CREATE\nOR\nREPLACE\nFUNCTION f;"}},
        Case{"CreateTableOneLine", {"create table t(a int);"}, "C", "", {"create table t(a int);"}},
        Case{"CreateTableTwoLines", {"create table t(", "a int);"}, "+C", "", {"create table t(\na int);"}},
        Case{"CreateAloneThenTable", {"create", "table t(a int);"}, "+C", "", {"create\ntable t(a int);"}},
        Case{"CreateAloneThenBlockType",
             {"create", "trigger g", "x;", "/"},
             "+++C",
             "",
             {"create\ntrigger g\nx;"}},
        Case{"ForceOnFirstLineIsBlock",
             {"CREATE OR REPLACE FORCE VIEW v as select 1;", "/"},
             "+C",
             "",
             {"CREATE OR REPLACE FORCE VIEW v as select 1;"}},
        Case{"ForceOnLaterLineRefused",
             {"create or replace", "force view v as select 1;"},
             "+x",
             "replace type unknown\r\n",
             {}},
        Case{"ForceRightAfterCreateIsOrdinary",
             {"create", "force view v as select 1;"},
             "+C",
             "",
             {"create\nforce view v as select 1;"}},
        Case{"OrReplaceViewOneLine",
             {"create or replace view v as select 1;"},
             "C",
             "",
             {"create or replace view v as select 1;"}},
        Case{"OrReplaceViewOverLines",
             {"create or replace", "view v as", "select 1;"},
             "++C",
             "",
             {"create or replace\nview v as\nselect 1;"}},
        Case{"OrReplaceOtherTypeRefused",
             {"create or replace table t(a int);"},
             "x",
             "replace type unknown\r\n",
             {}},
        Case{"CreateOrUpdateRefused", {"create or update view v"}, "x", "unknown command\r\n", {}},
        Case{"LongWordAfterCreateFirstLine",
             {"Create " + LONG25 + " x"},
             "x",
             "create object type Create is unknown",
             {}},
        Case{"LongWordAfterCreateContinuation",
             {"Create", LONG25},
             "+x",
             "create object type Create is unknown\r\n",
             {}},
        Case{"TwentyCharWordAfterCreateIsOrdinary",
             {"create abcdefghijklmnopqrst x;"},
             "C",
             "",
             {"create abcdefghijklmnopqrst x;"}},
        Case{"LongWordAfterOrFirstLine",
             {"create or abcdefghijklmnopqrst"},
             "x",
             "create object type create is unknown",
             {}},
        Case{"LongWordAfterOrContinuation",
             {"create or", "abcdefghijklmnopqrst"},
             "+x",
             "create object type create is unknown",
             {}},
        Case{"NotReplaceAfterOrContinuation", {"create or", "update"}, "+x", "unknown command", {}},
        Case{"NotReplaceAfterOrSituationA", {"create", "or update"}, "+x", "unknown command\r\n", {}},
        // A line that starts right after CREATE keeps that situation's texts for every word on it.
        Case{"LongTypeAfterOrReplaceSituationA",
             {"create", "or replace abcdefghijklmnopqrst"},
             "+x",
             "create object type create is unknown\r\n",
             {}},
        Case{"OtherTypeAfterOrReplaceSituationA",
             {"create", "or replace table t(a int);"},
             "+x",
             "replace type unknown\r\n",
             {}},
        Case{"ForceAfterOrReplaceSituationA",
             {"create", "or replace force view v"},
             "+x",
             "replace type unknown\r\n",
             {}},
        Case{"LongTypeAfterReplaceContinuation",
             {"create or replace", "abcdefghijklmnopqrst"},
             "+x",
             "create object type create is unknown",
             {}},
        Case{"LaterCreateAnalysedFromScratch",
             {"create or replace view v as select 1;", "create", "table t(a int);"},
             "C+C",
             "",
             {"create or replace view v as select 1;", "create\ntable t(a int);"}},
        Case{"PrepareColonInQuotesAccepted",
             {"prepare s as select ':x';"},
             "C",
             "",
             {"prepare s as select ':x';"}},
        Case{"PrepareColonOutsideQuotesRefused",
             {"prepare s as select :x;"},
             "x",
             "控制台暂时不支持带参数的prepare语句\n",
             {}},
        Case{"PrepareColonOnContinuationRefused",
             {"prepare s as", "select a from t where b = :x"},
             "+x",
             "控制台暂时不支持带参数的prepare语句\n",
             {}},
        Case{"RenameUnsupported", {"rename t to u;"}, "x", "不支持此功能\n", {}},
        Case{"LoadUnsupported", {"LOAD x"}, "x", "不支持此功能\n", {}},
        Case{"KeywordOfTwentyCharsRefused", {"abcdefghijklmnopqrst x;"}, "x", "ERROR：不支持的功能\r\n", {}},
        Case{"KeywordOfNineteenCharsSent", {"abcdefghijklmnopqrs x"}, "C", "", {"abcdefghijklmnopqrs x;"}},
        Case{"AtLineIgnored", {"@script.sql"}, "d", "", {}},
        // The "@" prefix is looked at before a keyword is taken, so its length does not matter.
        Case{"AtLineWithLongWordIgnored", {"  @scripts/a_long_script_name.sql x"}, "d", "", {}},
        Case{"HelpText", {"help"}, "d", msg::HELP, {}}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A statement that has run stays in the buffer, so without "clbuff" the "/" would send "select 1;"
// a second time. Here it finds nothing and prints the message; both lines are done without
// sending, hence "dd".
TEST(LineAnalysis, ClbuffEmptiesTheBuffer) {
  ConsoleState st;
  LineRun r = run_lines(st, {"select 1;", "clbuff", "/"});
  EXPECT_EQ(r.verdicts, "Cdd");
  EXPECT_EQ(r.output, "nothing in the buffer\r\n");
}

// A statement that outgrows the buffer is refused whole: the rest of it, up to where it would
// have ended, is skipped and never sent, and "/" afterwards finds nothing to run.
TEST(LineAnalysis, OverlongStatementIsRefusedWhole) {
  const std::string chunk(8000, 'a');
  struct Case {
    const char* name;
    std::string first;
    std::vector<std::string> rest;  // after the chunks that overflow the buffer
    // In "+dCC" the first line of rest is still skipped, the second ends the refused statement
    // without sending it, and the two C belong to the lines appended after rest. The block needs
    // "+++dCC" because neither ";" nor a blank line ends it.
    std::string verdicts_after;     // of the rest, then of "select 1;" and of "/"
    long long skipped_lines;        // the whole statement's
  } cases[] = {
      {"ends at a line ending with ;", "select", {"and more", "delete from u;"}, "+dCC", 80 + 3},
      {"ends at a blank line", "select", {"delete from u", "  "}, "+dCC", 80 + 3},
      {"a block ends only at /", "begin", {"delete from u;", "", "end;", "/"}, "+++dCC", 80 + 5},
  };
  for (const Case& c : cases) {
    ConsoleState st;
    std::vector<std::string> lines = {c.first};
    for (int i = 0; i < 80; ++i) lines.push_back(chunk);  // 640000 bytes: more than the buffer holds
    lines.insert(lines.end(), c.rest.begin(), c.rest.end());
    // A normal statement straight after the refused one proves that skipping has stopped and that
    // the buffer takes text again.
    lines.push_back("select 1;");
    lines.push_back("/");
    LineRun r = run_lines(st, lines);
    // The 81 continuations are the first line and the 80 chunks. The chunk that overflows the
    // buffer is answered like the others, since the lines are still read until the statement would
    // have ended.
    EXPECT_EQ(r.verdicts, std::string(81, '+') + c.verdicts_after) << c.name;
    // Equal first and last positions mean the message is not repeated for the chunks that follow
    // the overflow.
    EXPECT_EQ(r.output.find("over max sqlsize\r\n"), r.output.rfind("over max sqlsize\r\n")) << c.name;
    // The count covers lines from before the overflow too: 1 first line + 80 chunks + 2 of rest is
    // 83, and 85 for the block with its 4. The match stops after "lines, ", so the rest of the
    // message is left open here.
    EXPECT_NE(
        r.output.find("The whole statement was skipped (" + std::to_string(c.skipped_lines) + " lines, "),
        std::string::npos)
        << c.name << r.output;
    // Only the statement after it is sent (twice: "/" runs it again).
    EXPECT_EQ(r.sent, (std::vector<std::string>{"select 1;", "select 1;"})) << c.name;
  }
}

TEST(LineAnalysis, SpoolEchoesOnlyTheFirstLine) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("vornsql-spool-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "out.txt").string();
  ConsoleState st;
  st.settings.spool_on = true;
  st.settings.spool_path = path;
  // The five lines try each kind of first line: an ordinary statement that continues, a CREATE
  // that completes at once and a block start. The continuation "from dual;" and the closing "/"
  // must not reach the spool file either.
  LineRun r = run_lines(st, {"select 1", "from dual;", "create table t(a int);", "begin", "/"});
  EXPECT_EQ(r.verdicts, "+CC+C");
  // Binary mode keeps "\r\n" as written on every platform, so that the comparison sees the exact
  // bytes.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  // CREATE and block starts are not echoed; an ordinary statement's first line is.
  EXPECT_EQ(ss.str(), "\r\nSQL> select 1\n");
  // The checks above are EXPECT and not ASSERT, so this clean-up is reached even when one of them
  // fails.
  std::filesystem::remove_all(dir);
}

TEST(Keywords, Tables) {
  // The position in the table is part of the contract, not just membership: "create" is first and
  // "prepare" is at 19, so an entry inserted before either shifts what is checked here. Case is
  // ignored and -1 means not listed.
  EXPECT_EQ(multiline_keyword_index("create"), 0);
  EXPECT_EQ(multiline_keyword_index("PrEpArE"), 19);
  EXPECT_EQ(multiline_keyword_index("commit"), -1);
  // The whole first word is compared, not its beginning. That is why the line "select*from t" runs
  // without a ";": its first word is not in the table, so nothing makes it wait.
  EXPECT_EQ(multiline_keyword_index("select*from"), -1);
  for (const char* k : {"NOTIFY", "listen", "UNLISTEN", "ABORT_TRANS", "LOAD", "LOGOUT", "ANALYZE",
                        "DEALLOCATE", "COMMENT", "RENAME", "trace"})
    EXPECT_TRUE(is_unsupported_keyword(k)) << k;
  EXPECT_FALSE(is_unsupported_keyword("RENAMES"));
  for (const char* k : {"PROCEDURE", "package", "PROC", "TYPE", "FUNCTION", "TRIGGER"})
    EXPECT_TRUE(is_block_object_type(k)) << k;
  // FORCE is not a block type by itself, although "CREATE OR REPLACE FORCE VIEW" on one line does
  // wait for "/". That line gets its treatment elsewhere, so adding FORCE to this table would mix
  // two rules.
  EXPECT_FALSE(is_block_object_type("FORCE"));
  EXPECT_FALSE(is_block_object_type("VIEW"));
}

}  // namespace
}  // namespace vorn::console
