// The login message and connect_server against a scripted peer on 127.0.0.1.
#include "client/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "client/execute.h"
#include "client/internal.h"  // the values and buffers a connection keeps
#include "client/login.h"
#include "capture_output.h"
#include "client/wire.h"
#include "message_log.h"
#include "result/result.h"
#include "scripted_peer.h"

using namespace vorn;
using namespace vorn::client;
using testpeer::CaptureOutput;
using testpeer::MessageLog;
using testpeer::PeerSocket;
using testpeer::Response;
using testpeer::ScriptedPeer;
using testpeer::WAIT_MS;

namespace {

// build_login_message puts this piece last, so a peer script that reads up to it has taken in the
// whole login text.
constexpr const char* END = " version = '202'";

// Builds the text in a buffer of AUTH_STR_SIZE. A negative length becomes "<refused>", which
// cannot be mistaken for a real text because those begin with "login".
std::string login_text(const LoginValues& v) {
  char buf[AUTH_STR_SIZE];
  int n = build_login_message(v, buf, sizeof buf);
  // n counts the characters without the terminator, so the string's size can be compared directly
  // with AUTH_STR_SIZE - 1.
  return n < 0 ? std::string("<refused>") : std::string(buf, static_cast<size_t>(n));
}

// The peer's side of a login it accepts: the whole text, "K", then wait for the client to close.
void accept_login(PeerSocket& s) {
  // The text carries no terminator or length on the wire, so its last piece is the only mark of
  // its end.
  s.read_until(END);
  s.send("K");
  s.wait_for_close();
}

// connect_server with the values the console's start-up passes, on the given port and mode;
// *failure (when given) receives the reason of a failure.
Connection* connect_plain(uint16_t port, const char* host = "127.0.0.1", const char* db = "test",
                          const char* mode = nullptr, bool secure = false,
                          ConnectFailure* failure = nullptr) {
  // Fields not named here, such as the encryptor, the message callback and the time limit, keep
  // their defaults. Designated initializers must follow the order in which the fields are
  // declared.
  return connect_server({.mode = mode,
                         .host = host,
                         .port = port,
                         .database = db,
                         .user = "scott",
                         .password = "tiger",
                         .char_set = "GBK",
                         .secure = secure,
                         .failure = failure});
}

}  // namespace

TEST(LoginMessage, PiecesAndOrder) {
  // Every case starts from the required pieces with auto-commit on and changes what it names; the
  // text is the required pieces, the optional ones in their order, then auto-commit and version.
  const LoginValues required{"db", "u", "p", nullptr, nullptr, nullptr, nullptr, 0, 1};
  // The database name stands bare while user and password are quoted, which is why quotes are
  // doubled in the values but refused in the database name.
  const std::string head = "login database = db user='u' password='p'";
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; they work on
    // the LoginValues passed in.
    void (*change)(LoginValues&);
    std::string text;
  };
  const Case cases[] = {
      {"the required pieces, auto-commit off", [](LoginValues& v) { v.auto_commit = 0; },
       head + " auto_commit = 'off'" + END},
      {"auto-commit on, lock_timeout 0 left out", [](LoginValues&) {}, head + " auto_commit = 'on'" + END},
      {"an empty password", [](LoginValues& v) { v.password = ""; },
       "login database = db user='u' password='' auto_commit = 'on'" + std::string(END)},
      {"lock_timeout below 0 is left out", [](LoginValues& v) { v.lock_timeout = -5; },
       head + " auto_commit = 'on'" + END},
      {"lock_timeout 30", [](LoginValues& v) { v.lock_timeout = 30; },
       head + " lock_timeout = 30 auto_commit = 'on'" + END},
      {"every optional piece, in order",
       [](LoginValues& v) { v = {"db", "u", "p", "enc", "GBK", "+08:00", "read committed", 7, 0}; },
       head + " encryptor = 'enc' char_set = 'GBK' time_zone = '+08:00' iso_level = 'read committed'" +
           " lock_timeout = 7 auto_commit = 'off'" + END},
      {"an encryptor alone", [](LoginValues& v) { v.encryptor = "sm4"; },
       head + " encryptor = 'sm4' auto_commit = 'on'" + END},
      {"quotes inside quoted values are doubled",
       [](LoginValues& v) {
         // Without doubling, the quote after "it's" would end the password, and the rest would
         // read as an auto_commit piece of its own. Doubled, it stays inside the value and the
         // real auto_commit = 'off' still follows at the end.
         v = {"db", "o'neil", "it's' auto_commit = 'on", "a'b", nullptr, nullptr, nullptr, 0, 0};
       },
       "login database = db user='o''neil' password='it''s'' auto_commit = ''on' encryptor = 'a''b' "
       "auto_commit = 'off'" +
           std::string(END)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh copy for each case, so a change made by one does not carry over into the next.
    LoginValues v = required;
    k.change(v);
    EXPECT_EQ(login_text(v), k.text);
  }
}

