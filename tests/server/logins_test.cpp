// What a login costs and what one user may hold: failed logins slow only their own address (the
// throttle's turns by the clock, and against a running vornd from two loopback addresses), one
// user holds at most half of the session slots, and the users file's hashes are PBKDF2 lines,
// with old lines and a file others can read named at start-up.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "../support/vornd_fixture.h"
#include "net/throttle.h"
#include "proc_probe.h"
#include "raw_session.h"
#include "users_file.h"

using vorn::server::ATTEMPT_SPACING;
using vorn::server::FAILURE_MEMORY;
using vorn::server::login_failed;
using vorn::server::login_turn;
using vorn::server::LoginThrottle;
using vorn::testprobe::eventually;
using vorn::testraw::log_in;
using vorn::testraw::RawClient;
using vorn::testraw::UsersFile;
using vorn::testsupport::Vornd;
using vorn::testsupport::VorndConfig;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// ---- the throttle by the clock ----

TEST(LoginThrottle, TurnsByTheClock) {
  LoginThrottle t;
  const uint32_t guesser = 0x7f000002, other = 0x7f000001;
  const Clock::time_point t0{}, far = t0 + seconds(3600);
  // Four failures cost nothing; the fifth makes the address spaced.
  for (int i = 0; i < 4; ++i) {
    const auto now = t0 + milliseconds(i);
    EXPECT_EQ(login_turn(t, guesser, now, far), now);
    EXPECT_FALSE(login_failed(t, guesser, now));
  }
  EXPECT_EQ(login_turn(t, guesser, t0 + milliseconds(4), far), t0 + milliseconds(4));
  EXPECT_TRUE(login_failed(t, guesser, t0 + milliseconds(4)));
  // Every attempt then waits until ATTEMPT_SPACING after the previous one's turn, however many
  // arrive at once; one whose turn would pass its deadline takes none.
  const auto now = t0 + milliseconds(10);
  EXPECT_EQ(login_turn(t, guesser, now, far), t0 + milliseconds(4) + ATTEMPT_SPACING);
  EXPECT_EQ(login_turn(t, guesser, now, far), t0 + milliseconds(4) + 2 * ATTEMPT_SPACING);
  EXPECT_EQ(login_turn(t, guesser, now, now + milliseconds(50)), std::nullopt);
  EXPECT_EQ(login_turn(t, guesser, now, far), t0 + milliseconds(4) + 3 * ATTEMPT_SPACING);
  // A late attempt is not owed the turns it did not take.
  const auto later = t0 + seconds(10);
  EXPECT_EQ(login_turn(t, guesser, later, far), later);
  EXPECT_EQ(login_turn(t, guesser, later, far), later + ATTEMPT_SPACING);
  // Other addresses are never slowed.
  EXPECT_EQ(login_turn(t, other, now, far), now);
  EXPECT_EQ(login_turn(t, other, now, far), now);
  // Two attempts at once tell a spaced address from a free one. The last failure was at 4 ms:
  // just before FAILURE_MEMORY has passed since, the address is still spaced ...
  const auto last = t0 + milliseconds(4);
  const auto before = last + FAILURE_MEMORY - milliseconds(1);
  EXPECT_EQ(login_turn(t, guesser, before, far), before);
  EXPECT_EQ(login_turn(t, guesser, before, far), before + ATTEMPT_SPACING);
  // ... and after it, it is reset: attempts are free, and four more failures cost nothing.
  const auto reset = last + FAILURE_MEMORY + milliseconds(1);
  EXPECT_EQ(login_turn(t, guesser, reset, far), reset);
  EXPECT_EQ(login_turn(t, guesser, reset, far), reset);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(login_failed(t, guesser, reset + milliseconds(i)));
  EXPECT_EQ(login_turn(t, guesser, reset + milliseconds(5), far), reset + milliseconds(5));
  EXPECT_EQ(login_turn(t, guesser, reset + milliseconds(5), far), reset + milliseconds(5));
}

// ---- against vornd ----

// One attempt from source with password; true when it was accepted.
bool attempt(const Vornd& srv, const char* source, const std::string& password) {
  RawClient c;
  return c.connect_from(srv.port(), source) && c.login("test", srv.user(), password) == 'K';
}

