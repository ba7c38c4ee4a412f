// The scanning of script texts outside quotes, the path argument of EXECFILE and EXECFILE2, the
// folder walk on a real folder, and the text helpers of c/old/new and of the SQL literals.
#include "console/script.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "capture.h"
#include "console/aux_cmd.h"
#include "console/buffer_cmd.h"

namespace vorn::console {
namespace {

namespace fs = std::filesystem;
constexpr size_t NONE = std::string_view::npos;

TEST(FindUnquoted, Table) {
  struct Case {
    std::string_view text, marker;
    size_t from, want;
  };
  const Case cases[] = {
      {"a EXECEND b", "EXECEND", 0, 2},
      {"'EXECEND' EXECEND", "EXECEND", 0, 10},
      {"'it''s EXECEND' x", "EXECEND", 0, NONE},  // a doubled quote keeps the literal open
      {"x' EXECEND", "EXECEND", 0, NONE},         // a literal open to the end
      {"x' EXECEND", "EXECEND", 2, 3},            // the count starts at `from`
      {"EXECEN", "EXECEND", 0, NONE},             // cut short at the end
      {"", "EXECEND", 0, NONE},
  };
  for (const Case& c : cases) EXPECT_EQ(find_unquoted(c.text, c.marker, c.from), c.want) << c.text;
}

TEST(EndOfLastStatement, Table) {
  struct Case {
    std::string_view text;
    size_t from, want;
  };
  const Case cases[] = {
      {"a; b; c", 0, 5}, {"a; 'b;' c", 0, 2}, {"a; 'b'';c' ;", 0, 12}, {"'a;", 0, NONE},
      {"x';", 0, NONE},  {"x';", 2, 3},       {"", 0, NONE},
  };
  for (const Case& c : cases) EXPECT_EQ(end_of_last_statement(c.text, c.from), c.want) << c.text;
}

TEST(ReplaceAll, Table) {
  struct Case {
    std::string_view text, find, with, want;
  };
  const Case cases[] = {
      {"select * from emp;", "emp", "dept", "select * from dept;"},
      {"emp emp", "emp", "e", "e e"},
      {"aaa", "aa", "b", "ba"},  // left to right, occurrences never overlap
      {"abc", "", "x", "abc"},
      {"abc", "abc", "", ""},
      {"abab", "ab", "abab", "abababab"},  // the replacement is not searched again
  };
  for (const Case& c : cases) EXPECT_EQ(replace_all(c.text, c.find, c.with), c.want) << c.text;
}

TEST(ScriptPath, Table) {
  struct Case {
    std::string_view after;
    std::string want;
  };
  const Case cases[] = {
      {" a.sql", "a.sql"},
      {" \"my dir\";", "my dir"},
      {" 'x.sql' ;\t", "x.sql"},
      {"\t\tdir/", "dir/"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string path;
    EXPECT_EQ(test::capture_output([&] { EXPECT_TRUE(script_path_argument(c.after, path)); }), "");
    EXPECT_EQ(path, c.want) << c.after;
  }
  // 1023 characters are a path; 1024 are refused, trailing ones included.
  std::string path;
  EXPECT_TRUE(script_path_argument(" " + std::string(1023, 'p'), path));
  EXPECT_EQ(path.size(), 1023u);
  EXPECT_EQ(test::capture_output(
                [&] { EXPECT_FALSE(script_path_argument(" " + std::string(1023, 'p') + ";", path)); }),
            "the file_path is too long! \r\n");
}

TEST(CollectFiles, NameOrderSubfoldersAndNoLinkedFolders) {
  std::string tmpl = (fs::temp_directory_path() / "collect-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  for (const char* f : {"b.sql", "A.sql", "a/z.sql", "a/b/y.sql", "c.sql"}) {
    fs::create_directories((root / f).parent_path());
    std::ofstream(root / f) << "x";
  }
  fs::create_directory_symlink(root / "a", root / "link");
  fs::create_symlink(root / "c.sql", root / "c-link.sql");  // a link to a file is a file
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  std::vector<std::string> files;
  EXPECT_EQ(collect_files(root.string() + "/", files), 0);
  const std::string r = root.string() + "/";
  EXPECT_EQ(files, (std::vector<std::string>{r + "A.sql", r + "a/b/y.sql", r + "a/z.sql", r + "b.sql",
                                             r + "c-link.sql", r + "c.sql"}));
  files.clear();
  EXPECT_EQ(test::capture_output([&] { EXPECT_EQ(collect_files(r + "missing", files), -1); }),
            "Failed to find first file!\n");
  EXPECT_TRUE(files.empty());
  fs::remove_all(root);
}

TEST(QuoteLiteralText, DoublesEverySingleQuote) {
  EXPECT_EQ(quote_literal_text("o'x''"), "o''x''''");
  EXPECT_EQ(quote_literal_text("plain"), "plain");
  EXPECT_EQ(
      imp_count_query("t'", std::string("s'")),
      "select count(*) from sys_tables where db_id=current_db_id and upper(table_name)=upper('t''') and "
      "schema_id=(select schema_id from sys_schemas where db_id=current_db_id and "
      "upper(schema_name)=upper('s'''))");
}

}  // namespace
}  // namespace vorn::console
