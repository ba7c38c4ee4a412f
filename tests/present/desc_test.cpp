// DESC: the argument syntax with every message, the query text and the execution route, and the
// description layout.
#include "present/desc.h"

#include <gtest/gtest.h>

#include "present/display.h"
#include "table_fixture.h"

namespace vorn::present {
namespace {

using namespace result;

using testing::Capture;
using testing::Table;

// The parse test feeds the text after DESC to desc_parse and compares the status, the printed
// message and, for an accepted name, the query and desc_pos. The query asks for no rows, since the
// description needs only the columns. The layout tests then give desc_print_layout a hand-made
// result and a desc_pos, which decides how much of each column name is dropped as qualifier. The
// last test reaches the same layout through display_result, which takes over the result.
const std::string USAGE_SPACED =
    "\ndesc Command uses the error, the correct usage\xEF\xBC\x9A"
    "desc [schemaname.]tablename[;]\n";
// The bytes EF BC 9A are a full-width colon in UTF-8. The literal is split right after them
// because d and e are hexadecimal digits, so an unbroken literal would draw them into the last
// escape.
const std::string USAGE_JOINED =
    "\ndescCommand uses the error, the correct usage\xEF\xBC\x9A"
    "desc [schemaname.]tablename[;]\n";
// Differs from USAGE_SPACED only in its line end, and is expected for a single shape: a plain
// schema, a quoted table and a trailing blank.
const std::string USAGE_SPACED_CRLF =
    "\ndesc Command uses the error, the correct usage\xEF\xBC\x9A"
    "desc [schemaname.]tablename[;]\r\n";

// The defaults let a refusal be written with three values, as the later fields are compared only
// for QUERY.
struct Case {
  std::string arg;  // the text after the word DESC
  DescStatus status;
  std::string printed;
  std::string sql = "";  // for QUERY
  // True in one row only, the one where schema and table are both quoted.
  bool tracked = false;
  // The length of the last name, without its quotes and with a doubled quote counted once: a_1.b2_
  // gives 3 for b2_, and "a""b" also gives 3.
  int desc_pos = 0;  // for QUERY
};

TEST(DescParse, ArgumentSyntaxAndMessages) {
  // 255 characters is the longest plain name accepted; 256 are refused with or without quotes.
  const std::string long255(255, 'a');
  const std::string long256(256, 'a');
  // The argument enters the query with its leading blank, hence the two blanks after "from". Only
  // semicolons at the very end are dropped: in " T1; " the blank comes last, so the semicolon is
  // reported as unexpected, while " T1\t;" loses its semicolon and is then refused for the tab
  // with a usage line.
  const Case cases[] = {
      {"", DescStatus::EMPTY, "", "", false, 0},
      {"  \t ;;", DescStatus::EMPTY, "", "", false, 0},
      {" T1", DescStatus::QUERY, "", "select * from  T1 limit 0", false, 2},
      {" T1;;", DescStatus::QUERY, "", "select * from  T1 limit 0", false, 2},
      {"\tS.T1;", DescStatus::QUERY, "", "select * from \tS.T1 limit 0", false, 2},
      {" a_1.b2_", DescStatus::QUERY, "", "select * from  a_1.b2_ limit 0", false, 3},
      {" \"my t\"", DescStatus::QUERY, "", "select * from  \"my t\" limit 0", false, 4},
      {" \"a\"\"b\"", DescStatus::QUERY, "", "select * from  \"a\"\"b\" limit 0", false, 3},
      {" \"s\".\"t x\"", DescStatus::QUERY, "", "select * from  \"s\".\"t x\" limit 0", true, 3},
      {" \"s\".t", DescStatus::QUERY, "", "select * from  \"s\".t limit 0", false, 1},
      {" s.\"T\"", DescStatus::QUERY, "", "select * from  s.\"T\" limit 0", false, 1},
      {" " + long255, DescStatus::QUERY, "", "select * from  " + long255 + " limit 0", false, 255},
      // refusals
      {" 1T", DescStatus::REFUSED, "Unexpected symbol:1\r\n"},
      {" _x", DescStatus::REFUSED, "Unexpected symbol:_\r\n"},
      {" T1-x", DescStatus::REFUSED, "Unexpected symbol:-\r\n"},
      {" T1;x", DescStatus::REFUSED, "Unexpected symbol:;\r\n"},
      {" s.t.u", DescStatus::REFUSED, "Unexpected symbol:.\r\n"},
      {" s.1", DescStatus::REFUSED, "Unexpected symbol:1\r\n"},
      {" s.", DescStatus::REFUSED, "Unexpected symbol:\r\n"},
      {" \"abc", DescStatus::REFUSED, "Double quotation marks do not match\r\n"},
      {" \"ab;", DescStatus::REFUSED, "Double quotation marks do not match\r\n"},
      {" \"a\tb\"", DescStatus::REFUSED, "Double quotation marks do not match\r\n"},
      {" s.\"x\ry\"", DescStatus::REFUSED, "Double quotation marks do not match\r\n"},
      {" " + long256, DescStatus::REFUSED, "Character too many\r\n"},
      {" \"" + long256 + "\"", DescStatus::REFUSED, "Character too many\r\n"},
      // usage lines, one per shape read
      {" \"t\" ", DescStatus::REFUSED, USAGE_SPACED},
      {" \"t\"x", DescStatus::REFUSED, USAGE_SPACED},
      {" \"s\".\"t\" ", DescStatus::REFUSED, USAGE_JOINED},
      {" \"s\".\"t\".", DescStatus::REFUSED, USAGE_JOINED},
      {" \"s\".t ", DescStatus::REFUSED, USAGE_SPACED},
      {" T1 ", DescStatus::REFUSED, USAGE_JOINED},
      {" T1\t;", DescStatus::REFUSED, USAGE_JOINED},
      {" T1; ", DescStatus::REFUSED, "Unexpected symbol:;\r\n"},
      {" s.\"t\" ", DescStatus::REFUSED, USAGE_SPACED_CRLF},
      {" s.t ", DescStatus::REFUSED, USAGE_SPACED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("argument [" + c.arg + "]");
    Capture cap;
    DescQuery q;
    EXPECT_EQ(desc_parse(c.arg, q), c.status);
    // Accepted and empty arguments expect an empty text here, so this also checks that they print
    // nothing.
    EXPECT_EQ(cap.take(), c.printed);
    if (c.status == DescStatus::QUERY) {
      EXPECT_EQ(q.sql, c.sql);
      EXPECT_EQ(q.tracked, c.tracked);
      EXPECT_EQ(q.desc_pos, c.desc_pos);
    }
  }
}

const char* const LAYOUT_HEAD =
    "Column_Name                                       NULL       Data_Type"
    "\r\n------------------------------------------------------------------------------\r\n";

// Takes names of up to 48 characters. For a longer one the unsigned subtraction would wrap to a
// huge count and the string constructor would throw, so the 60-character case below builds its
// line by hand.
std::string padded(const std::string& name) { return name + std::string(48 - name.size(), ' ') + " | "; }

TEST(DescLayout, NamesNullabilityAndTypes) {
  // NUMERIC packs precision and scale into one number: (12 << 16) | 3 prints as (12,3), and -1
  // means no modifier. PRICE and plain both carry flag bit 1, so only COLUMN_NOT_NULL may decide
  // the NULL column. Types 31 and 35 print no name, and 31 still shows its modifier as (7).
  Table t({{"T1.ID", TYPE_INTEGER, 0, COLUMN_NOT_NULL},
           {"T1.NAME", TYPE_CHAR, 20, 0},
           {"T1.PRICE", TYPE_NUMERIC, (12 << 16) | 3, COLUMN_NOT_NULL | 1},
           {"T1.N", TYPE_NUMERIC, -1, 0},
           {"plain", TYPE_DATE, 0, 1},
           {"T1.X", 31, 7, 0},
           {"T1.G", 35, 0, 0},
           {"T", TYPE_BLOB, 0, 0}});
  Capture cap;
  // With desc_pos 2, three characters go, the two of T1 and the dot, so T1.ID becomes ID. A name
  // without a dot stays whole, as plain shows.
  desc_print_layout(t.r, 2);
  std::string expected = LAYOUT_HEAD;
  expected += padded("ID") + "NOT NULL | INTEGER \r\n";
  expected += padded("NAME") + "         | CHAR(20) \r\n";
  expected += padded("PRICE") + "NOT NULL | NUMERIC(12,3) \r\n";
  expected += padded("N") + "         | NUMERIC \r\n";
  expected += padded("plain") + "         | DATE \r\n";
  expected += padded("X") + "         | (7) \r\n";
  expected += padded("G") + "         |  \r\n";
  expected += padded("T") + "         | BLOB \r\n";
  EXPECT_EQ(cap.take(), expected);
}

TEST(DescLayout, QualifierLengthComesFromDescPos) {
  // desc S.T1 reads T1 last (desc_pos 2): three characters are skipped; a name shorter than that
  // prints as empty; a long name is not cut by the 48-character field.
  const std::string long_name = "T1." + std::string(60, 'c');
  // T1 is also shorter than three characters, but it has no dot and is printed whole; X. is the
  // one that becomes empty.
  Table t({{"T1.A", TYPE_INTEGER}, {"T1", TYPE_INTEGER}, {"X.", TYPE_INTEGER}, {long_name, TYPE_INTEGER}});
  Capture cap;
  desc_print_layout(t.r, 2);
  std::string expected = LAYOUT_HEAD;
  expected += padded("A") + "         | INTEGER \r\n";
  expected += padded("T1") + "         | INTEGER \r\n";
  expected += padded("") + "         | INTEGER \r\n";
  expected += std::string(60, 'c') + " | " + "         | INTEGER \r\n";
  EXPECT_EQ(cap.take(), expected);
}

TEST(DescLayout, DisplayHandsRowSetsOverAndEndsTheHandling) {
  ConsoleSettings s;
  s.b_pause = false;
  Table t({{"T1.A", TYPE_INTEGER, 0, COLUMN_NOT_NULL}});
  DisplayContext ctx{&s, true, 2};
  Capture cap;
  // No timing or message line follows the layout; the result stays the caller's to release.
  EXPECT_FALSE(display_result(t.r, "desc", ctx));
  EXPECT_EQ(cap.take(), std::string(LAYOUT_HEAD) + padded("A") + "NOT NULL | INTEGER \r\n");
}

}  // namespace
}  // namespace vorn::present
