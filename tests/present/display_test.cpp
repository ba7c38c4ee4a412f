// The result display: outcome lines, headings with SHOW_TYPE, PAGESIZE and HEADING, the total,
// spool copies, and the key wait and Ctrl+C driven through a real pseudo-terminal.
#include "present/display.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/terminal.h"
#include "pty_fixture.h"
#include "table_fixture.h"

namespace vorn::present {
namespace {

using namespace result;

using testing::bytes_of;
using testing::Capture;
using testing::Table;
using vorn::testing::PipedRun;
using vorn::testing::PtyChild;
using vorn::testing::run_with_piped_input;

// The tests build results by hand, pass them to display_result with settings and a statement
// keyword, and compare the printed text byte for byte. Most capture the output within the test
// process. The key wait and Ctrl+C need a terminal, so those listings run in a child process, and
// the test plays the user by waiting for a certain row before it sends a key. A listing may stop
// early, but the total still counts all rows of the result.
const std::string RULE =
    "\r\n------------------------------------------------------------------------------\r\n";

// The settings at the first prompt: every bootstrap switches B_PAUSE off.
ConsoleSettings prompt_settings() {
  ConsoleSettings s;
  // With b_pause on, a listing waits for a key after a full page, and the tests that run in this
  // process have nobody to press one.
  s.b_pause = false;
  return s;
}

// Cells hold the bytes of the value and not its text, so turning them into digits is left to the
// display under test.
std::string int_cell(int32_t v) { return bytes_of<int32_t>(v); }

// A table of one INTEGER column N holding 1..rows.
void fill_numbers(Table& t, int rows) {
  for (int i = 1; i <= rows; ++i) t.row({int_cell(i)});
}

std::string numbers_listing(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += std::to_string(i) + " |\r\n";
  return s;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/vorn_display_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DisplayResult, OutcomeLinesByKind) {
  struct {
    int32_t kind;
    int32_t inserted, updated, deleted;
    const char* printed;
  } cases[] = {
      {RESULT_INSERT, 3, 0, 0, "\r\nTotal 3 records effected.\r\n"},
      {RESULT_UPDATE, 0, 5, 0, "\r\nTotal 5 records effected.\r\n"},
      {RESULT_DELETE, 1, 2, 4, "\r\nTotal 7 records effected.\r\n"},
      {RESULT_UPDATE, 0, std::numeric_limits<int32_t>::max(), 1,
       "\r\nTotal 2147483648 records effected.\r\n"},
      {RESULT_NONE, 0, 0, 0, "\r\nExecute successful."},
      {99, 0, 0, 0, "\r\nExecute successful."},
  };
  ConsoleSettings s = prompt_settings();
  for (auto& c : cases) {
    ResultSet* r = result_new();
    result_set_kind(r, c.kind);
    for (int32_t i = 0; i < c.inserted; ++i) result_add_inserted(r);
    result_add_updated(r, c.updated);
    result_add_deleted(r, c.deleted);
    Capture cap;
    EXPECT_TRUE(display_result(r, "insert", DisplayContext{&s}));
    EXPECT_EQ(cap.take(), c.printed);
    result_free(r);
  }
}

TEST(DisplayResult, TableWithHeadingValuesAndTotal) {
  ConsoleSettings s = prompt_settings();
  Table t({{"T.A", TYPE_INTEGER}, {"B", TYPE_INTEGER}});
  t.row({int_cell(1), int_cell(2)});
  // The missing value is a NULL. It prints as <NULL> directly followed by the bar, whereas a
  // number has a blank in between.
  t.row({int_cell(3), std::nullopt});
  Capture cap;
  EXPECT_TRUE(display_result(t.r, "select", DisplayContext{&s}));
  EXPECT_EQ(cap.take(), "\r\nA | B | " + RULE + "1 | 2 |\r\n3 | <NULL>|\r\n\r\nTotal 2 records.\r\n");
}

TEST(DisplayResult, EmptyResultShowsHeadingOnceUnlessHeadingIsOff) {
  ConsoleSettings s = prompt_settings();
  Table t({{"A", TYPE_INTEGER}});
  {
    Capture cap;
    // The same result is displayed twice in this test, which works because displaying it neither
    // frees nor changes it.
    EXPECT_TRUE(display_result(t.r, "select", DisplayContext{&s}));
    EXPECT_EQ(cap.take(), "\r\nA | " + RULE + "\r\nTotal 0 records.\r\n");
  }
  s.heading = false;
  Capture cap;
  EXPECT_TRUE(display_result(t.r, "select", DisplayContext{&s}));
  EXPECT_EQ(cap.take(), "\r\nTotal 0 records.\r\n");
}

TEST(DisplayResult, HeadingRepeatsEveryPageAndHeadingOffDropsIt) {
  Table t({{"N", TYPE_INTEGER}});
  fill_numbers(t, 7);
  const std::string head = "\r\nN | " + RULE;
  // With 7 rows and a page of 3, the heading comes before rows 1, 4 and 7. A page of exactly 7
  // gets one heading, as none may follow the last row. With headings off, even a page of 1 leaves
  // the rows unbroken.
  struct {
    int32_t pagesize;
    bool heading;
    std::string expected;
  } cases[] = {
      {3, true, head + numbers_listing(1, 3) + head + numbers_listing(4, 6) + head + numbers_listing(7, 7)},
      {7, true, head + numbers_listing(1, 7)},
      {100, true, head + numbers_listing(1, 7)},
      {1, false, numbers_listing(1, 7)},
  };
  for (auto& c : cases) {
    ConsoleSettings s = prompt_settings();
    s.pagesize = c.pagesize;
    s.heading = c.heading;
    Capture cap;
    display_result(t.r, "select", DisplayContext{&s});
    EXPECT_EQ(cap.take(), c.expected + "\r\nTotal 7 records.\r\n") << "pagesize " << c.pagesize;
  }
}

TEST(DisplayResult, ShowTypeHeadings) {
  ConsoleSettings s = prompt_settings();
  s.show_type = true;
  Table t({{"T.PRICE", TYPE_NUMERIC, (10 << 16) | 2},
           {"N", TYPE_NUMERIC, -1},
           {"C", TYPE_CHAR, 20},
           {"X", TYPE_31, 5},
           {"q%I", TYPE_INTEGER, 77},
           {"U", 35}});
  Capture cap;
  display_result(t.r, "select", DisplayContext{&s});
  EXPECT_EQ(cap.take(), "\r\nPRICE(NUMERIC(10,2)) | N(NUMERIC) | C(CHAR(20)) | X((5)) | I(INTEGER) | U() | " +
                            RULE + "\r\nTotal 0 records.\r\n");
}

TEST(DisplayResult, TotalLeftOutForDescAndShowOnly) {
  ConsoleSettings s = prompt_settings();
  s.heading = false;
  Table t({{"N", TYPE_INTEGER}});
  fill_numbers(t, 1);
  // The keyword is compared as a whole word and without regard to case: Desc drops the total,
  // SHOWX keeps it. An empty or null keyword counts as any other statement.
  struct {
    const char* keyword;
    bool total;
  } cases[] = {{"SHOW", false}, {"show", false}, {"Desc", false}, {"select", true},
               {"SHOWX", true}, {"", true},      {nullptr, true}};
  for (auto& c : cases) {
    Capture cap;
    display_result(t.r, c.keyword, DisplayContext{&s});
    EXPECT_EQ(cap.take(), numbers_listing(1, 1) + (c.total ? "\r\nTotal 1 records.\r\n" : ""))
        << (c.keyword ? c.keyword : "(null)");
  }
}

TEST(DisplayResult, SpoolGetsHeadingsAndRowsWithItsOwnVariants) {
  TempDir dir;
  // The file has a line in it before the listing starts, so the comparison at the end shows that
  // the display appends and does not overwrite.
  auto spool = dir.path / "out.txt";
  { std::ofstream(spool, std::ios::binary) << "\r\nSQL> SPOOL out.txt\r\n"; }
  ConsoleSettings s = prompt_settings();
  s.spool_on = true;
  s.spool_path = spool.string();
  // One row per page puts a heading before each row, on the screen and in the file alike.
  s.pagesize = 1;
  Table t({{"B", TYPE_BIGINT}, {"F", TYPE_FLOAT}});
  t.row({bytes_of<int64_t>(-5), bytes_of<float>(std::numeric_limits<float>::infinity())});
  t.row({bytes_of<int64_t>(6), std::nullopt});
  Capture cap;
  display_result(t.r, "select", DisplayContext{&s});
  const std::string head = "\r\nB | F | " + RULE;
  EXPECT_EQ(cap.take(), head + "-5 | Infinity|\r\n" + head + "6 | <NULL>|\r\n\r\nTotal 2 records.\r\n");
  // The file places its blanks differently: -5| and | Infinity | where the screen has -5 | and
  // Infinity|. The total goes to the screen only.
  EXPECT_EQ(slurp(spool),
            "\r\nSQL> SPOOL out.txt\r\n" + head + "-5| Infinity |\r\n" + head + "6| <NULL>|\r\n");
}

TEST(DisplayResult, SpoolFileThatCannotBeOpenedLeavesTheScreenListing) {
  TempDir dir;
  ConsoleSettings s = prompt_settings();
  s.spool_on = true;
  // The folder "missing" is never created, so opening the file fails. The listing must still be
  // complete and still return true.
  s.spool_path = (dir.path / "missing" / "out.txt").string();
  Table t({{"N", TYPE_INTEGER}});
  fill_numbers(t, 2);
  Capture cap;
  EXPECT_TRUE(display_result(t.r, "select", DisplayContext{&s}));
  EXPECT_EQ(cap.take(), "\r\nN | " + RULE + numbers_listing(1, 2) + "\r\nTotal 2 records.\r\n");
  EXPECT_FALSE(std::filesystem::exists(s.spool_path));
}

TEST(DisplayResult, RowsSpanningSeveralBlocksAreListedInOrder) {
  ConsoleSettings s = prompt_settings();
  // Without headings the expected text does not depend on the default page size.
  s.heading = false;
  Table t({{"N", TYPE_INTEGER}});
  fill_numbers(t, 2500);
  Capture cap;
  display_result(t.r, "select", DisplayContext{&s});
  EXPECT_EQ(cap.take(), numbers_listing(1, 2500) + "\r\nTotal 2500 records.\r\n");
}

// ---- rows that arrive while they are listed -------------------------------------------------

// A producer of INTEGER rows 1..total, one stored per `next`, as the client library reads them
// off the wire; before row `at` (1-based) it reports its event instead: a notice, or (with a
// level) a message that the result carries as well.
struct Trickle {
  int32_t total = 0;
  int32_t at = 0;
  int32_t level = MSG_NONE;
  const char* text = "";
  bool reported = false;
  int32_t calls = 0;
};

RowEvent trickle_next(void* producer, ResultSet* r) {
  auto& t = *static_cast<Trickle*>(producer);
  ++t.calls;
  const int32_t n = result_row_count(r) + 1;
  if (n == t.at && !t.reported) {
    t.reported = true;
    if (t.level != MSG_NONE) {
      result_set_message(r, t.level, t.text, std::strlen(t.text));
      if (t.level != MSG_WARNING) result_set_ok(r, 0);
    }
    return RowEvent{t.level == MSG_NONE ? RowEventKind::NOTICE : RowEventKind::MESSAGE, t.level, false,
                    t.text};
  }
  if (n > t.total) {
    result_set_complete(r);
    return RowEvent{};
  }
  auto* row = static_cast<FieldValue*>(row_alloc(r, sizeof(FieldValue)));
  row[0].length = 4;
  row[0].data = row_alloc_bytes(r, 5);
  std::memcpy(row[0].data, &n, 4);
  row[0].data[4] = '\0';
  result_append_row(r, row);
  return RowEvent{RowEventKind::ROW, MSG_NONE, false, {}};
}

RowEvent trickle_finish(void* producer, ResultSet* r) {
  for (RowEvent e;;)
    if ((e = trickle_next(producer, r)).kind == RowEventKind::END) return e;
}

constexpr RowSourceOps TRICKLE = {trickle_next, trickle_finish};

// The rows come through the source one by one while the listing writes them; a notice is written
// by the caller's handler at its place among them; an error or fatal message among the rows ends
// the listing without the total (before the first row: without anything at all, leaving the rest
// unread for the caller).
TEST(DisplayResult, RowsArrivingThroughTheSource) {
  const std::string head = "\r\nN | " + RULE;
  const std::string total = "\r\nTotal 5 records.\r\n";
  struct Case {
    const char* name;
    int32_t at, level;
    std::string printed;
  };
  const Case cases[] = {
      {"a notice among the rows", 4, MSG_NONE,
       head + numbers_listing(1, 3) + "[note]" + numbers_listing(4, 5) + total},
      {"a notice before the first row comes before the heading", 1, MSG_NONE,
       "[note]" + head + numbers_listing(1, 5) + total},
      {"a warning among the rows keeps the listing", 3, MSG_WARNING, head + numbers_listing(1, 5) + total},
      {"an error among the rows ends it without the total", 3, MSG_ERROR, head + numbers_listing(1, 5)},
      {"an error before the first row shows nothing", 1, MSG_ERROR, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Trickle t{5, k.at, k.level, "note"};
    ResultSet* r = result_new();
    result_set_kind(r, RESULT_ROWS);
    ColumnInfo* col = result_set_columns(r, 1);
    col->name = arena_copy_text(r, "N", 1);
    col->type = TYPE_INTEGER;
    result_set_streamed(r);
    ConsoleSettings s = prompt_settings();
    DisplayContext ctx{&s};
    ctx.rows = RowSource{&TRICKLE, &t};
    ctx.on_event = [](const RowEvent& e) {
      if (e.kind == RowEventKind::NOTICE)
        platform::out_printf("[%.*s]", static_cast<int>(e.text.size()), e.text.data());
    };
    Capture cap;
    EXPECT_TRUE(display_result(r, "select", ctx));
    EXPECT_EQ(cap.take(), k.printed);
    const bool stops_at_once = k.at == 1 && k.level == MSG_ERROR;
    EXPECT_EQ(result_complete(r), !stops_at_once);
    EXPECT_EQ(t.calls, stops_at_once ? 2 : 7) << "one call per row and event, and one for the end";
    source_finish(ctx.rows, r);  // what the display left unread, as the console ends it
    result_free(r);
  }
}

// ---- the key wait and Ctrl+C on a real terminal --------------------------------------------

constexpr int WAIT_MS = 10'000;

// Lists N = 1..rows in the child with PAGESIZE 3 and B_PAUSE on.
int list_paged(int rows, const std::string& spool_path = "") {
  ConsoleSettings s = prompt_settings();
  // With 7 rows the listing waits after rows 3 and 6, and the short last page ends without a wait.
  s.pagesize = 3;
  s.b_pause = true;
  if (!spool_path.empty()) {
    s.spool_on = true;
    s.spool_path = spool_path;
  }
  Table t({{"N", TYPE_INTEGER}});
  fill_numbers(t, rows);
  display_result(t.r, "select", DisplayContext{&s});
  platform::out_flush();
  return 0;
}

const std::string HEAD = "\r\nN | " + RULE;

TEST(DisplayPager, QAtThePauseStopsWithoutTheLineEndAndTheTotalStillFollows) {
  TempDir dir;
  auto spool = dir.path / "spool.txt";
  PtyChild child([&] { return list_paged(7, spool.string()); });
  ASSERT_TRUE(child.started());
  // The line end is left out of this text because the display holds it back during the pause and
  // writes it only when the key lets the listing go on.
  ASSERT_TRUE(child.read_until("3 |", WAIT_MS)) << child.seen;
  // A key sent before the child is in its key read would be echoed by the terminal and spoil the
  // comparison of the output.
  ASSERT_TRUE(child.wait_key_mode(WAIT_MS));
  child.send("q");
  EXPECT_EQ(child.finish(WAIT_MS), 0);
  // The total is the 7 rows of the result, although only three were shown.
  EXPECT_EQ(child.seen, HEAD + "1 |\r\n2 |\r\n3 |" + "\r\nTotal 7 records.\r\n");
  // The spool file stops at the same place, also without the line end, and gets no total.
  EXPECT_EQ(slurp(spool), HEAD + "1 |\r\n2 |\r\n3 |");
}

TEST(DisplayPager, AnyOtherKeyGoesOnAndEscapeStops) {
  // The arrow key begins with the same byte as Escape but arrives as one extended key, so it goes
  // on, while Escape alone stops. Q works in either case: the test above sends the small letter.
  struct {
    const char* first;   // key at the pause after row 3
    const char* second;  // key at the pause after row 6
    std::string expected;
  } cases[] = {
      {" ", "x", HEAD + numbers_listing(1, 3) + HEAD + numbers_listing(4, 6) + HEAD + numbers_listing(7, 7)},
      {"\x1b[A", "\x1b", HEAD + numbers_listing(1, 3) + HEAD + "4 |\r\n5 |\r\n6 |"},  // arrow, Escape
      {"\r", "Q", HEAD + numbers_listing(1, 3) + HEAD + "4 |\r\n5 |\r\n6 |"},
  };
  for (auto& c : cases) {
    PtyChild child([] { return list_paged(7); });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.read_until("3 |", WAIT_MS)) << child.seen;
    ASSERT_TRUE(child.wait_key_mode(WAIT_MS));
    child.send(c.first);
    ASSERT_TRUE(child.read_until("6 |", WAIT_MS)) << child.seen;
    ASSERT_TRUE(child.wait_key_mode(WAIT_MS));
    child.send(c.second);
    EXPECT_EQ(child.finish(WAIT_MS), 0);
    EXPECT_EQ(child.seen, c.expected + "\r\nTotal 7 records.\r\n");
  }
}

TEST(DisplayPager, CtrlCStopsALongListingAfterARowLineEnd) {
  constexpr int ROWS = 200'000;  // far more than the terminal buffers while the test is not reading
  PtyChild child([] {
    // Pauses and headings are both off, so only the interrupt can stop this listing, and what is
    // printed consists of rows alone.
    ConsoleSettings s = prompt_settings();
    s.heading = false;
    Table t({{"N", TYPE_INTEGER}});
    fill_numbers(t, ROWS);
    display_result(t.r, "select", DisplayContext{&s});
    platform::out_flush();
    // The handler is gone after the listing: the default action ends the process now.
    raise(SIGINT);
    return 0;
  });
  ASSERT_TRUE(child.started());
  // Row 100 proves that the listing is under way, so the interrupt arrives in the middle of it and
  // not before it starts.
  ASSERT_TRUE(child.read_until("100 |\r\n", WAIT_MS));
  child.send("\x03");  // the terminal's interrupt character: SIGINT to the child
  // An unhandled Ctrl+C would end the child with this same status. The total at the end of the
  // output, checked below, shows that the listing was cancelled in an orderly way and that the
  // later raise ended the process.
  EXPECT_EQ(child.finish(WAIT_MS), 128 + SIGINT);
  const std::string total = "\r\nTotal " + std::to_string(ROWS) + " records.\r\n";
  const std::string seen = child.written();
  ASSERT_GE(seen.size(), total.size());
  ASSERT_EQ(seen.substr(seen.size() - total.size()), total);
  std::string listed = seen.substr(0, seen.size() - total.size());
  size_t rows = 0;
  // Counts the row ends, stepping over the three characters of each one found.
  for (size_t at = 0; (at = listed.find("|\r\n", at)) != std::string::npos; at += 3) ++rows;
  EXPECT_GT(rows, 100u);
  EXPECT_LT(rows, static_cast<size_t>(ROWS));
  // Rebuilding the text from the row count shows that no row is missing and that the last one is
  // complete with its line end.
  EXPECT_EQ(listed, numbers_listing(1, static_cast<int>(rows)));
}

TEST(DisplayPager, WithoutATerminalThePauseTakesOneByteOfStandardInput) {
  // Each pause takes exactly one byte, with no Enter between them: x goes on after row 3 and q
  // stops after row 6, so rows 7 to 9 are never listed.
  PipedRun run = run_with_piped_input(
      "xq", [] { return list_paged(9); }, WAIT_MS);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output,
            HEAD + numbers_listing(1, 3) + HEAD + "4 |\r\n5 |\r\n6 |" + "\r\nTotal 9 records.\r\n");
}

}  // namespace
}  // namespace vorn::present
