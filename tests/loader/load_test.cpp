// Whole loads into vornd, on every transport (plain, own channel, TLS, NTLS), checked row by row
// against the data file: the framing examples, CR LF files, a last row without its terminator, an
// empty file, text row terminators, a file of over 100 MB (many windows, rows cut by the window
// edges), bad rows logged as "W", a refused statement, an error the server reports during the
// stream, a row longer than the read window, and a connection cut while the batches go out. After
// every load that ends in order the connection still serves statements.
//
// For TLS and NTLS vornd runs with --tls-dir on the test PKI, and the test process (the console
// side) works in that same folder, whose ssl/ and gmssl/ hold the console's files as well.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>

#include "../secure/fixture.h"
#include "../support/relay.h"
#include "../support/vornd_client.h"
#include "../support/vornd_fixture.h"
#include "client/execute.h"
#include "load_fixture.h"
#include "loader/messages.h"
#include "result/result.h"

using namespace vorn;
using loadtest::LoadCall;
using loadtest::LoadOutcome;
using loadtest::run_load;
using loadtest::TempDir;
using loadtest::totals;
using testsupport::Conn;
using testsupport::scalar;
using testsupport::Vornd;
using testsupport::VorndConfig;

namespace {

struct Transport {
  const char* name;
  const char* mode;  // null: plain
  bool tls_dir;      // vornd needs its certificates, the console its ssl/ or gmssl/ folder
};

// How ctest lists a case.
[[maybe_unused]] void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

const Transport TRANSPORTS[] = {
    {"plain", nullptr, false}, {"ownchannel", "ssl", false}, {"tls", "tls", true}, {"ntls", "gmssl", true}};

const char* SCHEMA =
    "create table t2(a varchar(20), b varchar(20));"
    "create table t3(a varchar(20), b varchar(20), c varchar(20));"
    "create table u(id integer not null, d date);"
    "create table big(id integer not null, name varchar(40), payload text);"
    "create table tiny(a integer);";

using Rows = std::vector<std::vector<std::optional<std::string>>>;
const std::nullopt_t NUL = std::nullopt;

class Load : public testing::TestWithParam<Transport> {
 protected:
  static VorndConfig config() {
    VorndConfig cfg;
    cfg.databases = {{"test", SCHEMA}};
    cfg.args = {"--quiet"};
    if (GetParam().tls_dir) cfg.args.insert(cfg.args.end(), {"--tls-dir", secure_test::pki_dir()});
    return cfg;
  }

  // port 0: vornd's own.
  Conn connect(int32_t lock_timeout = 0, bool auto_commit = true, uint16_t port = 0) {
    const Transport& t = GetParam();
    return Conn(client::connect_server({.mode = t.mode,
                                        .host = srv.host().c_str(),
                                        .port = port ? port : srv.port(),
                                        .database = "test",
                                        .user = srv.user().c_str(),
                                        .password = srv.password().c_str(),
                                        .char_set = "GBK",
                                        .lock_timeout = lock_timeout,
                                        .auto_commit = auto_commit,
                                        .secure = t.mode != nullptr}));
  }

  void SetUp() override {
    ASSERT_TRUE(srv.running()) << srv.error();
    if (GetParam().tls_dir) std::filesystem::current_path(secure_test::pki_dir());
    c = connect();
    ASSERT_TRUE(c);
  }

  void TearDown() override { std::filesystem::current_path(start_dir); }

  // The table's rows in insertion order; NULL as none.
  Rows rows(const std::string& sql) {
    Rows out;
    testsupport::Result r = testsupport::ok(c.get(), sql);
    if (!r) return out;
    while (result::ResultRow* row = result::result_next(r.get())) {
      std::vector<std::optional<std::string>> v;
      for (int32_t i = 0; i < result::result_column_count(r.get()); ++i) {
        if (result::value_length(row, i) < 1)
          v.emplace_back(std::nullopt);
        else
          v.emplace_back(
              std::string(result::value_data(row, i), static_cast<size_t>(result::value_length(row, i))));
      }
      out.push_back(std::move(v));
    }
    return out;
  }

