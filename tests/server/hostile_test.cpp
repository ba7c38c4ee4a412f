// vornd against hostile logged-in users: SQL that reaches into the engine or the file system,
// requests and values that would make the server hold memory, a client that stops reading, the
// secrets a login leaves behind, the modes of the database files, the debug pipe's and session
// authorization's rights, and the fault markers' reach. Each test runs the built vornd.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../support/vornd_client.h"
#include "../support/vornd_fixture.h"
#include "proc_probe.h"
#include "raw_session.h"
#include "users_file.h"

using vorn::testprobe::count_fds;
using vorn::testprobe::count_threads;
using vorn::testprobe::eventually;
using vorn::testprobe::occurrences_in_memory;
using vorn::testprobe::status_value;
using vorn::testraw::alive;
using vorn::testraw::be16;
using vorn::testraw::be32;
using vorn::testraw::first_message;
using vorn::testraw::log_in;
using vorn::testraw::Message;
using vorn::testraw::RawClient;
using vorn::testraw::UsersFile;
using vorn::testsupport::Vornd;
using vorn::testsupport::VorndConfig;

namespace {

constexpr int64_t MIB = 1 << 20;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps freed memory resident on purpose (its quarantine): whether
// memory is given back is not checked there.
constexpr bool CHECK_GIVEN_BACK = false;
#else
constexpr bool CHECK_GIVEN_BACK = true;
#endif

// Runs sql, whose one row's first value is expected to have n bytes.
void expect_one_value_of(RawClient& c, const std::string& sql, size_t n) {
  bool ok = false;
  auto r = c.run(sql, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(r[0].tag, 'A');
  EXPECT_EQ(r[0].rows.at(0).at(0).size(), n);
}

// Memory figures of /proc/PID/status, in bytes.
int64_t rss(const Vornd& srv) { return status_value(srv.pid(), "VmRSS") * 1024; }
int64_t hwm(const Vornd& srv) { return status_value(srv.pid(), "VmHWM") * 1024; }

// ---- the SQL surface ----

TEST(SqlSurface, WhatNoSessionMayDoIsRefusedAndTheServerLives) {
  VorndConfig cfg;
  cfg.databases = {{"test", "create table t(a integer);"}};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  RawClient c, bystander;
  ASSERT_TRUE(log_in(c, srv));
  ASSERT_TRUE(log_in(bystander, srv));
  std::string outside = std::filesystem::path(srv.data_dir()).parent_path().string() + "/outside.db";
  struct Case {
    std::string sql;
    const char* says;
  } cases[] = {
      {"select hex(fts3_tokenizer('simple'))", "function fts3_tokenizer() is not allowed"},
      {"select fts3_tokenizer('evil', X'4141414141414141')", "function fts3_tokenizer() is not allowed"},
      {"create virtual table f using fts3(x, tokenize=evil)", "unknown tokenizer"},
      {"select load_extension('libm.so.6')", "function load_extension() is not allowed"},
      {"attach '" + outside + "' as o", "ATTACH and VACUUM INTO are not allowed"},
      {"vacuum into '" + outside + "'", "ATTACH and VACUUM INTO are not allowed"},
      {"VACUUM main INTO '" + outside + "'", "ATTACH and VACUUM INTO are not allowed"},
      {"pragma writable_schema = 1", "pragma writable_schema is not allowed"},
      {"PRAGMA Trusted_Schema=ON", "pragma trusted_schema is not allowed"},
      {"pragma hard_heap_limit = 1000", "pragma hard_heap_limit is not allowed"},
      {"pragma soft_heap_limit = 1", "pragma soft_heap_limit is not allowed"},
      {"pragma temp_store_directory = '/tmp'", "pragma temp_store_directory is not allowed"},
      {"select zeroblob(999999999)", "string or blob too big"},
      {"select length(randomblob(999999999))", "string or blob too big"},
      {"update sqlite_schema set sql = 'create table t(b)' where name = 't'", "may not be modified"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sql);
    Message m = first_message(c, k.sql);
    EXPECT_EQ(m.tag, 'E');
    EXPECT_NE(m.text.find(k.says), std::string::npos) << m.text;
    ASSERT_TRUE(alive(srv));
  }
  EXPECT_FALSE(std::filesystem::exists(outside));
  // What the configuration leaves usable still works: the allowed pragmas, full-text search.
  bool ok = false;
  auto r = c.run("pragma table_info(t)", &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(r[0].tag, 'A');
  EXPECT_EQ(r[0].rows.at(0).at(1), "a");
  ASSERT_EQ(first_message(c, "create virtual table docs using fts4(body)").tag, 'K');
  ASSERT_EQ(first_message(c, "insert into docs values('hello there')").tag, 'I');
  r = c.run("select count(*) from docs where body match 'hello'", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(r[0].rows.at(0).at(0), std::string(7, '\0') + "\x01");
  EXPECT_EQ(first_message(bystander, "select 1 from dual").tag, 'A');  // the other session lived
}

// Pragmas come from an allow-list. A session could lock every other login out
// (locking_mode=EXCLUSIVE and one write), or switch the shared file away from WAL and make it
// corruptible for all (journal_mode=DELETE or MEMORY, synchronous=OFF, kill -9 during an update).
TEST(SqlSurface, NoSessionCanLockTheOthersOutOrWeakenTheFile) {
  Vornd srv(vorn::testsupport::quiet_config("create table t(a integer primary key, b text);"));
  ASSERT_TRUE(srv.running()) << srv.error();
  RawClient c;
  ASSERT_TRUE(log_in(c, srv));
  struct Refused {
    const char* sql;
    const char* name;
  } refused[] = {
      {"PRAGMA locking_mode=EXCLUSIVE", "locking_mode"},
      {"pragma journal_mode=DELETE", "journal_mode"},
      {"pragma main.journal_mode = memory", "journal_mode"},
      {"pragma journal_mode", "journal_mode"},
      {"pragma synchronous=OFF", "synchronous"},
      {"pragma cache_spill=0", "cache_spill"},
      {"pragma mmap_size=1000000", "mmap_size"},
      {"pragma wal_checkpoint(truncate)", "wal_checkpoint"},
      {"pragma Writable_Schema=on", "writable_schema"},
      {"pragma schema_version=7", "schema_version"},
      {"pragma user_version=7", "user_version"},
      {"pragma busy_timeout=0", "busy_timeout"},
      {"pragma optimize", "optimize"},
      {"pragma no_such_pragma", "no_such_pragma"},
      {"select * from pragma_journal_mode", "journal_mode"},
  };
  for (const auto& r : refused) {
    Message m = first_message(c, r.sql);
    EXPECT_EQ(m.tag, 'E') << r.sql;
    EXPECT_EQ(m.text, std::string("pragma ") + r.name + " is not allowed") << r.sql;
  }
  // The read-outs a client needs and the behaviours of one connection still work.
  struct Allowed {
    const char* sql;
    char tag;
  } allowed[] = {
      {"pragma table_info(t)", 'A'},        {"select name from pragma_table_info('t')", 'A'},
      {"pragma index_list(t)", 'A'},        {"pragma foreign_keys=on", 'K'},
      {"pragma foreign_keys", 'A'},         {"pragma case_sensitive_like=1", 'K'},
      {"pragma user_version", 'A'},         {"pragma schema_version", 'A'},
      {"pragma integrity_check", 'A'},      {"pragma quick_check", 'A'},
      {"pragma compile_options", 'A'},      {"pragma table_list", 'A'},
      {"pragma recursive_triggers=1", 'K'}, {"pragma defer_foreign_keys=1", 'K'},
  };
  for (const auto& a : allowed) EXPECT_EQ(first_message(c, a.sql).tag, a.tag) << a.sql;
  ASSERT_EQ(first_message(c, "insert into t values(1, 'one')").tag, 'I');
  // Another login gets in and writes, at once (the lock wait is 10 s).
  RawClient other;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(log_in(other, srv));
  EXPECT_EQ(first_message(other, "insert into t values(2, 'two')").tag, 'I');
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // The file is still in WAL mode: bytes 18 and 19 of its header are 2.
  std::ifstream f(srv.db_path("test"), std::ios::binary);
  char header[20] = {0};
  f.read(header, sizeof header);
  EXPECT_EQ(header[18], 2);
  EXPECT_EQ(header[19], 2);
}

// ---- memory ----

// A request header that announces a large parameter or statement and then stalls costs only what
// has arrived. Bound: 16 MiB for six stalled sessions, of which two sent 1 MiB of text each.
TEST(Memory, StalledRequestHeadersHoldOnlyWhatArrived) {
  VorndConfig cfg;
  cfg.args = {"--request-timeout", "3"};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  std::vector<RawClient> clients(6);
  ASSERT_TRUE(log_in(clients[0], srv));
  ASSERT_EQ(first_message(clients[0], "select 1 from dual").tag, 'A');
  for (size_t i = 1; i < clients.size(); ++i) ASSERT_TRUE(log_in(clients[i], srv));
  int64_t before = rss(srv);
  std::string param_header = "?" + be32(8) + "select ?" + std::string(1, '\0') + be32(1) + be16(0) + be16(1) +
                             be16(34) + be32(256 * MIB);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(clients[static_cast<size_t>(i)].send_all(param_header));
  for (size_t i = 4; i < 6; ++i)
    ASSERT_TRUE(clients[i].send_all("?" + be32(16 * MIB - 1) + std::string(static_cast<size_t>(MIB), 'x')));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int64_t during = rss(srv);
  EXPECT_LT(during - before, 16 * MIB) << "before " << before << ", during " << during;
  std::printf("stalled headers: resident %+lld KiB\n", static_cast<long long>((during - before) / 1024));
  for (auto& c : clients) EXPECT_TRUE(c.closed_within(6000));  // the request time-out ends them
  EXPECT_TRUE(alive(srv));
}

// Eight sessions each announce a 20 MB parameter: three send half of it and stall, which fits
// the budget of 64 MiB; the five after them send theirs whole and are refused, read to the end,
// and go on. Eight half-sent 250 MB parameters held 1.96 GB. Bound: resident memory grows by
// less than the budget meanwhile.
TEST(Memory, HalfSentParametersStayWithinTheBudget) {
  Vornd srv(vorn::testsupport::quiet_config("", {"--memory-budget", "64", "--request-timeout", "3"}));
  ASSERT_TRUE(srv.running()) << srv.error();
  std::vector<RawClient> clients(8);
  for (auto& c : clients) {
    ASSERT_TRUE(log_in(c, srv));
    ASSERT_EQ(first_message(c, "select 1 from dual").tag, 'A');
  }
  const int32_t PARAM = 20000000;
  const std::string sql = "select length(?)";
  const std::string request = "?" + be32(static_cast<int32_t>(sql.size())) + sql + std::string(1, '\0') +
                              be32(1) + be16(0) + be16(1) + be16(34) + be32(PARAM);
  const int64_t before = rss(srv);
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(clients[i].send_all(request + std::string(PARAM / 2, 'h')));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (size_t i = 3; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clients[i].send_all(request + std::string(PARAM, 'w')));
    std::vector<Message> r;
    ASSERT_TRUE(clients[i].read_response(r));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].tag, 'E');
    EXPECT_EQ(r[0].text, "request refused: the server's memory budget is used up");
    EXPECT_EQ(first_message(clients[i], "select 7 from dual").tag, 'A');  // the session goes on
  }
  const int64_t during = rss(srv);
  if (CHECK_GIVEN_BACK) {
    EXPECT_LT(during - before, 64 * MIB) << "before " << before << ", during " << during;
  }
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(clients[i].closed_within(6000));  // the request time-out
  // The stalled requests gave their part back: a whole parameter fits again.
  ASSERT_TRUE(clients[3].send_all(request + std::string(PARAM, 'x')));
  std::vector<Message> r;
  ASSERT_TRUE(clients[3].read_response(r));
  ASSERT_EQ(r[0].tag, 'A');
  EXPECT_EQ(r[0].rows.at(0).at(0), std::string("\0\0\0\0\x01\x31\x2d\0", 8));
  std::printf("half-sent parameters: resident %+lld KiB\n", static_cast<long long>((during - before) / 1024));
}

// Values longer than --max-param are refused before SQLite makes them, in any number of sessions
// at once. Bound: the peak resident memory grows by less than 32 MiB for three sessions asking
// for a 1 GB blob each.
TEST(Memory, HugeValuesAreRefusedBeforeTheyAreMade) {
  Vornd srv;
  ASSERT_TRUE(srv.running()) << srv.error();
  {
    RawClient warm;
    ASSERT_TRUE(log_in(warm, srv));
    ASSERT_EQ(first_message(warm, "select zeroblob(1000)").tag, 'A');
  }
  int64_t before = hwm(srv);
  std::vector<std::thread> ts;
  std::atomic<int> refused{0};
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&] {
      RawClient c;
      if (!log_in(c, srv)) return;
      for (const char* q : {"select zeroblob(999999999)", "select randomblob(999999999)",
                            "select length(replace(zeroblob(500000000), x'00', x'0102'))"}) {
        Message m = first_message(c, q);
        if (m.tag == 'E' && m.text.find("too big") != std::string::npos) ++refused;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(refused.load(), 9);
  int64_t after = hwm(srv);
  EXPECT_LT(after - before, 32 * MIB) << "peak before " << before << ", after " << after;
  std::printf("refused huge values: peak %+lld KiB\n", static_cast<long long>((after - before) / 1024));
}

// Under --max-param a value up to the limit is sent whole and the memory it took is given back;
// past --heap-limit a statement fails with "out of memory" and the session goes on. Bounds: the
// resident memory after a 16 MB value is within 8 MiB of what it was before; a statement that
// would make 80 MB of blobs under a 48 MiB heap limit raises the peak by less than 64 MiB.
TEST(Memory, ValueAndHeapLimitsHold) {
  VorndConfig cfg;
  cfg.args = {"--max-param", std::to_string(16 * MIB), "--heap-limit", "48"};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  RawClient c;
  ASSERT_TRUE(log_in(c, srv));
  ASSERT_EQ(first_message(c, "select 1 from dual").tag, 'A');
  int64_t before = rss(srv);
  ASSERT_NO_FATAL_FAILURE(expect_one_value_of(c, "select zeroblob(16000000)", 16000000u));
  int64_t kept = rss(srv) - before;
  if (CHECK_GIVEN_BACK) { EXPECT_LT(kept, 8 * MIB); }
  EXPECT_NE(first_message(c, "select zeroblob(17000000)").text.find("too big"), std::string::npos);

  int64_t peak = hwm(srv);
  Message m = first_message(c,
                            "select zeroblob(16000000), zeroblob(16000000), zeroblob(16000000), "
                            "zeroblob(16000000), zeroblob(16000000)");
  EXPECT_EQ(m.tag, 'E');
  EXPECT_NE(m.text.find("out of memory"), std::string::npos) << m.text;
  EXPECT_LT(hwm(srv) - peak, 64 * MIB);
  std::printf("after a 16 MB value: resident %+lld KiB; past the heap limit: peak %+lld KiB\n",
              static_cast<long long>(kept / 1024), static_cast<long long>((hwm(srv) - peak) / 1024));
  EXPECT_EQ(first_message(c, "select 1 from dual").tag, 'A');
}

// Every huge value's memory is given back, not only the first one's: the first block of its size
// that is freed would otherwise make the allocator serve the next ones from the session's arena,
// and they would stay resident. Also a huge value in a large row set, which crosses the stepping
// thread in a chunk of its own. Bound: after each, the resident memory is within 8 MiB of what it
// was before the first.
TEST(Memory, EveryHugeValueIsGivenBack) {
  VorndConfig cfg;
  cfg.args = {"--max-param", std::to_string(16 * MIB)};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  RawClient c;
  ASSERT_TRUE(log_in(c, srv));
  ASSERT_EQ(first_message(c, "select 1 from dual").tag, 'A');
  const std::string in_rows =
      "with recursive n(i) as (select 1 union all select i+1 from n where i < 30000) "
      "select i, zeroblob(case when i = 20000 then 16000000 else 1 end) from n";
  // The large row set once before the measure: its stepping thread's arena and chunks exist.
  ASSERT_EQ(first_message(c,
                          "with recursive n(i) as (select 1 union all select i+1 from n where i < 30000) "
                          "select i, zeroblob(1) from n")
                .rows.size(),
            30000u);
  int64_t before = rss(srv);
  for (int round = 0; round < 3; ++round) {
    ASSERT_NO_FATAL_FAILURE(expect_one_value_of(c, "select zeroblob(16000000)", 16000000u));
    int64_t kept = rss(srv) - before;
    if (CHECK_GIVEN_BACK) { EXPECT_LT(kept, 8 * MIB) << "after value " << round + 1; }

    bool ok = false;
    auto r = c.run(in_rows, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(r[0].tag, 'A');
    ASSERT_EQ(r[0].rows.size(), 30000u);
    EXPECT_EQ(r[0].rows[19999].at(1).size(), 16000000u);
    EXPECT_EQ(r[0].rows[20000].at(1).size(), 1u);
    kept = rss(srv) - before;
    if (CHECK_GIVEN_BACK) { EXPECT_LT(kept, 8 * MIB) << "after row set " << round + 1; }
  }
}

// ---- a client that stops reading ----

// A client that stops reading for less than --send-timeout gets the rest of its rows; one that
// reads nothing loses its session within the time-out, and its thread and descriptors go.
TEST(SendTimeout, AClientThatReadsNothingLosesItsSession) {
  VorndConfig cfg;
  cfg.args = {"--send-timeout", "3", "--request-timeout", "5", "--max-idle", "5"};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  {
    RawClient warm;
    ASSERT_TRUE(log_in(warm, srv));
    ASSERT_EQ(first_message(warm, "select 1 from dual").tag, 'A');
  }
  ASSERT_TRUE(eventually([&] { return count_threads(srv.pid()) == 1; }, 5000));
  int fds0 = count_fds(srv.pid());
  const std::string big =
      "with recursive n(i) as (select 1 union all select i+1 from n where i < 300000) "
      "select i, printf('%060d', i) from n";
  RawClient pauser, deaf;
  ASSERT_TRUE(log_in(pauser, srv));
  ASSERT_TRUE(log_in(deaf, srv));
  ASSERT_TRUE(pauser.send_statement(big));
  ASSERT_TRUE(deaf.send_statement(big));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // both sessions blocked sending
  // The listener, each session, and each session's stepping thread of its large row set.
  EXPECT_EQ(count_threads(srv.pid()), 5);
  std::vector<Message> r;
  ASSERT_TRUE(pauser.read_response(r, 10000));  // back from the pause: every row arrives
  ASSERT_EQ(r[0].tag, 'A');
  EXPECT_EQ(r[0].rows.size(), 300000u);
  EXPECT_EQ(r.back().tag, 'K');
  pauser.shutdown_write();
  EXPECT_TRUE(eventually([&] { return count_threads(srv.pid()) == 1; }, 6000))
      << "threads: " << count_threads(srv.pid());
  EXPECT_TRUE(eventually([&] { return count_fds(srv.pid()) <= fds0; }, 2000))
      << "descriptors " << count_fds(srv.pid()) << ", before " << fds0;
  EXPECT_NE(srv.log().find("ended: send failed"), std::string::npos) << srv.log();
}

// ---- secrets and files ----

TEST(Secrets, NoPasswordStaysInTheServersMemory) {
  VorndConfig cfg;
  cfg.password = "Pw-q7Zx3mK9-secret";
  const std::string wrong = "Wrong-8fQ2pLv-guess";
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  for (int i = 0; i < 20; ++i) {
    RawClient c;
    ASSERT_TRUE(log_in(c, srv));
    ASSERT_EQ(first_message(c, "select 1 from dual").tag, 'A');
  }
  for (int i = 0; i < 3; ++i) {
    RawClient c;
    ASSERT_TRUE(c.connect(srv.port()));
    EXPECT_NE(c.login("test", srv.user(), wrong), 'K');
  }
  for (bool right : {true, false}) {  // the own encrypted channel decrypts a login text too
    vorn::testsupport::Conn c(
        vorn::client::connect_server({.mode = "ssl",
                                      .host = srv.host().c_str(),
                                      .port = srv.port(),
                                      .database = "test",
                                      .user = srv.user().c_str(),
                                      .password = right ? cfg.password.c_str() : wrong.c_str(),
                                      .secure = true}));
    EXPECT_EQ(static_cast<bool>(c), right);
  }
  // A session that is still logged in holds no copy either.
  RawClient open;
  ASSERT_TRUE(log_in(open, srv));
  ASSERT_EQ(first_message(open, "select 1 from dual").tag, 'A');
  EXPECT_EQ(occurrences_in_memory(srv.pid(), cfg.password), 0);
  EXPECT_EQ(occurrences_in_memory(srv.pid(), wrong), 0);
}

TEST(Files, DatabasesAndTheirSideFilesArePrivate) {
  ::umask(022);  // the usual umask: a file made with the default mode would be readable by all
  VorndConfig cfg;
  cfg.databases = {{"test", "create table t(a integer);"}};
  cfg.args = {"--create-db", "fresh"};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  RawClient a, b;
  ASSERT_TRUE(log_in(a, srv));
  ASSERT_EQ(first_message(a, "insert into t values(1)").tag, 'I');
  ASSERT_TRUE(b.connect(srv.port()));
  ASSERT_EQ(b.login("fresh", srv.user(), srv.password()), 'K');
  ASSERT_EQ(first_message(b, "create table u(x integer)").tag, 'K');
  for (const char* f :
       {"test.db", "test.db-wal", "test.db-shm", "fresh.db", "fresh.db-wal", "fresh.db-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((srv.data_dir() + "/" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

// A client that reads nothing of a large result pins its snapshot, and the log grows with every
// commit of the others meanwhile; once that reader is gone the log is checkpointed and truncated.
// Bounds: the log past 8 MB while it is pinned, under 1 MB within 5 s of the reader leaving.
TEST(Files, TheLogIsTruncatedOnceNoReaderNeedsIt) {
  Vornd srv(
      vorn::testsupport::quiet_config("create table one(a integer); insert into one values(1);"
                                      "create table w(b blob);"));
  ASSERT_TRUE(srv.running()) << srv.error();
  const std::string wal = srv.db_path("test") + "-wal";
  auto wal_size = [&] {
    struct stat st {};
    return ::stat(wal.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  };
  RawClient reader, writer;
  ASSERT_TRUE(log_in(reader, srv));
  int small = 4096;
  ::setsockopt(reader.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(reader.send_statement(
      "select n.i, one.a, printf('%0100d', n.i) from one, (with recursive n(i) as (select 1 union all "
      "select i+1 from n where i < 10000000) select i from n) as n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its buffers are full, its snapshot held
  ASSERT_TRUE(log_in(writer, srv));
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(
        first_message(writer,
                      "insert into w with recursive n(i) as (select 1 union all select i+1 from n where i < "
                      "1000) select randomblob(1000) from n")
            .tag,
        'I');
  EXPECT_GT(wal_size(), 8 * MIB);
  reader.close();
  EXPECT_TRUE(eventually([&] { return wal_size() < MIB; }, 5000))
      << "the log holds " << wal_size() << " bytes";
  EXPECT_EQ(first_message(writer, "select count(*) from w").rows.at(0).at(0),
            std::string("\0\0\0\0\0\0\x4e\x20", 8));
}

// ---- the debug pipe and session authorization ----

// Reads what a debug-pipe connection receives until want has arrived or ms have passed.
std::string read_until(RawClient& c, const std::string& want, int ms = 5000) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{c.fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A subscriber whose client does not read holds at most 1 MiB of queued lines: the lines past
// that are dropped, and once it reads again it finds "vornd: N lines dropped" where they are
// missing. Twenty such subscribers held 1.68 GB. Bound: resident memory grows by less than
// 8 MiB while 5000 lines of 4000 bytes (20 MB) are published to one.
TEST(DebugPipe, ASubscriberThatDoesNotReadLosesLinesPastAMebibyte) {
  Vornd srv(vorn::testsupport::quiet_config());
  ASSERT_TRUE(srv.running()) << srv.error();
  RawClient sub, pub;
  ASSERT_TRUE(log_in(sub, srv));
  int small = 4096;
  ::setsockopt(sub.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(first_message(sub, "Set debug_pipe on;").tag, 'K');
  ASSERT_TRUE(log_in(pub, srv));
  ASSERT_EQ(first_message(pub, "select 1 from dual").tag, 'A');
  const int64_t before = rss(srv);
  const int LINES = 5000;
  const std::string filler(3950, 'x');
  for (int i = 0; i < LINES; ++i)
    ASSERT_EQ(
        first_message(pub, "select 'p" + std::to_string(i) + "' from dual where '" + filler + "' <> ''").tag,
        'A');
  const int64_t during = rss(srv);
  if (CHECK_GIVEN_BACK) {
    EXPECT_LT(during - before, 8 * MIB) << "before " << before << ", during " << during;
  }
  // The subscriber reads again (with a receive buffer that lets it read fast): what was queued,
  // then the note, then what comes after.
  int large = 4 << 20;
  ::setsockopt(sub.fd, SOL_SOCKET, SO_RCVBUF, &large, sizeof large);
  std::string seen = read_until(sub, "no more lines", 2000);
  ASSERT_EQ(first_message(pub, "select 'after-the-gap' from dual").tag, 'A');
  seen += read_until(sub, "after-the-gap", 10000);
  const size_t note = seen.find("vornd: ");
  ASSERT_NE(note, std::string::npos) << "no note of the dropped lines in " << seen.size() << " bytes";
  const size_t note_end = seen.find(" lines dropped\r\n", note);
  ASSERT_NE(note_end, std::string::npos) << seen.substr(note, 80);
  const int dropped = std::stoi(seen.substr(note + 7, note_end - note - 7));
  EXPECT_EQ(seen.find("vornd: ", note + 1), std::string::npos) << "one note";
  EXPECT_GT(seen.find("after-the-gap"), note_end);
  int received = 0;
  for (size_t at = seen.find("' from dual"); at != std::string::npos; at = seen.find("' from dual", at + 1))
    ++received;
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(received + dropped, LINES + 1) << received << " lines received, " << dropped << " dropped";
  std::printf("debug pipe: %d lines received, %d dropped, resident %+lld KiB\n", received, dropped,
              static_cast<long long>((during - before) / 1024));
}

TEST(DebugPipe, OffUnlessTheServerTurnsItOn) {
  VorndConfig cfg;
  cfg.console_rights = false;
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  RawClient d;
  ASSERT_TRUE(log_in(d, srv));
  Message m = first_message(d, "Set debug_pipe on;");
  EXPECT_EQ(m.tag, 'E');
  EXPECT_NE(m.text.find("--debug-pipe"), std::string::npos) << m.text;
}

// Each debug pipe receives the statements of the sessions of its own login user, whatever
// session user those set; a user named in --debug-pipe-all receives everyone's.
TEST(DebugPipe, EachUserSeesOnlyTheirOwnStatements) {
  UsersFile users({"alice", "bob", "carol"});
  ASSERT_FALSE(users.path.empty());
  VorndConfig cfg;
  cfg.console_rights = false;
  cfg.args = {"--users", users.path,         "--debug-pipe", "--debug-pipe-all",
              "carol",   "--allow-set-user", "alice"};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  RawClient pa, pb, pc, a, b;
  for (auto [c, who] : {std::pair{&pa, "alice"}, {&pb, "bob"}, {&pc, "carol"}}) {
    ASSERT_TRUE(log_in(*c, srv, who, std::string(who) + "-pw")) << who;
    ASSERT_EQ(first_message(*c, "Set debug_pipe on;").tag, 'K') << who;
  }
  ASSERT_TRUE(log_in(a, srv, "alice", "alice-pw"));
  ASSERT_TRUE(log_in(b, srv, "bob", "bob-pw"));
  ASSERT_EQ(first_message(b, "select 'bob-1' from dual").tag, 'A');
  ASSERT_EQ(first_message(a, "select 'alice-1' from dual").tag, 'A');
  ASSERT_EQ(first_message(a, "set session authorization 'bob'").tag, 'K');
  ASSERT_EQ(first_message(a, "select 'alice-as-bob' from dual").tag, 'A');
  ASSERT_EQ(first_message(b, "select 'bob-2' from dual").tag, 'A');

  std::string seen_a = read_until(pa, "alice-as-bob");
  std::string seen_b = read_until(pb, "bob-2");
  std::string seen_c = read_until(pc, "bob-2");
  EXPECT_NE(seen_a.find("alice-1"), std::string::npos) << seen_a;
  EXPECT_NE(seen_a.find("alice-as-bob"), std::string::npos) << seen_a;
  EXPECT_EQ(seen_a.find("bob-1"), std::string::npos) << seen_a;
  EXPECT_NE(seen_b.find("bob-1"), std::string::npos) << seen_b;
  EXPECT_EQ(seen_b.find("alice"), std::string::npos) << seen_b;
  for (const char* mark : {"bob-1", "alice-1", "alice-as-bob", "bob-2"})
    EXPECT_NE(seen_c.find(mark), std::string::npos) << mark << " not in " << seen_c;
}

TEST(SessionAuthorization, OnlyForUsersAllowedToSetIt) {
  UsersFile users({"alice", "bob"});
  ASSERT_FALSE(users.path.empty());
  VorndConfig cfg;
  cfg.console_rights = false;
  cfg.args = {"--users", users.path, "--allow-set-user", "alice"};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  RawClient a, b, t;
  ASSERT_TRUE(log_in(a, srv, "alice", "alice-pw"));
  ASSERT_TRUE(log_in(b, srv, "bob", "bob-pw"));
  ASSERT_TRUE(log_in(t, srv));
  EXPECT_EQ(first_message(a, "set session authorization 'bob'").tag, 'K');
  EXPECT_EQ(first_message(a, "set session authorization 'alice'").tag,
            'K');  // the right stays with the login
  struct Case {
    RawClient* who;
    const char* sql;
    const char* says;
  } cases[] = {
      {&b, "set session authorization 'alice'",
       "permission denied: user 'bob' may not set session authorization"},
      {&b, "set session authorization 'nobody'", "permission denied"},  // no hint about who exists
      {&t, "Set session authorization 'bob';", "permission denied: user 'tester'"},
      {&a, "set session authorization 'nobody'", "unknown user 'nobody'"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sql);
    Message m = first_message(*k.who, k.sql);
    EXPECT_EQ(m.tag, 'E');
    EXPECT_NE(m.text.find(k.says), std::string::npos) << m.text;
  }
}

// ---- fault markers ----

// --fault-cut arms itself on a response with rows from SQLite only: vornd's own answers, such as
// the console's "show max_idle_time", pass whole, as --help says.
TEST(FaultCut, VorndsOwnAnswersAreNeverCut) {
  VorndConfig cfg;
  cfg.args = {"--fault-cut", "10"};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  RawClient c;
  ASSERT_TRUE(log_in(c, srv));
  bool ok = false;
  auto r = c.run("show max_idle_time", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(r[0].rows.size(), 1u);
  ASSERT_TRUE(c.send_statement("select 1 from dual"));
  std::vector<Message> cut;
  EXPECT_FALSE(c.read_response(cut, 5000));
  EXPECT_TRUE(c.closed_within(5000));
}

}  // namespace