// Checks the limit from both sides: a text of exactly AUTH_STR_SIZE - 1 characters is built, and
// one character more is refused as a whole rather than cut short.
TEST(LoginMessage, MustFitTheBufferWithItsTerminator) {
  // The fixed pieces around a password of length n: find the longest that fits 255 characters.
  const std::string fixed = login_text({"db", "u", "", nullptr, nullptr, nullptr, nullptr, 0, 1});
  // With an empty password the fixed text is 75 characters long, so a limit of 255 leaves room for
  // a password of 180.
  const size_t room = AUTH_STR_SIZE - 1 - fixed.size();
  std::string fits(room, 'x'), too_long(room + 1, 'x');
  EXPECT_EQ(login_text({"db", "u", fits.c_str(), nullptr, nullptr, nullptr, nullptr, 0, 1}).size(),
            AUTH_STR_SIZE - 1);
  EXPECT_EQ(login_text({"db", "u", too_long.c_str(), nullptr, nullptr, nullptr, nullptr, 0, 1}), "<refused>");
  // Doubling counts: a password of quotes takes twice its length.
  std::string quotes(room / 2 + 1, '\'');
  EXPECT_EQ(login_text({"db", "u", quotes.c_str(), nullptr, nullptr, nullptr, nullptr, 0, 1}), "<refused>");
}

// database_name_problem returns null for a usable name and a reason otherwise. The name goes into
// the login text unquoted, so a blank or a quote in it would change how the text is split up.
TEST(LoginMessage, DatabaseNameChecks) {
  // Covers the empty name, a blank, both kinds of quote, and control characters, with 0x7f at the
  // upper end of ASCII.
  const char* bad[] = {"", "my db", "a'b", "a\"b", "tab\there", "nl\n", "\x7f"};
  for (const char* name : bad) EXPECT_NE(database_name_problem(name), nullptr) << name;
  EXPECT_NE(database_name_problem(nullptr), nullptr);
  // Bytes from 0x80 up must pass. Where char is signed they are negative, so a control character
  // check that compares plain char values with 0x20 would wrongly refuse them.
  const char* good[] = {"test", "my_db", "DB-1", "\xe6\x95\xb0\xe6\x8d\xae"};
  for (const char* name : good) EXPECT_EQ(database_name_problem(name), nullptr) << name;
}

// ---- connect_server against a scripted peer ----