  LoadOutcome load(LoadCall call) { return run_load(c.get(), dir, std::move(call)); }

  const std::filesystem::path start_dir = std::filesystem::current_path();
  Vornd srv{config()};
  Conn c;
  TempDir dir;
};

TEST_P(Load, FilesOfEveryShape) {
  struct Case {
    const char* what;
    std::string table, data, rt;
    Rows want;
  } cases[] = {
      {"row terminator LF", "t3", "a|b|c\n", "X'0a'", {{"a", "b", "c"}}},
      {"row terminator | LF", "t2", "a|b|\nc|d|\n", "X'7c0a'", {{"a", "b"}, {"c", "d"}}},
      {"CR LF", "t3", "1|x|y\r\n2|p|q\r\n", "X'0d0A'", {{"1", "x", "y"}, {"2", "p", "q"}}},
      {"no final terminator", "t3", "1|x|y\n2|p|q", "x'0a'", {{"1", "x", "y"}, {"2", "p", "q"}}},
      {"empty fields", "t3", "1||\n||z\n", "X'0a'", {{"1", NUL, NUL}, {NUL, NUL, "z"}}},
      {"text terminator", "t3", "1|x|y;;2|p|q;;", ";;", {{"1", "x", "y"}, {"2", "p", "q"}}},
      {"empty file", "t3", "", "X'0a'", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(scalar(c.get(), "delete from " + k.table), -999);
    LoadOutcome o = load({.table = k.table, .datafile = dir.write("d.txt", k.data), .rt = k.rt});
    EXPECT_TRUE(o.ok) << o.out;
    EXPECT_EQ(o.errlog, "");
    EXPECT_TRUE(loadtest::ends_with(o.out, totals(k.want.size(), 0))) << o.out;
    EXPECT_EQ(rows("select * from " + k.table + " order by rowid"), k.want);
  }
}

TEST_P(Load, ModesAppendAndReplace) {
  std::string f = dir.write("d.txt", "1|x\n2|y\n");
  ASSERT_TRUE(load({.table = "t2", .datafile = f}).ok);
  LoadOutcome o = load({.table = "t2", .datafile = f, .mode = loader::MODE_APPEND});
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.out.rfind("append_mode:1\r\n", 0), 0u) << o.out;
  EXPECT_EQ(scalar(c.get(), "select count(*) from t2"), 4);
  ASSERT_TRUE(
      load({.table = "t2", .datafile = dir.write("e.txt", "3|z\n"), .mode = loader::MODE_REPLACE}).ok);
  EXPECT_EQ(rows("select * from t2"), (Rows{{"3", "z"}}));
}

TEST_P(Load, BadRowsAreLoggedAndCounted) {
  std::string data =
      "1|2024-01-01\n"
      "x|2024-01-01\n"  // not an integer
      "\n"              // an empty row: one field for two columns
      "3|2024-13-01\n"  // no such month
      "|2024-01-02\n"   // id NULL: NOT NULL
      "5|\n";
  LoadOutcome o = load({.table = "u", .datafile = dir.write("d.txt", data)});
  EXPECT_TRUE(o.ok) << o.out;
  EXPECT_TRUE(loadtest::ends_with(o.out, totals(6, 4))) << o.out;
  EXPECT_EQ(rows("select id || '', d || '' from u order by rowid"), (Rows{{"1", "2024-01-01"}, {"5", NUL}}));
  // Entries one after the other, with no line end of their own.
  size_t at = 0;
  for (int row : {2, 3, 4, 5}) {
    std::string head = "W\trow " + std::to_string(row) + ": ";
    size_t found = o.errlog.find(head, at);
    ASSERT_NE(found, std::string::npos) << o.errlog;
    EXPECT_TRUE(row != 2 || found == 0) << o.errlog;
    at = found + head.size();
  }
  EXPECT_EQ(o.errlog.find("W\t", at), std::string::npos) << o.errlog;
}

TEST_P(Load, RefusedStatementSendsNothing) {
  LoadOutcome o = load({.table = "nosuch", .datafile = dir.write("d.txt", "1|2\n")});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.out, "append_mode:0\r\n" + o.errlog + "\r\n\r\n");
  EXPECT_NE(o.errlog.find("does not exist"), std::string::npos) << o.errlog;
  // A statement too long for its buffer is not sent, and the logs of the last load stay.
  std::string errlog = dir.write("kept.log", "from before");
  std::string name(loader::STATEMENT_MAX, 't');
  o = load({.table = name, .datafile = dir.write("d.txt", "1|2\n"), .errlog = errlog});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.out,
            "Load statement too long: at most 1023 bytes (table name and field separator included)\r\n\r\n");
  EXPECT_EQ(o.errlog, "from before");
  EXPECT_EQ(scalar(c.get(), "select count(*) from t2"), 0);
}