// 20,000 wrong passwords went at 4,300 a second. After five failures from 127.0.0.2 each attempt
// from it waits its turn, a right guess like a wrong one, while logins from 127.0.0.1 go on at
// once. Bounds: ten spaced attempts take at least 0.9 s; with twenty guessers queued (two
// seconds of turns) a login from the other address still gets in within a second.
TEST(LoginThrottle, GuessingFromOneAddressSlowsOnlyThatAddress) {
  VorndConfig cfg;
  cfg.args = {"--hash-iterations", "100"};
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(attempt(srv, "127.0.0.2", "guess"));
  auto t0 = Clock::now();
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(attempt(srv, "127.0.0.2", "guess"));
  EXPECT_TRUE(attempt(srv, "127.0.0.2", srv.password()));  // the right one, in its turn
  EXPECT_GE(Clock::now() - t0, milliseconds(900));

  std::vector<std::thread> guessers;
  std::atomic<int> refused{0};
  for (int i = 0; i < 20; ++i)
    guessers.emplace_back([&] {
      if (!attempt(srv, "127.0.0.2", "guess")) ++refused;
    });
  std::this_thread::sleep_for(milliseconds(200));  // they wait for their turns
  t0 = Clock::now();
  RawClient c;
  EXPECT_TRUE(log_in(c, srv));
  EXPECT_LT(Clock::now() - t0, seconds(1));
  for (auto& g : guessers) g.join();
  EXPECT_EQ(refused.load(), 20);
  EXPECT_NE(srv.log().find("vornd: 5 failed logins from 127.0.0.2: its attempts are now spaced 100 ms apart"),
            std::string::npos)
      << srv.log();
}

// One user took all 1,024 session slots. A user holds at most half of them (or
// --max-sessions-per-user), so that another user can always log in.
TEST(Sessions, OneUserHoldsAtMostHalfOfTheSlots) {
  UsersFile users({"alice", "bob"}, "--hash-iterations 100");
  ASSERT_FALSE(users.path.empty());
  struct Case {
    std::vector<std::string> args;
    int alice;  // alice's sessions that get in
  } cases[] = {{{"--max-sessions", "4"}, 2}, {{"--max-sessions", "4", "--max-sessions-per-user", "3"}, 3}};
  for (const auto& k : cases) {
    VorndConfig cfg = vorn::testsupport::quiet_config("", k.args);
    cfg.args.insert(cfg.args.end(), {"--users", users.path});
    Vornd srv(cfg);
    ASSERT_TRUE(srv.running()) << srv.error();
    std::vector<RawClient> alice(static_cast<size_t>(k.alice));
    for (auto& c : alice) ASSERT_TRUE(log_in(c, srv, "alice", "alice-pw"));
    RawClient more, bob;
    EXPECT_FALSE(log_in(more, srv, "alice", "alice-pw")) << k.alice + 1 << " sessions of alice";
    EXPECT_TRUE(log_in(bob, srv, "bob", "bob-pw"));
    alice[0].close();
    EXPECT_TRUE(eventually(
        [&] {
          RawClient again;
          return log_in(again, srv, "alice", "alice-pw");
        },
        5000))
        << "alice's slot comes back when one of her sessions ends";
  }
}

// SHA-256(salt || password): the hash of the old users lines.
std::string old_hash_hex(const std::string& salt, const std::string& password) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, salt.data(), salt.size());
  EVP_DigestUpdate(ctx, password.data(), password.size());
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  char b[3];
  for (unsigned char c : md) {
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  return hex;
}

// The users file's hashes were one salted SHA-256, read at mode 0644 without a word. A line of the
// old kind still logs in, and is named at start-up; so is a file group or others can read, even
// under --quiet. A file of new lines at mode 0600 gets no warning.
TEST(UsersFile, OldLinesAndAReadableFileAreNamedAtStartUp) {
  UsersFile users({"alice"}, "--hash-iterations 100");
  ASSERT_FALSE(users.path.empty());
  {
    Vornd srv(vorn::testsupport::quiet_config("", {"--users", users.path}));
    ASSERT_TRUE(srv.running()) << srv.error();
    EXPECT_EQ(srv.log().find("warning"), std::string::npos) << srv.log();
    RawClient a;
    EXPECT_TRUE(log_in(a, srv, "alice", "alice-pw"));
  }
  std::ofstream(users.path, std::ios::app)
      << "bob:" << std::string(32, 'a') << ":" << old_hash_hex(std::string(16, '\xaa'), "bob-pw") << "\n";
  ASSERT_EQ(::chmod(users.path.c_str(), 0644), 0);
  Vornd srv(vorn::testsupport::quiet_config("", {"--users", users.path}));
  ASSERT_TRUE(srv.running()) << srv.error();
  const std::string log = srv.log();
  EXPECT_NE(
      log.find("vornd: warning: users file " + users.path + " can be read by group or others (mode 0644)"),
      std::string::npos)
      << log;
  EXPECT_NE(
      log.find(
          "vornd: warning: users file " + users.path +
          ":2: user 'bob' has an old salted SHA-256 hash; write a new line with vornd --hash-password bob"),
      std::string::npos)
      << log;
  RawClient a, b, wrong;
  EXPECT_TRUE(log_in(a, srv, "alice", "alice-pw"));
  EXPECT_TRUE(log_in(b, srv, "bob", "bob-pw"));
  EXPECT_FALSE(log_in(wrong, srv, "bob", "alice-pw"));
}

}  // namespace
