// The platform's file calls on a real folder: what a path names, the sorted listing, and the
// private file of EDIT (mode 0600, never through a symbolic link, bounded read-back); and the
// editor started without a shell.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/editor.h"

namespace vorn::platform {
namespace {

namespace fs = std::filesystem;

// Each Folder test works in its own new temporary directory, made before it and removed with all
// its contents after it. The tests plant files, links and pipes there by short name, run the
// platform calls on them, and compare the result with what the file system reports. The editor
// tests also depend on VISUAL and EDITOR, which belong to the whole process, so every change to
// them is held in an EnvVar that puts the old state back at the end of its scope.
class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string at(const char* name) const { return (root_ / name).string(); }
  void put(const char* name, const std::string& text) const {
    std::ofstream(at(name), std::ios::binary) << text;
  }
  std::string get(const char* name) const {
    std::ifstream f(at(name), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  fs::path root_;
};

TEST_F(Folder, PathKindsAndTheSortedListing) {
  // b is made before a, and dangling after both other links, so the expected order cannot come
  // from the order of creation.
  put("b", "1");
  fs::create_directory(at("a"));
  fs::create_directory_symlink(at("a"), at("dirlink"));
  fs::create_symlink(at("b"), at("filelink"));
  fs::create_symlink(at("nothing"), at("dangling"));
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);

  std::vector<DirEntry> list;
  ASSERT_TRUE(list_directory(root_.string(), list));
  std::vector<std::pair<std::string, PathKind>> got;
  for (const DirEntry& e : list) got.emplace_back(e.name, e.kind);
  // A link to a file counts as a file, while a link to a directory has a kind of its own. A
  // dangling link is OTHER and not MISSING, because the entry itself exists.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, PathKind>>{{"a", PathKind::DIRECTORY},
                                                                {"b", PathKind::FILE},
                                                                {"dangling", PathKind::OTHER},
                                                                {"dirlink", PathKind::LINKED_DIRECTORY},
                                                                {"filelink", PathKind::FILE},
                                                                {"pipe", PathKind::OTHER}}));
  EXPECT_EQ(path_kind(at("missing")), PathKind::MISSING);
  // The list still holds six entries here, so the check after this one shows that a failed listing
  // empties it.
  EXPECT_FALSE(list_directory(at("missing"), list));
  EXPECT_TRUE(list.empty());
}

TEST_F(Folder, PrivateFileIsWrittenWithMode0600AndNeverThroughALink) {
  // The old file is longer than the new text and gets a wider mode, so the write must both shorten
  // it and tighten its mode. A mode given to open() would not do the latter, as it applies only to
  // files being created.
  put("old", std::string(100, 'o'));
  ::chmod(at("old").c_str(), 0644);
  std::string why;
  ASSERT_TRUE(write_private_file(at("old"), "new", &why)) << why;
  EXPECT_EQ(get("old"), "new");  // truncated, no stale tail
  struct stat s {};
  ASSERT_EQ(::stat(at("old").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);

  put("target", "keep");
  fs::create_symlink(at("target"), at("link"));
  EXPECT_FALSE(write_private_file(at("link"), "x", &why));
  EXPECT_EQ(why, "Too many levels of symbolic links");
  EXPECT_EQ(get("target"), "keep");

  std::string out;
  // Starts as true to prove that a refusal for another reason sets it to false.
  bool too_long = true;
  EXPECT_FALSE(read_private_file(at("link"), 100, out, &too_long, &why));
  EXPECT_FALSE(too_long);
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);  // refused at once, not waited on
  EXPECT_FALSE(read_private_file(at("pipe"), 100, out, &too_long, &why));
}

TEST_F(Folder, PrivateFileReadBackIsBounded) {
  put("f", std::string(70000, 'x'));
  std::string out;
  bool too_long = false;
  std::string why;
  EXPECT_TRUE(read_private_file(at("f"), 70000, out, &too_long, &why));
  EXPECT_EQ(out, std::string(70000, 'x'));
  // The limit is inclusive: 70000 bytes pass with a limit of 70000 and fail with 69999. The text
  // of the first read is still in out, so the refusal must also clear it.
  EXPECT_FALSE(read_private_file(at("f"), 69999, out, &too_long, &why));
  EXPECT_TRUE(too_long);
  EXPECT_TRUE(out.empty());
}

// Sets or removes an environment variable for one scope.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(const char* n, const char* v) : name(n) {
    // The value is copied before setenv runs, since the pointer from getenv may not outlive a
    // change to the variable.
    if (const char* o = std::getenv(n)) old = o;
    v ? ::setenv(n, v, 1) : ::unsetenv(n);
  }
  ~EnvVar() { old ? ::setenv(name.c_str(), old->c_str(), 1) : ::unsetenv(name.c_str()); }
};

TEST(Editor, ChoiceOfCommand) {
  struct Case {
    const char *visual, *editor, *want;
  };
  // VISUAL wins over EDITOR, an empty value counts as not set, and vi is the last resort.
  const Case cases[] = {{"vis", "ed", "vis"},
                        {nullptr, "ed", "ed"},
                        {"", "ed", "ed"},
                        {nullptr, nullptr, "vi"},
                        {"", "", "vi"}};
  for (const Case& c : cases) {
    EnvVar v("VISUAL", c.visual);
    EnvVar e("EDITOR", c.editor);
    EXPECT_EQ(editor_command(), c.want);
  }
}

TEST_F(Folder, EditorRunsWithoutAShell) {
  // VISUAL would win over EDITOR, so one set by the person running the tests has to go first.
  EnvVar v("VISUAL", nullptr);
  // The words of the command come before the file; a ";" in the file name is only a name.
  const std::string script = at("ed.sh");
  // The script writes its arguments, each followed by a bar, into its second argument, and exits
  // with the number in ed.sh.rc, or 0 without that file.
  put("ed.sh", "#!/bin/sh\nprintf '%s|' \"$@\" > \"$2\"\nexit $(cat \"$0.rc\" 2>/dev/null || echo 0)\n");
  ::chmod(script.c_str(), 0755);
  const std::string file = at("a;touch x");
  {
    // The double blank and the trailing tab must not produce empty words: an extra one would move
    // the file away from the second place.
    EnvVar e("EDITOR", (script + "  -n\t").c_str());
    EXPECT_EQ(run_editor(file), 0);
    EXPECT_EQ(get("a;touch x"), "-n|" + file + "|");
    put("ed.sh.rc", "3");
    EXPECT_EQ(run_editor(file), 3);
  }
  EnvVar e("EDITOR", at("no-such-editor").c_str());
  EXPECT_EQ(run_editor(file), EDITOR_NOT_STARTED);
  EXPECT_FALSE(fs::exists(at("x")));
}

}  // namespace
}  // namespace vorn::platform