TEST_P(Load, ServerErrorDuringTheStreamFailsTheLoad) {
  // Another session holds the write lock, so the server cannot store the first batch: it stops
  // the load with "E" once its lock wait (300 ms) runs out.
  Conn holder = connect(0, false);
  ASSERT_TRUE(holder);
  testsupport::ok(holder.get(), "insert into t3 values('h', 'h', 'h')");
  c = connect(300);
  ASSERT_TRUE(c);
  LoadOutcome o = load({.table = "t3", .datafile = dir.write("d.txt", "1|x|y\n2|p|q\n")});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.errlog.rfind("E\t", 0), 0u) << o.errlog;
  EXPECT_NE(o.errlog.find("locked"), std::string::npos) << o.errlog;
  EXPECT_NE(o.out.find("\xB5\xBC\xC8\xEB\xB4\xED\xCE\xF3:" + o.errlog.substr(2) + "\r\n"), std::string::npos)
      << o.out;
  testsupport::ok(holder.get(), "rollback");
  EXPECT_EQ(scalar(c.get(), "select count(*) from t3"), 0);
}

TEST_P(Load, RowLongerThanTheWindowStopsTheLoad) {
  std::string data = "1|x|y\n" + std::string(loader::MAX_ROW + 1, 'x') + "\n3|p|q\n";
  LoadOutcome o = load({.table = "t3", .datafile = dir.write("d.txt", data)});
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.out.find("\r\nRow 2 is longer than 8388608 bytes: the load stopped there\r\n\r\n"),
            std::string::npos)
      << o.out;
  EXPECT_TRUE(loadtest::ends_with(o.out, totals(1, 0))) << o.out;
  EXPECT_EQ(rows("select * from t3"), (Rows{{"1", "x", "y"}}));
}