TEST(ConnectServer, PlainLoginAccepted) {
  ScriptedPeer peer(accept_login);
  // Starts as a failure, so finding NONE afterwards proves that connect_server writes the value on
  // success too.
  ConnectFailure failure = ConnectFailure::CONNECT_FAILED;
  Connection* c = connect_server({.mode = "NSSL",
                                  .host = "127.0.0.1",
                                  .port = peer.port(),
                                  .database = "test",
                                  .user = "scott",
                                  .password = "tiger",
                                  .encryptor = "enc",
                                  .char_set = "GBK",
                                  .failure = &failure});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(failure, ConnectFailure::NONE);
  EXPECT_STREQ(c->database, "test");
  EXPECT_STREQ(c->user, "scott");
  EXPECT_STREQ(c->password, "tiger");
  EXPECT_STREQ(c->char_set, "GBK");
  EXPECT_STREQ(c->encryptor, "enc");
  // Values that were not given stay null in the connection, and their pieces are missing from the
  // text checked below.
  EXPECT_EQ(c->time_zone, nullptr);
  EXPECT_EQ(c->iso_level, nullptr);
  EXPECT_EQ(c->port, peer.port());
  EXPECT_EQ(c->address, platform::loopback_address());
  EXPECT_EQ(c->auto_commit, 1);
  EXPECT_FALSE(connection_encrypted(c));
  EXPECT_EQ(c->use_tls, 0);
  EXPECT_EQ(c->phase, WirePhase::SESSION);
  EXPECT_NE(c->recv_buffer, nullptr);
  EXPECT_EQ(c->max_wire_length, result::MAX_WIRE_LENGTH_DEFAULT);
  // Closed before the join, because the script of accept_login ends by waiting for this close.
  EXPECT_EQ(close_connection(c), 0);
  peer.join();
  // The size is asserted first so that the index below is valid; the transcript is read only after
  // the join, when the script has finished.
  ASSERT_EQ(peer.transcripts().size(), 1u);
  EXPECT_EQ(peer.transcripts()[0],
            "login database = test user='scott' password='tiger' encryptor = 'enc' char_set = 'GBK' "
            "auto_commit = 'on' version = '202'")
      << "the text without a terminator, and nothing is sent on close";
}

// Separates the two ways a login can fail once TCP is connected: a reply byte other than K is
// LOGIN_REFUSED, while a connection that ends without a reply is CONNECTION_LOST.
TEST(ConnectServer, RefusalsAndBreaks) {
  struct Case {
    const char* name;
    void (*script)(PeerSocket&);
    ConnectFailure why;
  };
  constexpr ConnectFailure REFUSED = ConnectFailure::LOGIN_REFUSED;
  constexpr ConnectFailure LOST = ConnectFailure::CONNECTION_LOST;
  const Case cases[] = {
      {"a reply of E",
       [](PeerSocket& s) {
         s.read_until(END);
         s.send("E");
         s.wait_for_close();
       },
       REFUSED},
      {"any byte other than K",
       [](PeerSocket& s) {
         s.read_until(END);
         // Lower case on purpose: the reply is compared exactly, so "k" counts as a refusal.
         s.send("k");
         s.wait_for_close();
       },
       REFUSED},
      {"an error text after the refusal is not read",
       [](PeerSocket& s) {
         s.read_until(END);
         // The text follows the E directly, yet the outcome must be the same as for a lone E.
         s.send("Ewrong password");
         s.wait_for_close();
       },
       REFUSED},
      {"a closed socket",
       [](PeerSocket& s) {
         s.read_until(END);
         s.close();
       },
       LOST},
      {"closed before the login arrived", [](PeerSocket& s) { s.close(); }, LOST},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedPeer peer(k.script);
    // Starts as NONE, which no case here expects, so the reason must really have been written.
    ConnectFailure why = ConnectFailure::NONE;
    Connection* c = connect_plain(peer.port(), "127.0.0.1", "test", nullptr, false, &why);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(why, k.why);
    peer.join();
  }
}

TEST(ConnectServer, RefusedLoginClosesTheSocket) {
  // Written by the peer's script and read by the test, hence atomic. It is declared before the
  // peer so that it outlives it, and it is read only after the join.
  std::atomic<bool> saw_close{false};
  ScriptedPeer peer([&](PeerSocket& s) {
    s.read_until(END);
    s.send("E");
    saw_close = s.wait_for_close(5000);
  });
  EXPECT_EQ(connect_plain(peer.port()), nullptr);
  peer.join();
  EXPECT_TRUE(saw_close);
}

