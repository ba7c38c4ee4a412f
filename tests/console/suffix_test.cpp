// The suffix markers of a statement: where the statement ends, which file each marker names, and
// how a parameter list splits. Running them against vornd is tests/e2e/suffix_e2e_test.cpp.
#include "console/suffix.h"

#include <gtest/gtest.h>

#include <string>

#include "client/params.h"
#include "capture.h"

namespace vorn::console {
namespace {

std::string show(const std::optional<std::string_view>& v) {
  if (!v) return "-";
  std::string s = "[";
  s.append(*v);
  s.push_back(']');
  return s;
}

TEST(ParseSuffixes, MarkersStatementAndFileNames) {
  struct Case {
    const char* text;
    const char* statement;
    const char* list;  // "-": none
    const char* binary;
    const char* text_dump;
    const char* exp;
  };
  const Case cases[] = {
      {"select 1 from dual", "select 1 from dual", "-", "-", "-", "-"},
      {"select a from t where a < b", "select a from t where a < b", "-", "-", "-", "-"},
      {"insert into t values(?,?); <% a.txt <# b.bin", "insert into t values(?,?)", "[<% a.txt <# b.bin]",
       "-", "-", "-"},
      // No separator before the list: nothing of the statement is lost.
      {"insert into t values(?)<$b.bin", "insert into t values(?)", "[<$b.bin]", "-", "-", "-"},
      {"select doc from t where id=1 >% out.txt", "select doc from t where id=1", "-", "-", "[out.txt]", "-"},
      {"select doc from t ># \t out.bin", "select doc from t", "-", "[out.bin]", "-", "-"},
      {"select * from t >$ my file.txt", "select * from t", "-", "-", "-", "[my file.txt]"},
      // Inside single quotes a marker is text, also with a doubled quote in the literal.
      {"select b from s where b like '%>%'", "select b from s where b like '%>%'", "-", "-", "-", "-"},
      {"select 'it''s >$ <% x' from t >% o.txt", "select 'it''s >$ <% x' from t", "-", "-", "[o.txt]", "-"},
      // A "<" that is no marker comes first: the list is still found.
      {"select ? from t where 1<2; <% p.txt", "select ? from t where 1<2", "[<% p.txt]", "-", "-", "-"},
      // Several outputs: each name runs to the next marker.
      {"select a from t ># one.bin >% two.txt", "select a from t", "-", "[one.bin]", "[two.txt]", "-"},
      {"update t set a=? <% v.txt >% log.txt", "update t set a=?", "[<% v.txt ]", "-", "[log.txt]", "-"},
      {"select a from t >%", "select a from t", "-", "-", "[]", "-"},
  };
  for (const Case& c : cases) {
    Suffixes s = parse_suffixes(c.text);
    EXPECT_EQ(s.statement, c.statement) << c.text;
    EXPECT_EQ(show(s.param_list), c.list) << c.text;
    EXPECT_EQ(show(s.binary_dump), c.binary) << c.text;
    EXPECT_EQ(show(s.text_dump), c.text_dump) << c.text;
    EXPECT_EQ(show(s.export_file), c.exp) << c.text;
    EXPECT_EQ(s.any(), std::string(c.list) != "-" || std::string(c.binary) != "-" ||
                           std::string(c.text_dump) != "-" || std::string(c.exp) != "-")
        << c.text;
  }
}

TEST(SplitParamList, EntriesInOrder) {
  // Line feeds separate entries as blanks do: a list may go on over several lines.
  auto files = split_param_list("  <% a.txt\t<#b.bin\n<$ /tmp/c ");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].marker, "<%");
  EXPECT_EQ((*files)[0].name, "a.txt");
  EXPECT_EQ((*files)[1].marker, "<#");
  EXPECT_EQ((*files)[1].name, "b.bin");
  EXPECT_EQ((*files)[2].marker, "<$");
  EXPECT_EQ((*files)[2].name, "/tmp/c");
}

TEST(SplitParamList, MalformedListsAreRefusedWithAReason) {
  std::string hundred, hundred_one;
  for (int i = 0; i < 100; ++i) hundred += "<# f" + std::to_string(i) + " ";
  hundred_one = hundred + "<# last";
  ASSERT_EQ(split_param_list(hundred)->size(), 100u);

  struct Case {
    std::string list;
    const char* says;
  };
  const Case cases[] = {
      {"<% a.txt junk", "Unknown parameter marker ju (use <%, <# or <$); nothing was sent.\r\n"},
      {"<% a.txt <#", "Parameter marker <# without a file name; nothing was sent.\r\n"},
      {"<% " + std::string(1024, 'n'),
       "Parameter file name longer than 1023 characters; nothing was sent.\r\n"},
      {hundred_one, "Too many parameter files: at most 100; nothing was sent.\r\n"},
  };
  for (const Case& c : cases) {
    bool refused = false;
    std::string out = test::capture_output([&] { refused = !split_param_list(c.list); });
    EXPECT_TRUE(refused) << c.list.substr(0, 40);
    EXPECT_EQ(out, c.says);
  }
}

}  // namespace
}  // namespace vorn::console
