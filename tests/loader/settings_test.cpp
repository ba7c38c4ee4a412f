// The TABLDR settings: the in-place parser with every key and its conversion, the terminators,
// and the LOAD statement built from them.
#include "loader/settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "loader/load.h"

using namespace vorn::loader;

namespace {

// Parses a command line as the console hands it over: from the command word, a tab appended.
struct Parsed {
  std::string line;
  LoadSettings s;
  explicit Parsed(const std::string& command) : line(command + "\t") {
    s = parse_settings(line.data(), 6, line.size());
  }
};

std::optional<std::string> opt(const char* p) { return p ? std::optional<std::string>(p) : std::nullopt; }

TEST(Settings, TheDocumentedLine) {
  Parsed p("tabldr table=t1 datafile=a.txt ft='|' rt=X'0a'");
  EXPECT_EQ(opt(p.s.table), "t1");
  EXPECT_EQ(opt(p.s.datafile), "a.txt");
  EXPECT_EQ(opt(p.s.ft), "'|'");
  EXPECT_EQ(opt(p.s.rt), "X'0a'");
  EXPECT_EQ(p.s.mode, MODE_INSERT);
  EXPECT_FALSE(p.s.reindex);
  EXPECT_EQ(p.s.imp_mode, 0);
  EXPECT_EQ(p.s.ins_para, 1);
  EXPECT_EQ(p.s.parse_para, 1);
  EXPECT_EQ(p.s.log, nullptr);
  EXPECT_EQ(p.s.errlog, nullptr);
  EXPECT_EQ(field_terminator_byte(p.s.ft), '|');
  std::string rt;
  ASSERT_TRUE(decode_row_terminator(p.s.rt, &rt));
  EXPECT_EQ(rt, "\n");
  std::string stmt;
  ASSERT_TRUE(build_statement(p.s, &stmt));
  EXPECT_EQ(
      stmt,
      "LOAD TABLE t1         FROM STREAM RECORDS DELIMITED BY NEWLINE FIELDS TERMINATED BY '|'  PARALLEL "
      "1,1 ;");
}

TEST(Settings, JoinersKeysAndValues) {
  struct Case {
    const char* line;
    const char* table;
    const char* datafile;
  } cases[] = {
      {"TABLDR table = t2   datafile=b.txt", "t2", "b.txt"},  // "=" with blanks around it
      {"tabldr\ttable\tt3 datafile  c.txt", "t3", "c.txt"},   // blanks and tabs alone
      {"TabLdr TABLE==t4 DataFile=d.txt", "t4", "d.txt"},     // keys in any case, "=" repeated
      {"tabldr table=a table=b datafile=x;", "b", "x;"},      // last one kept; ";" is part of it
      {"tabldr color=red table=t5 datafile=e", "t5", "e"},    // an unknown key and its value ignored
      {"tabldrX table=t6 datafile=f", nullptr, nullptr},      // six characters in: "X" is the first key
      {"tabldr datafile=g table", "", "g"},                   // a key at the end: empty value
      {"tabldr", nullptr, nullptr},
  };
  for (const auto& k : cases) {
    Parsed p(k.line);
    EXPECT_EQ(opt(p.s.table), opt(k.table)) << k.line;
    EXPECT_EQ(opt(p.s.datafile), opt(k.datafile)) << k.line;
  }
}

TEST(Settings, Conversions) {
  struct Case {
    const char* line;
    int32_t mode, imp_mode, ins_para, parse_para;
    bool reindex;
  } cases[] = {
      {"tabldr mode=APPEND", MODE_APPEND, 0, 1, 1, false},
      {"tabldr mode=replace reindex=TRUE", MODE_REPLACE, 0, 1, 1, true},
      {"tabldr mode=upsert reindex=yes", MODE_INSERT, 0, 1, 1, false},
      {"tabldr reindex=true reindex=yes", MODE_INSERT, 0, 1, 1, true},  // yes leaves it as it was
      {"tabldr reindex=true reindex=False", MODE_INSERT, 0, 1, 1, false},
      {"tabldr imp_mode=3 ins_para=4 parse_para=+5", MODE_INSERT, 3, 4, 5, false},
      {"tabldr ins_para=abc parse_para=-2x imp_mode=12ab", MODE_INSERT, 12, 0, -2, false},
      {"tabldr imp_mode=99999999999", MODE_INSERT, INT32_MAX, 1, 1, false},
  };
  for (const auto& k : cases) {
    Parsed p(k.line);
    EXPECT_EQ(p.s.mode, k.mode) << k.line;
    EXPECT_EQ(p.s.imp_mode, k.imp_mode) << k.line;
    EXPECT_EQ(p.s.ins_para, k.ins_para) << k.line;
    EXPECT_EQ(p.s.parse_para, k.parse_para) << k.line;
    EXPECT_EQ(p.s.reindex, k.reindex) << k.line;
  }
  Parsed logs("tabldr log=/tmp/a.log errlog=/tmp/b.log");
  EXPECT_EQ(opt(logs.s.log), "/tmp/a.log");
  EXPECT_EQ(opt(logs.s.errlog), "/tmp/b.log");
}

TEST(Settings, RowTerminators) {
  struct Case {
    const char* rt;
    std::optional<std::string> bytes;  // none: refused
  } cases[] = {
      {"X'0d0a'", "\r\n"},
      {"x'0A'", "\n"},
      {"X'0a';", "\n"},  // decoding stops at the quote
      {"X'7c0a'", "|\n"},
      {"X'0a", "\n"},  // no closing quote: up to the end
      {"|", "|"},
      {"@@END@@", "@@END@@"},
      {"X'0g'", std::nullopt},
      {"X'zz'", std::nullopt},
      {"X'00'", std::nullopt},  // a zero byte cannot be searched for as text
      {"X''", std::nullopt},    // nothing to search for
      {"", std::nullopt},
      {"X'0102030405060708'", std::nullopt},  // 8 bytes: over the 7 that fit
      {"X'01020304050607'", std::string("\x01\x02\x03\x04\x05\x06\x07")},
      {"12345678", std::nullopt},
      {"1234567", "1234567"},
  };
  for (const auto& k : cases) {
    std::string got;
    bool ok = decode_row_terminator(k.rt, &got);
    EXPECT_EQ(ok, k.bytes.has_value()) << k.rt;
    if (ok && k.bytes) { EXPECT_EQ(got, *k.bytes) << k.rt; }
  }
}

TEST(Settings, FieldTerminatorByte) {
  EXPECT_EQ(field_terminator_byte("'|'"), '|');
  EXPECT_EQ(field_terminator_byte("','"), ',');
  EXPECT_EQ(field_terminator_byte("|"), 0);  // no quote: the character after the first is none
  EXPECT_EQ(field_terminator_byte(""), 0);
}

TEST(Statement, ModesAndClauses) {
  struct Case {
    int32_t mode;
    bool reindex;
    int32_t imp_mode, ins_para, parse_para;
    const char* want;
  } cases[] = {
      {MODE_APPEND, false, 0, 1, 1,
       "LOAD APPEND TABLE s.t  FROM STREAM RECORDS DELIMITED BY NEWLINE FIELDS TERMINATED BY ','  PARALLEL "
       "1,1 ;"},
      {MODE_REPLACE, true, 2, 4, 3,
       "LOAD REPLACE TABLE s.t FROM STREAM RECORDS DELIMITED BY NEWLINE FIELDS TERMINATED BY ',' WITH "
       "REINDEX USE "
       "MODE 2  PARALLEL 4,3 ;"},
      {7, false, -1, 0, 0,
       "LOAD REPLACE TABLE s.t FROM STREAM RECORDS DELIMITED BY NEWLINE FIELDS TERMINATED BY ',' USE MODE -1 "
       " "
       "PARALLEL 0,0 ;"},
  };
  for (const auto& k : cases) {
    LoadSettings s;
    s.table = "s.t";
    s.ft = "','";
    s.mode = k.mode;
    s.reindex = k.reindex;
    s.imp_mode = k.imp_mode;
    s.ins_para = k.ins_para;
    s.parse_para = k.parse_para;
    std::string stmt;
    ASSERT_TRUE(build_statement(s, &stmt));
    EXPECT_EQ(stmt, k.want);
  }
}

TEST(Statement, OverItsBufferIsRefused) {
  LoadSettings s;
  s.ft = "'|'";
  std::string fixed;
  s.table = "t";
  ASSERT_TRUE(build_statement(s, &fixed));
  const size_t room = STATEMENT_MAX - 1 - (fixed.size() - 1);  // bytes a table name may take
  std::string name(room, 'n');
  s.table = name.c_str();
  std::string stmt;
  ASSERT_TRUE(build_statement(s, &stmt));
  EXPECT_EQ(stmt.size(), STATEMENT_MAX - 1);
  name.push_back('n');
  s.table = name.c_str();
  stmt = "unchanged";
  EXPECT_FALSE(build_statement(s, &stmt));
  EXPECT_EQ(stmt, "unchanged");
  s.table = "t";
  s.reindex = true;
  s.imp_mode = 1;
  std::string ft = "'" + std::string(STATEMENT_MAX, '|') + "'";
  s.ft = ft.c_str();
  EXPECT_FALSE(build_statement(s, &stmt));
}

}  // namespace