TEST(ConnectServer, HostNameIsLookedUp) {
  // The replacement lambda has no captures and can reach the counter only because it is static. A
  // static keeps its value, so it is set to 0 before each connect that is measured.
  static std::atomic<int> lookups{0};
  platform::NetCalls calls = platform::system_net_calls();
  calls.lookup = [](const char* host, uint32_t* a) {
    lookups++;
    // Fetches the system's table again instead of using calls, which the lambda cannot capture;
    // the look-up itself is still the real one.
    return platform::system_net_calls().lookup(host, a);
  };
  // The override needs a name: an unnamed temporary would be destroyed at the end of this
  // statement, before the connects run.
  platform::NetCallsOverride o(calls);
  // The 2 matches the two logins below, one by name and one by dotted address.
  ScriptedPeer peer(accept_login, 2);
  lookups = 0;
  Connection* c = connect_plain(peer.port(), "localhost");
  ASSERT_NE(c, nullptr) << "localhost must resolve to 127.0.0.1";
  EXPECT_EQ(lookups.load(), 1);
  close_connection(c);
  lookups = 0;
  c = connect_plain(peer.port(), "127.0.0.1");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(lookups.load(), 0) << "a dotted address needs no look-up";
  close_connection(c);
  peer.join();
}

TEST(ConnectServer, UnreachableOrUnknownHostGivesNone) {
  platform::NetCalls calls = platform::system_net_calls();
  // Failing the look-up here keeps the result independent of the machine's resolver and network.
  calls.lookup = [](const char*, uint32_t*) { return false; };
  platform::NetCallsOverride o(calls);
  ConnectFailure why = ConnectFailure::NONE;
  EXPECT_EQ(connect_plain(1, "no-such-host.invalid", "test", nullptr, false, &why), nullptr);
  EXPECT_EQ(why, ConnectFailure::CONNECT_FAILED);
  // A port nobody listens on: take one from a listener and close it again.
  platform::Socket l = platform::tcp_listen(platform::loopback_address(), 0, 1);
  uint16_t port = platform::local_port(l);
  platform::sock_close(l);
  why = ConnectFailure::NONE;
  EXPECT_EQ(connect_plain(port, "127.0.0.1", "test", nullptr, false, &why), nullptr);
  EXPECT_EQ(why, ConnectFailure::CONNECT_FAILED);
}

TEST(ConnectServer, ARefusedConnectCarriesTheSystemsErrorNumber) {
  platform::Socket l = platform::tcp_listen(platform::loopback_address(), 0, 1);
  const uint16_t port = platform::local_port(l);
  platform::sock_close(l);
  ConnectFailure why = ConnectFailure::NONE;
  // -1 is not an errno value, so ECONNREFUSED below can only have come from connect_server.
  int err = -1;
  EXPECT_EQ(connect_server({.host = "127.0.0.1",
                            .port = port,
                            .database = "test",
                            .user = "u",
                            .password = "p",
                            .failure = &why,
                            .failure_errno = &err}),
            nullptr);
  EXPECT_EQ(why, ConnectFailure::CONNECT_FAILED);
  EXPECT_EQ(err, ECONNREFUSED);
}