// Over 100 MB in rows of irregular length, so that rows are cut at every window's edge and
// carried into the next read.
TEST_P(Load, LargeFileRowByRow) {
  std::mt19937 rng(14);
  std::string data;
  std::vector<std::pair<std::string, std::string>> want;
  data.reserve(105u << 20);
  for (int id = 1; data.size() < (100u << 20) + 12345; ++id) {
    std::string name = "name-" + std::to_string(id * 7);
    std::string payload(200 + rng() % 1800, static_cast<char>('a' + id % 26));
    data += std::to_string(id) + "|" + name + "|" + payload + "\r\n";
    want.emplace_back(std::move(name), std::move(payload));
  }
  LoadOutcome o = load({.table = "big", .datafile = dir.write("big.txt", data), .rt = "X'0D0A'"});
  data.clear();
  data.shrink_to_fit();
  EXPECT_TRUE(o.ok) << o.out;
  EXPECT_EQ(o.errlog, "");
  EXPECT_TRUE(loadtest::ends_with(o.out, totals(want.size(), 0))) << o.out;
  size_t progress_lines = 0;
  for (size_t p = o.out.find("\rload total"); p != std::string::npos; p = o.out.find("\rload total", p + 1))
    ++progress_lines;
  EXPECT_GE(progress_lines, 13u);  // one per window of 8 MiB, then the totals
  ASSERT_EQ(scalar(c.get(), "select count(*) from big"), static_cast<int64_t>(want.size()));
  const size_t step = 5000;
  for (size_t from = 0; from < want.size(); from += step) {
    Rows got = rows("select id || '', name, payload from big where id > " + std::to_string(from) +
                    " and id <= " + std::to_string(from + step) + " order by id");
    size_t n = std::min(step, want.size() - from);
    ASSERT_EQ(got.size(), n) << "from id " << from + 1;
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(got[i][0], std::to_string(from + i + 1));
      ASSERT_EQ(got[i][1], want[from + i].first) << "id " << from + i + 1;
      ASSERT_EQ(got[i][2], want[from + i].second) << "id " << from + i + 1;
    }
  }
}

// The connection goes away while a batch is being sent and the reader waits for replies: both
// threads fail inside the transport (for TLS and NTLS, inside the one session), and load_table
// returns only once the reader has ended and the socket is closed. The connection is freed right
// after, so a reader still inside it, or a session freed under it, shows under the sanitizers.
TEST_P(Load, ConnectionCutDuringTheBatches) {
  std::string data;
  for (int i = 0; data.size() < 24u << 20; ++i) data += std::to_string(i) + "|row\n";
  const size_t cut = 4u << 20;
  // The relay cuts the connection once `cut` bytes went towards the server: a connection lost in
  // the middle of a load, whatever runs inside it.
  testsupport::Relay relay(srv.port(), cut);
  ASSERT_NE(relay.port, 0);
  Conn through = connect(0, true, relay.port);
  ASSERT_TRUE(through);
  LoadOutcome o = run_load(through.get(), dir, {.table = "t2", .datafile = dir.write("d.txt", data)});
  EXPECT_FALSE(o.ok);
  EXPECT_TRUE(loadtest::ends_with(o.out, loader::msg::CONNECTION_LOST)) << o.out;
  EXPECT_FALSE(client::connection_open(through.get()));
  ASSERT_TRUE(relay.wait_ended(1));
  EXPECT_EQ(relay.links()[0].from_client.size(), cut) << "the connection was lost before the batches";
}

INSTANTIATE_TEST_SUITE_P(Transports, Load, testing::ValuesIn(TRANSPORTS),
                         [](const testing::TestParamInfo<Transport>& i) {
                           return std::string(i.param.name);
                         });

// Rows of one digit take three times their bytes once framed: one window of them does not fit one
// batch, and goes as several batches of whole rows.
TEST(LoadBatches, ShortRowsSplitIntoSeveralBatches) {
  VorndConfig cfg;
  cfg.databases = {{"test", SCHEMA}};
  cfg.args = {"--quiet"};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  Conn c = testsupport::login(srv);
  ASSERT_TRUE(c);
  TempDir dir;
  std::string data;
  const size_t n = (6u << 20) / 2;
  data.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) data += {static_cast<char>('0' + i % 10), '\n'};
  LoadOutcome o = run_load(c.get(), dir, {.table = "tiny", .datafile = dir.write("d.txt", data)});
  EXPECT_TRUE(o.ok) << o.out;
  // two batches from the one window, then the totals
  EXPECT_EQ(o.out, "append_mode:0\r\n" + totals(2796202, 0) + totals(n, 0) + totals(n, 0));
  EXPECT_EQ(scalar(c.get(), "select count(*) from tiny"), static_cast<int64_t>(n));
  EXPECT_EQ(scalar(c.get(), "select count(*) from tiny where a != (rowid - 1) % 10"), 0);
}

}  // namespace
