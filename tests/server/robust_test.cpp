// vornd against hostile or broken peers: garbage and truncated logins, truncated and malformed
// requests, many clients at once; the server must answer or close within a bound, never crash,
// and release every session's resources.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "proc_probe.h"
#include "raw_session.h"

using vorn::testprobe::count_fds;
using vorn::testprobe::count_threads;
using vorn::testprobe::eventually;
using vorn::testraw::alive;
using vorn::testraw::be16;
using vorn::testraw::be32;
using vorn::testraw::expect_serving;
using vorn::testraw::log_in;
using vorn::testraw::login_text;
using vorn::testraw::Message;
using vorn::testraw::RawClient;
using vorn::testsupport::Vornd;
using vorn::testsupport::VorndConfig;

namespace {

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Stops vornd as SIGTERM does and expects it to end by itself, with status 0, within 4 s.
void expect_prompt_clean_stop(Vornd& srv) {
  auto t0 = std::chrono::steady_clock::now();
  int st = srv.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(GarbageLogins, RefusedOrClosedWithinTheLoginBound) {
  VorndConfig cfg;
  cfg.args = {"--login-timeout", "1"};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  std::string valid = login_text("test", srv.user(), srv.password(), true);
  struct Case {
    const char* what;
    std::string bytes;
    bool close_after;        // half-close after sending
    bool any_reply = false;  // a secure preamble is answered by its handshake: only the close matters
  } cases[] = {
      {"binary garbage", std::string("\x00\xff\x13\x37garbage\x01\x02", 13), false},
      {"nothing, then close", "", true},
      {"four bytes, then close", "logi", true},
      {"valid prefix, then stall", valid.substr(0, valid.size() / 2), false},
      {"valid prefix, then close", valid.substr(0, valid.size() - 3), true},
      {"oversized login", "login database = test user='" + std::string(6000, 'a'), false},
      {"wrong password", login_text("test", srv.user(), "nope", true), false},
      {"unknown user", login_text("test", "mallory", srv.password(), true), false},
      {"unknown database", login_text("nosuch", srv.user(), srv.password(), true), false},
      {"path in database", login_text("../data/test", srv.user(), srv.password(), true), false},
      {"own channel preamble, no handshake", "~ssl~", false, true},
      {"TLS preamble, no handshake", "~tls~", false, true},
      {"NTLS preamble, no handshake", "gmssl", false, true},
      {"valid login with trailing bytes", valid + "?", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient cl;
    ASSERT_TRUE(cl.connect(srv.port()));
    cl.send_all(c.bytes);
    if (c.close_after) cl.shutdown_write();
    std::string reply;
    bool got = cl.read_exact(reply, 1, 5000);
    if (got && !c.any_reply) { EXPECT_NE(reply[0], 'K'); }
    EXPECT_TRUE(cl.closed_within(5000));
    ASSERT_TRUE(alive(srv));
  }
  expect_serving(srv);
  // The password never reaches the log, whatever was refused.
  EXPECT_EQ(srv.log().find(srv.password()), std::string::npos);
}

TEST(GarbageLogins, LoginInSmallPiecesIsAccepted) {
  Vornd srv;
  ASSERT_TRUE(srv.running()) << srv.error();
  RawClient cl;
  ASSERT_TRUE(cl.connect(srv.port()));
  std::string t = login_text("test", srv.user(), srv.password(), true);
  for (size_t i = 0; i < t.size(); i += 7) {
    ASSERT_TRUE(cl.send_all(t.substr(i, 7)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string r;
  ASSERT_TRUE(cl.read_exact(r, 1, 5000));
  EXPECT_EQ(r[0], 'K');
}

TEST(BrokenRequests, AnsweredOrClosedAndTheServerGoesOn) {
  VorndConfig cfg;
  cfg.args = {"--request-timeout", "1"};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  std::string sel = "select 1";
  struct Case {
    const char* what;
    std::string bytes;
    bool expect_error;  // an "E" arrives before the close
  } cases[] = {
      {"tag only", "?", false},
      {"half a length", "?\x00\x00", false},
      {"text cut short", "?" + be32(100) + "select", false},
      {"no parameter count", "?" + be32(8) + sel + std::string(1, '\0'), false},
      {"negative length", "?" + be32(-5), true},
      {"huge length", "?" + be32(0x7fffffff), true},
      {"text without its zero byte", "?" + be32(8) + sel + "X" + be32(0), true},
      {"negative parameter count", "?" + be32(8) + sel + std::string(1, '\0') + be32(-1), true},
      {"too many parameters", "?" + be32(8) + sel + std::string(1, '\0') + be32(1000000), true},
      {"parameter cut short", "?" + be32(8) + sel + std::string(1, '\0') + be32(1) + be16(0) + be16(1),
       false},
      {"huge parameter",
       "?" + be32(8) + sel + std::string(1, '\0') + be32(1) + be16(0) + be16(1) + be16(34) + be32(0x7ffffff0),
       true},
      {"unknown tag", "Z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient cl;
    ASSERT_TRUE(log_in(cl, srv));
    ASSERT_TRUE(cl.send_all(c.bytes));
    if (c.expect_error) {
      std::vector<Message> r;
      ASSERT_TRUE(cl.read_response(r, 5000));
      ASSERT_GE(r.size(), 2u);
      EXPECT_EQ(r[0].tag, 'E');
      EXPECT_FALSE(r[0].text.empty());
    }
    EXPECT_TRUE(cl.closed_within(5000));
    ASSERT_TRUE(alive(srv));
  }
  expect_serving(srv);
}

TEST(BrokenRequests, LateCancelBytesBetweenRequestsAreIgnored) {
  Vornd srv;
  ASSERT_TRUE(srv.running()) << srv.error();
  RawClient cl;
  ASSERT_TRUE(log_in(cl, srv));
  ASSERT_TRUE(cl.send_all("..."));
  bool ok = false;
  auto r = cl.run("select 7 from dual", &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(r[0].tag, 'A');
  EXPECT_EQ(r[0].rows.size(), 1u);
}

// 200 clients at once, each with its own rows: no lost or mixed-up response, and once they are
// gone the server holds no more descriptors or threads than before.
TEST(ManyClients, TwoHundredConcurrentSessionsReleaseEverything) {
  VorndConfig cfg;
  cfg.databases = {{"test", "create table t(client integer not null, k integer not null);"}};
  cfg.args = {"--quiet"};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  expect_serving(srv);
  ASSERT_TRUE(eventually([&] { return count_threads(srv.pid()) == 1; }, 5000));
  int fds0 = count_fds(srv.pid());
  int threads0 = count_threads(srv.pid());

  constexpr int CLIENTS = 200, ROUNDS = 5;
  std::atomic<int> failures{0};
  std::vector<std::string> errors(CLIENTS);
  std::vector<std::thread> ts;
  for (int id = 0; id < CLIENTS; ++id) {
    ts.emplace_back([&, id] {
      RawClient cl;
      if (!log_in(cl, srv)) {
        errors[id] = "login failed";
        ++failures;
        return;
      }
      for (int k = 0; k < ROUNDS; ++k) {
        bool ok = false;
        auto r = cl.run("insert into t values(" + std::to_string(id) + ", " + std::to_string(k) + ")", &ok);
        if (!ok || r.size() != 2 || r[0].tag != 'I') {
          errors[id] = "insert " + std::to_string(k) + ": " + (r.empty() ? "no response" : r[0].text);
          ++failures;
          return;
        }
        r = cl.run("select count(*), sum(k) from t where client = " + std::to_string(id), &ok);
        std::string want_count(8, '\0');
        want_count[7] = static_cast<char>(k + 1);
        if (!ok || r.empty() || r[0].tag != 'A' || r[0].rows.size() != 1 || r[0].rows[0][0] != want_count) {
          errors[id] = "count after insert " + std::to_string(k) + " is wrong";
          ++failures;
          return;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  for (int id = 0; id < CLIENTS; ++id)
    EXPECT_TRUE(errors[id].empty()) << "client " << id << ": " << errors[id];
  EXPECT_EQ(failures.load(), 0);

  EXPECT_TRUE(eventually([&] { return count_threads(srv.pid()) <= threads0; }, 10000))
      << "threads now " << count_threads(srv.pid()) << ", before " << threads0;
  EXPECT_TRUE(eventually([&] { return count_fds(srv.pid()) <= fds0; }, 10000))
      << "descriptors now " << count_fds(srv.pid()) << ", before " << fds0;
  expect_serving(srv);
}

TEST(Shutdown, SigtermEndsTheServerWithOpenSessions) {
  Vornd srv;
  ASSERT_TRUE(srv.running()) << srv.error();
  RawClient a, b;
  ASSERT_TRUE(log_in(a, srv));
  ASSERT_TRUE(b.connect(srv.port()));  // still in its login
  expect_prompt_clean_stop(srv);
  EXPECT_TRUE(a.closed_within(2000));
}

// A session blocked sending rows to a client that does not read must not hold up the stop.
TEST(Shutdown, SessionBlockedOnAClientThatDoesNotRead) {
  Vornd srv;
  ASSERT_TRUE(srv.running()) << srv.error();
  RawClient a;
  ASSERT_TRUE(log_in(a, srv));
  ASSERT_TRUE(
      a.send_statement("with recursive n(i) as (select 1 union all select i+1 from n where i < 5000000) "
                       "select i, printf('%040d', i) from n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the socket buffers fill
  expect_prompt_clean_stop(srv);
}

// A response held back by --fault-delay is not a reason to outlast a stop.
TEST(Shutdown, SessionInAnInjectedDelay) {
  VorndConfig cfg;
  cfg.args = {"--fault-delay", "60000:SLOW"};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  RawClient a;
  ASSERT_TRUE(log_in(a, srv));
  ASSERT_TRUE(a.send_statement("select 'SLOW' from dual"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the session is in its delay
  expect_prompt_clean_stop(srv);
}

// The rows of a slow query go out as they are found, not when the query ends: after the first
// row has arrived nothing more is there yet (the next one is a million steps away).
TEST(LargeRowSets, RowsOfASlowQueryArriveWhileItRuns) {
  Vornd srv;
  ASSERT_TRUE(srv.running()) << srv.error();
  RawClient a;
  ASSERT_TRUE(log_in(a, srv));
  ASSERT_TRUE(
      a.send_statement("with recursive n(i) as (select 1 union all select i+1 from n where i < 3000000)"
                       " select i from n where i % 1000000 = 0"));
  std::string got;
  ASSERT_TRUE(a.read_exact(got, 5 + 4 + 1 + 12, 10000));  // "A", one column named "i" and its type
  ASSERT_EQ(got.substr(0, 10), "A" + be32(1) + be32(1) + "i");
  ASSERT_TRUE(a.read_exact(got, 1 + 4 + 8, 30000));  // the first row: i = 1000000 as BIGINT
  EXPECT_EQ(got, "R" + be32(8) + std::string("\0\0\0\0\0\x0f\x42\x40", 8));
  pollfd p{a.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the rest of the response came with the first row";
  ASSERT_TRUE(a.read_exact(got, 2 * (1 + 4 + 8) + 1, 60000));  // the other two rows, then "K"
  EXPECT_EQ(got, "R" + be32(8) + std::string("\0\0\0\0\0\x1e\x84\x80", 8) + "R" + be32(8) +
                     std::string("\0\0\0\0\0\x2d\xc6\xc0", 8) + "K");
}

// A client that leaves in the middle of a large row set: the session and its stepping thread end,
// and the server goes on.
TEST(LargeRowSets, ClientLeavingMidStreamReleasesTheSession) {
  Vornd srv;
  ASSERT_TRUE(srv.running()) << srv.error();
  expect_serving(srv);
  ASSERT_TRUE(eventually([&] { return count_threads(srv.pid()) > 0; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the serving session has ended
  const int threads0 = count_threads(srv.pid());
  for (int round = 0; round < 3; ++round) {
    RawClient a;
    ASSERT_TRUE(log_in(a, srv));
    ASSERT_TRUE(
        a.send_statement("with recursive n(i) as (select 1 union all select i+1 from n where i < 5000000)"
                         " select i, 'row ' || i, i * 0.5 from n"));
    std::string got;
    ASSERT_TRUE(a.read_exact(got, 100000, 10000));
  }  // each client closes here, with most of its rows unsent
  EXPECT_TRUE(eventually([&] { return count_threads(srv.pid()) <= threads0; }, 20000))
      << "threads now " << count_threads(srv.pid()) << ", before " << threads0;
  expect_serving(srv);
}

// A "." from the client stops a row transfer: the response ends early with "K".
TEST(Cancel, DotStopsTheRowTransfer) {
  Vornd srv;
  ASSERT_TRUE(srv.running()) << srv.error();
  RawClient a;
  ASSERT_TRUE(log_in(a, srv));
  std::string q =
      "with recursive n(i) as (select 1 union all select i+1 from n where i < 100000) select i from n";
  ASSERT_TRUE(
      a.send_all("?" + be32(static_cast<int32_t>(q.size())) + q + std::string(1, '\0') + be32(0) + "."));
  std::vector<Message> r;
  ASSERT_TRUE(a.read_response(r));
  ASSERT_EQ(r[0].tag, 'A');
  EXPECT_GT(r[0].rows.size(), 0u);
  EXPECT_LT(r[0].rows.size(), 100000u);
  EXPECT_EQ(r.back().tag, 'K');
  bool ok = false;
  r = a.run("select 1 from dual", &ok);  // the session goes on
  ASSERT_TRUE(ok);
  EXPECT_EQ(r[0].rows.size(), 1u);
}

// ---- statements that end ----

// A NUL byte in a statement text made SQLite read nothing at that point, and the session looped
// there for ever at full speed, after its client had gone and through a stop. Now: an "E" for a
// text with a NUL byte among its statements, a bare "K" for one with nothing to run.
TEST(Statements, NulBytesInTheTextAreAnsweredAndTheSessionGoesOn) {
  Vornd srv(vorn::testsupport::quiet_config("create table t(a integer);"));
  ASSERT_TRUE(srv.running()) << srv.error();
  RawClient c;
  ASSERT_TRUE(log_in(c, srv));
  const std::string nul(1, '\0');
  struct Case {
    const char* what;
    std::string text;
    bool error;  // "E" statement text holds a NUL byte; else a bare "K"
  } cases[] = {
      {"a NUL after the statement", "select 1" + nul, true},
      {"a NUL between statements", "insert into t values(1);" + nul + "insert into t values(2)", true},
      {"a NUL before the statement", nul + "select 1", true},
      {"a lone NUL", nul, false},
      {"NULs and blanks", " " + nul + "\n" + nul + nul, false},
      {"an empty text", "", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    bool ok = false;
    auto r = c.run(k.text, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(r.size(), k.error ? 2u : 1u);
    if (k.error) {
      EXPECT_EQ(r[0].tag, 'E');
      EXPECT_EQ(r[0].text, "statement text holds a NUL byte");
    }
    EXPECT_EQ(r.back().tag, 'K');
    EXPECT_EQ(first_message(c, "select 7 from dual").tag, 'A');
  }
  EXPECT_EQ(first_message(c, "select count(*) from t").rows.at(0).at(0), std::string(7, '\0') + '\0')
      << "nothing of a text with a NUL byte ran";
  expect_prompt_clean_stop(srv);
}

// A statement whose client has gone is interrupted within a second (the watch looks every
// 200 ms), and what it did is rolled back: whether it runs, writes, waits for a lock, or its
// client sent a cancel byte before it closed. Bound: the session's thread is gone within 3 s.
TEST(Statements, AStatementEndsWhenItsClientLeaves) {
  VorndConfig cfg;
  cfg.databases = {{"test", "create table t(a integer);"}};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  const std::string forever = "with recursive n(i) as (select 1 union all select i+1 from n) ";
  int ended = 0;
  struct Case {
    const char* what;
    std::string sql;
    bool auto_commit;
    std::string then;  // sent after the statement, before the close
    bool hold_lock;    // another session holds the write lock meanwhile
  } cases[] = {
      {"a count without end", forever + "select count(*) from n", true, "", false},
      {"an insert without end", "insert into t " + forever + "select i from n", true, "", false},
      {"an insert without end, auto-commit off", "insert into t " + forever + "select i from n", false, "",
       false},
      {"a count after a cancel byte", forever + "select count(*) from n", true, ".", false},
      {"an insert waiting for a lock", "insert into t values(1)", true, "", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    RawClient holder;
    if (k.hold_lock) {
      ASSERT_TRUE(holder.connect(srv.port()));
      ASSERT_EQ(holder.login("test", srv.user(), srv.password(), false), 'K');
      ASSERT_EQ(first_message(holder, "insert into t values(0)").tag, 'I');
    }
    const int threads0 = count_threads(srv.pid());
    RawClient c;
    ASSERT_TRUE(c.connect(srv.port()));
    ASSERT_EQ(c.login("test", srv.user(), srv.password(), k.auto_commit), 'K');
    ASSERT_TRUE(c.send_statement(k.sql));
    if (!k.then.empty()) { ASSERT_TRUE(c.send_all(k.then)); }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // it runs
    c.close();
    EXPECT_TRUE(eventually([&] { return count_threads(srv.pid()) < threads0 + 1; }, 3000))
        << "threads " << count_threads(srv.pid()) << ", before " << threads0;
    ++ended;
    EXPECT_TRUE(eventually(
        [&] {
          return occurrences(srv.log(), "ended: client closed the connection while its statement ran") ==
                 ended;
        },
        3000))
        << srv.log();
    holder.close();
    RawClient other;
    ASSERT_TRUE(log_in(other, srv));
    EXPECT_EQ(first_message(other, "select count(*) from t").rows.at(0).at(0), std::string(8, '\0'));
  }
  expect_serving(srv);
}

// SIGTERM interrupts every running statement: vornd ends within its bound whatever runs.
TEST(Shutdown, SigtermInterruptsRunningStatements) {
  Vornd srv;
  ASSERT_TRUE(srv.running()) << srv.error();
  RawClient counting, waiting, holder;
  ASSERT_TRUE(log_in(counting, srv));
  ASSERT_TRUE(counting.send_statement(
      "with recursive n(i) as (select 1 union all select i+1 from n) select count(*) from n"));
  ASSERT_TRUE(holder.connect(srv.port()));
  ASSERT_EQ(holder.login("test", srv.user(), srv.password(), false), 'K');
  ASSERT_EQ(first_message(holder, "create table t(a integer)").tag, 'K');
  ASSERT_EQ(first_message(holder, "insert into t values(1)").tag, 'I');
  ASSERT_TRUE(log_in(waiting, srv));
  ASSERT_TRUE(waiting.send_statement("insert into t values(2)"));  // waits 10 s for the lock
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  expect_prompt_clean_stop(srv);
}

TEST(StartUp, PasswordIsWipedFromTheProcessArguments) {
  Vornd srv;
  ASSERT_TRUE(srv.running()) << srv.error();
  std::ifstream f("/proc/" + std::to_string(srv.pid()) + "/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(cmdline.find("--password"), std::string::npos);
  EXPECT_EQ(cmdline.find(srv.password()), std::string::npos);
}

TEST(StartUp, SessionsBeyondTheLimitAreRefused) {
  VorndConfig cfg;
  cfg.args = {"--max-sessions", "2", "--max-sessions-per-user", "2"};  // both for the one user
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  RawClient a, b, c;
  ASSERT_TRUE(log_in(a, srv));
  ASSERT_TRUE(log_in(b, srv));
  ASSERT_TRUE(c.connect(srv.port()));
  EXPECT_NE(c.login("test", srv.user(), srv.password()), 'K');
  a.shutdown_write();
  ASSERT_TRUE(a.closed_within(5000));
  // Once a session has ended, a new login fits again.
  EXPECT_TRUE(eventually(
      [&] {
        RawClient d;
        return log_in(d, srv);
      },
      5000));
}

TEST(StartUp, RefusesToStartWithoutCredentials) {
  VorndConfig cfg;
  cfg.user = "";
  cfg.password = "";
  cfg.ready_timeout_ms = 5000;
  Vornd srv(cfg);
  EXPECT_FALSE(srv.running());
  EXPECT_NE(srv.error().find("no user"), std::string::npos) << srv.error();
}

}  // namespace

namespace {

// A vornd whose test process is gone stops by itself: the fixture's lifeline reaches its end.
TEST(StartUp, ServerStopsWhenTheTestProcessIsGone) {
  int pid_pipe[2];
  ASSERT_EQ(::pipe(pid_pipe), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pid_pipe[0]);
    Vornd* srv = new Vornd();  // never destroyed: the process just ends
    pid_t p = srv->running() ? srv->pid() : -1;
    std::string dir = std::filesystem::path(srv->data_dir()).parent_path().string();
    (void)!::write(pid_pipe[1], &p, sizeof p);
    (void)!::write(pid_pipe[1], dir.data(), dir.size());
    ::_exit(0);
  }
  ::close(pid_pipe[1]);
  pid_t vpid = -1;
  ASSERT_EQ(::read(pid_pipe[0], &vpid, sizeof vpid), static_cast<ssize_t>(sizeof vpid));
  char dir[4096];
  ssize_t n = ::read(pid_pipe[0], dir, sizeof dir);
  ::close(pid_pipe[0]);
  ::waitpid(child, nullptr, 0);
  ASSERT_GT(vpid, 0);
  // vornd is now an orphan (not our child): wait for it to disappear.
  EXPECT_TRUE(eventually([&] { return ::kill(vpid, 0) != 0; }, 5000));
  if (::kill(vpid, 0) == 0) ::kill(vpid, SIGKILL);
  if (n > 0 && std::string(dir, static_cast<size_t>(n)).find("vornd-test-") != std::string::npos)
    std::filesystem::remove_all(std::string(dir, static_cast<size_t>(n)));
}

}  // namespace