// A server that takes the login and never answers: connect_server gives up after its time limit,
// plain and in the own channel (whose key never comes); once logged in, nothing times out.
TEST(ConnectServer, TheLoginWaitsAtMostTheTimeLimit) {
  for (const char* mode : {"NSSL", "ssl"}) {
    SCOPED_TRACE(mode);
    // The peer accepts the connection and sends nothing, so neither the K of the plain login nor
    // the channel's key arrives.
    ScriptedPeer peer([](PeerSocket& s) { s.wait_for_close(); });
    ConnectFailure why = ConnectFailure::NONE;
    const auto start = std::chrono::steady_clock::now();
    Connection* c = connect_server({.mode = mode,
                                    .host = "127.0.0.1",
                                    .port = peer.port(),
                                    .database = "test",
                                    .user = "u",
                                    .password = "p",
                                    .secure = std::string(mode) == "ssl",
                                    .failure = &why,
                                    .time_limit_ms = 300});
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(why, ConnectFailure::TIMED_OUT);
    // The lower bound, 50 ms under the limit of 300, rules out a failure that came at once; the
    // small margin tolerates coarse timers.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::milliseconds(WAIT_MS)) << "the limit did not end the wait";
    peer.join();
  }
  // The reply to the statement takes 600 ms, three times the login's limit of 200 ms. If the limit
  // stayed on the socket after the login, execute_sql would fail here.
  ScriptedPeer slow([](PeerSocket& s) {
    s.read_until(END);
    s.send("K");
    // Built with a count because the literal "\0" would convert to an empty string and match
    // nothing.
    s.read_until(std::string(1, '\0'));  // the statement's text has arrived
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    s.send(Response().tag('K').bytes());
    s.wait_for_close();
  });
  Connection* c = connect_server({.host = "127.0.0.1",
                                  .port = slow.port(),
                                  .database = "test",
                                  .user = "u",
                                  .password = "p",
                                  .time_limit_ms = 200});
  ASSERT_NE(c, nullptr);
  result::ResultSet* r = execute_sql(c, "select 1");
  ASSERT_NE(r, nullptr) << "a statement slower than the login's limit must still get its answer";
  result::result_free(r);
  close_connection(c);
  slow.join();
}

// The secure flag decides first: without it the mode is ignored and the plain login goes out. With
// it, an unusable mode must fail and never fall back to a plain login.
TEST(ConnectServer, SecureFlagAndModes) {
  struct Case {
    const char* name;
    const char* mode;
    bool secure;
    ConnectFailure why;  // NONE: the plain login is sent and accepted
  };
  // The TLS and NTLS cases run where there is no ssl/ or gmssl/ folder: their set-up stops them
  // before anything is sent (tests/client/secure_connect_test.cpp has the rest).
  const Case cases[] = {
      {"secure 0 ignores the mode tls", "tls", false, ConnectFailure::NONE},
      {"secure 0 ignores the mode ssl", "ssl", false, ConnectFailure::NONE},
      {"secure 1 with an unknown mode sends nothing", "NSSL", true, ConnectFailure::MODE_NOT_OFFERED},
      {"case variants are not modes", "Ssl", true, ConnectFailure::MODE_NOT_OFFERED},
      {"no mode with secure 1", nullptr, true, ConnectFailure::MODE_NOT_OFFERED},
      {"tls without its files sends nothing", "tls", true, ConnectFailure::SECURE_FILES},
      {"GMSSL without its files sends nothing", "GMSSL", true, ConnectFailure::SECURE_FILES},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The expected outcome also steers the script: it waits for a login only where one should
    // come, otherwise just for the close.
    const bool logs_in = k.why == ConnectFailure::NONE;
    ScriptedPeer peer([&](PeerSocket& s) {
      if (logs_in) {
        s.read_until(END);
        s.send("K");
      }
      s.wait_for_close();
    });
    // No case expects CONNECT_FAILED, so a value left untouched shows up as an error in each of
    // them.
    ConnectFailure why = ConnectFailure::CONNECT_FAILED;
    Connection* c = connect_plain(peer.port(), "127.0.0.1", "test", k.mode, k.secure, &why);
    EXPECT_EQ(c != nullptr, logs_in);
    EXPECT_EQ(why, k.why);
    // In the refused cases c is null, so this test relies on close_connection accepting null.
    close_connection(c);
    peer.join();
    ASSERT_EQ(peer.accepted(), 1) << "the TCP connect happens in every case";
    // An empty transcript proves that no user name or password left the client. The braces keep
    // the macro's own if/else from pairing with this if.
    if (!logs_in) { EXPECT_EQ(peer.transcripts()[0], ""); }
  }
}

// The own channel's handshake breaking half-way unwinds to connect_server: none, socket closed,
// and no login text ever goes out in the clear.
TEST(ConnectServer, OwnChannelBrokenDuringTheHandshakeGivesNone) {
  ScriptedPeer peer([](PeerSocket& s) {
    // Five bytes are the length of the "~ssl~" mark with which the client opens its own channel.
    s.read_exact(5);
    s.send(std::string(20, '\x01'));  // less than the 64 key bytes, then gone
    s.close();
  });
  ConnectFailure why = ConnectFailure::NONE;
  Connection* c = connect_plain(peer.port(), "127.0.0.1", "test", "SSL", true, &why);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(why, ConnectFailure::CONNECTION_LOST);
  peer.join();
  // Only the opening mark was sent; the login text waits for a key that never came in full.
  EXPECT_EQ(peer.transcripts()[0], "~ssl~");
}

// Counts the connect calls to show that the values are checked before any socket is connected,
// unlike the mode, which is judged after the TCP connect.
TEST(ConnectServer, UnsendableLoginIsRefusedBeforeConnecting) {
  static std::atomic<int> connects{0};
  platform::NetCalls calls = platform::system_net_calls();
  calls.connect = [](platform::Socket s, uint32_t a, uint16_t p) {
    connects++;
    return platform::system_net_calls().connect(s, a, p);
  };
  platform::NetCallsOverride o(calls);
  struct Case {
    const char* db;
    std::string password;
    const char* handed;  // the MessageLog line
  };
  const Case cases[] = {
      {"my db", "p", "not sent: the database name contains a blank\n"},
      {"x'y", "p", "not sent: the database name contains a quote\n"},
      {"a\x01", "p", "not sent: the database name contains a control character\n"},
      {"", "p", "not sent: a database name is required\n"},
      {"test", std::string(300, 'p'),
       "not sent: the login values are too long (the login text must fit 255 bytes)\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.db);
    CaptureOutput out;
    MessageLog log;
    ConnectFailure why = ConnectFailure::NONE;
    // The counter is shared by all cases, so each one starts it from 0 again.
    connects = 0;
    Connection* c = connect_server({.host = "127.0.0.1",
                                    .port = 1,
                                    .database = k.db,
                                    .user = "u",
                                    .password = k.password.c_str(),
                                    .on_message = log.callback(),
                                    .failure = &why});
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(connects.load(), 0);
    EXPECT_EQ(why, ConnectFailure::VALUES_REFUSED);
    // The reason reaches the caller only through the on_message callback, as one line with its
    // newline; the captured output must stay empty.
    EXPECT_EQ(log.text(), k.handed);
    EXPECT_EQ(out.text(), "") << "the client library prints nothing";
  }
}

TEST(ConnectServer, LoginGoesOutInOneSend) {
  static std::atomic<int> sends{0};
  platform::NetCalls calls = platform::system_net_calls();
  calls.send = [](platform::Socket s, const void* b, size_t n) {
    sends++;
    return platform::system_net_calls().send(s, b, n);
  };
  platform::NetCallsOverride o(calls);
  ScriptedPeer peer(accept_login);
  // Reset after the peer is set up, so that only the sends of the login count.
  sends = 0;
  Connection* c = connect_plain(peer.port());
  ASSERT_NE(c, nullptr);
  // The K has already arrived here, so a count of 1 also relies on the scripted peer not sending
  // through this table.
  EXPECT_EQ(sends.load(), 1);
  close_connection(c);
}

// Makes send take at most 7 bytes per call. The login text is 103 bytes long, so the client must
// go on from each short count through 15 calls, the last with 5 bytes.
TEST(ConnectServer, ShortSendsStillDeliverTheWholeLogin) {
  platform::NetCalls calls = platform::system_net_calls();
  calls.send = [](platform::Socket s, const void* b, size_t n) {
    return platform::system_net_calls().send(s, b, n < 7 ? n : 7);
  };
  platform::NetCallsOverride o(calls);
  ScriptedPeer peer(accept_login);
  Connection* c = connect_plain(peer.port());
  ASSERT_NE(c, nullptr);
  close_connection(c);
  peer.join();
  // Comparing the whole text catches pieces that were skipped or sent twice between the short
  // sends, which the K alone would not show.
  EXPECT_EQ(peer.transcripts()[0],
            "login database = test user='scott' password='tiger' char_set = 'GBK' auto_commit = 'on' version "
            "= '202'");
}
