// The own encrypted channel end to end: the client library's connect_server in mode "ssl"
// against a running vornd, through the recording loopback relay (tests/support/relay.h), and
// the vornsql console in the same mode. Shows that long results and long statements cross the
// 3400-byte keystream schedule in step, that a wrong password is refused, and that nothing
// readable crosses the wire.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "client/connection.h"
#include "client/execute.h"
#include "client/internal.h"  // the keystreams of a connection
#include "crypto/handshake.h"
#include "result/result.h"
#include "tests/e2e/console_run.h"
#include "tests/support/relay.h"
#include "tests/support/vornd_fixture.h"

using namespace vorn;

namespace {

constexpr int ROWS = 5000;

testsupport::VorndConfig config() {
  testsupport::VorndConfig cfg;
  cfg.databases = {{"test",
                    "create table t(a integer not null, b varchar(40));"
                    "with recursive c(x) as (select 1 union all select x + 1 from c where x < 5000)"
                    " insert into t select x, 'row number ' || x from c;"}};
  return cfg;
}

client::Connection* connect_ssl(const testsupport::Vornd& srv, uint16_t port, const char* password,
                                const char* mode = "ssl", const char* user = nullptr,
                                client::MessageCallback on_message = {}) {
  return client::connect_server({.mode = mode,
                                 .host = srv.host().c_str(),
                                 .port = port,
                                 .database = "test",
                                 .user = user ? user : srv.user().c_str(),
                                 .password = password,
                                 .char_set = "GBK",
                                 .secure = true,
                                 .on_message = std::move(on_message)});
}

std::string text_of(const result::ResultRow* row, int col) {
  return std::string(result::value_data(row, col), static_cast<size_t>(result::value_length(row, col)));
}

class ChannelEndToEnd : public testing::Test {
 protected:
  static void SetUpTestSuite() { srv_ = new testsupport::Vornd(config()); }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(srv_->running()) << srv_->error(); }
  static testsupport::Vornd* srv_;
};
testsupport::Vornd* ChannelEndToEnd::srv_ = nullptr;

// Thousands of rows (many times 3400 bytes of keystream) and then more statements on the same
// connection: every byte was deciphered in order or the later ones would fail.
TEST_F(ChannelEndToEnd, ThousandsOfRowsThenMoreStatements) {
  client::Connection* c = connect_ssl(*srv_, srv_->port(), srv_->password().c_str());
  ASSERT_NE(c, nullptr) << srv_->log();
  EXPECT_TRUE(client::connection_encrypted(c));
  EXPECT_EQ(c->use_tls, 0);
  ASSERT_NE(c->recv_cipher, nullptr);
  for (int round = 0; round < 2; ++round) {
    result::ResultSet* r = client::execute_sql(c, "select a, b from t order by a");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(result::result_ok(r), 1) << (result::result_message(r) ? result::result_message(r) : "");
    ASSERT_EQ(result::result_row_count(r), ROWS);
    result::result_rewind(r);
    for (int i = 1; i <= ROWS; ++i) {
      result::ResultRow* row = result::result_next(r);
      ASSERT_NE(row, nullptr);
      ASSERT_EQ(result::value_int32(row, 0), i);
      ASSERT_EQ(text_of(row, 1), "row number " + std::to_string(i));
    }
    result::result_free(r);
  }
  result::ResultSet* r = client::execute_sql(c, "select count(*) from t where a > 4990");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(result::result_row_count(r), 1);
  result::result_rewind(r);
  result::ResultRow* row = result::result_next(r);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(result::column_type(r, 0) == 6 ? result::value_int64(row, 0) : result::value_int32(row, 0), 10);
  result::result_free(r);
  client::close_connection(c);
}

// Statements longer than the send buffer's direct-send limit (2048) and than one keystream
// block's reuse (3400), and one of the buffered size just before them, each echoed back.
TEST_F(ChannelEndToEnd, LongStatementsBothWays) {
  client::Connection* c = connect_ssl(*srv_, srv_->port(), srv_->password().c_str(), "SSL");
  ASSERT_NE(c, nullptr) << srv_->log();
  for (size_t len : {size_t{1000}, size_t{2040}, size_t{3500}, size_t{7000}, size_t{20000}}) {
    std::string literal;
    for (size_t i = 0; i < len; ++i) literal += static_cast<char>('a' + (i * 7) % 26);
    const std::string sql = "select '" + literal + "' as v";
    result::ResultSet* r = client::execute_sql(c, sql.c_str());
    ASSERT_NE(r, nullptr) << len;
    ASSERT_EQ(result::result_ok(r), 1)
        << len << ": " << (result::result_message(r) ? result::result_message(r) : "");
    ASSERT_EQ(result::result_row_count(r), 1);
    result::result_rewind(r);
    EXPECT_EQ(text_of(result::result_next(r), 0), literal) << len;
    result::result_free(r);
  }
  result::ResultSet* r = client::execute_sql(c, "select max(a) from t");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(result::result_ok(r), 1);
  result::result_free(r);
  client::close_connection(c);
}

TEST_F(ChannelEndToEnd, WrongPasswordAndUnknownModesAreRefused) {
  EXPECT_EQ(connect_ssl(*srv_, srv_->port(), "not-the-password"), nullptr);
  EXPECT_EQ(connect_ssl(*srv_, srv_->port(), ""), nullptr);
  EXPECT_EQ(connect_ssl(*srv_, srv_->port(), srv_->password().c_str(), "Ssl"), nullptr);
  // The server is still there for a good login afterwards.
  client::Connection* c = connect_ssl(*srv_, srv_->port(), srv_->password().c_str());
  EXPECT_NE(c, nullptr);
  client::close_connection(c);
}

// The longest login text the channel carries, 209 characters, logs in; one of 210 is refused
// with a message before "~ssl~" goes out.
TEST(ChannelLoginLength, TwoHundredNineFitsTwoHundredTenIsRefusedUnsent) {
  testsupport::VorndConfig cfg;
  cfg.databases = {{"test", ""}};
  // login database = test user='tester' password='P' char_set = 'GBK' auto_commit = 'on'
  // version = '202' is 99 characters plus the password.
  cfg.password = std::string(110, 'p');
  testsupport::Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  client::Connection* c = connect_ssl(srv, srv.port(), cfg.password.c_str());
  ASSERT_NE(c, nullptr) << srv.log();
  client::close_connection(c);

  testsupport::Relay relay(srv.port());
  ASSERT_NE(relay.port, 0);
  const std::string longer = cfg.password + "p";
  std::string handed;
  auto record = [&](const client::ClientMessage& m) {
    if (m.kind == client::ClientMessageKind::LOGIN_NOT_SENT) handed.append(m.text);
  };
  EXPECT_EQ(connect_ssl(srv, relay.port, longer.c_str(), "ssl", nullptr, record), nullptr);
  // The relay sees the TCP connect and then the close, with no byte in between.
  ASSERT_TRUE(relay.wait_ended(1));
  EXPECT_EQ(relay.links()[0].from_client, "");
  EXPECT_EQ(handed, "the login text is too long for the encrypted channel (at most 209 characters)");
}

// What crosses the wire: the preamble, 64 key bytes, message 4 of the expected size, and then
// only enciphered bytes: neither the password nor the statement nor the rows are readable.
TEST_F(ChannelEndToEnd, NothingReadableOnTheWire) {
  testsupport::Relay relay(srv_->port());
  ASSERT_NE(relay.port, 0);
  client::Connection* c = connect_ssl(*srv_, relay.port, srv_->password().c_str());
  ASSERT_NE(c, nullptr) << srv_->log();
  const char* sql = "select b from t where a between 100 and 120 order by a";
  result::ResultSet* r = client::execute_sql(c, sql);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(result::result_row_count(r), 21);
  result::result_free(r);
  client::close_connection(c);
  ASSERT_TRUE(relay.wait_ended(1));
  const testsupport::Relay::Link link = relay.links()[0];
  const std::string& up = link.from_client;
  const std::string& down = link.from_server;
  ASSERT_GE(up.size(), 5u);
  EXPECT_EQ(up.substr(0, 5), "~ssl~");
  ASSERT_GE(down.size(), 65u);
  EXPECT_EQ(static_cast<unsigned char>(down[63]) & 0x80, 0x80);  // a modulus above 2^255
  const std::string login = "login database = test user='" + srv_->user() + "' password='" +
                            srv_->password() + "' char_set = 'GBK' auto_commit = 'on' version = '202'";
  const size_t msg4 = crypto::login_message_size(login.size());
  // After message 4: "?", the length, the statement, its zero and int32 0.
  EXPECT_EQ(up.size(), 5 + msg4 + 1 + 4 + std::strlen(sql) + 1 + 4);
  for (const std::string& wire : {up, down}) {
    EXPECT_EQ(wire.find(srv_->password()), std::string::npos);
    EXPECT_EQ(wire.find("between 100"), std::string::npos);
    EXPECT_EQ(wire.find("row number"), std::string::npos);
    EXPECT_EQ(wire.find("login database"), std::string::npos);
  }
}

// vornd facing a client that breaks the handshake: junk for message 4, a message 4 cut short,
// or the preamble alone and a close. Each session ends with the stream closed and no verdict
// byte (none could be enciphered without the key), and the server serves on.
TEST_F(ChannelEndToEnd, ServerSurvivesBrokenHandshakes) {
  struct Case {
    const char* why;
    size_t junk;
    bool close_after;
  };
  for (Case k : {Case{"eight junk blocks", 256, false}, Case{"one block, then close", 32, true},
                 Case{"preamble, then close", 0, true}}) {
    SCOPED_TRACE(k.why);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(srv_->port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(::send(fd, "~ssl~", 5, MSG_NOSIGNAL), 5);
    std::string key(64, '\0');
    size_t got = 0;
    while (got < key.size()) {
      ssize_t r = ::recv(fd, key.data() + got, key.size() - got, 0);
      ASSERT_GT(r, 0);
      got += static_cast<size_t>(r);
    }
    std::string junk(k.junk, '\x5a');
    if (!junk.empty()) {
      ASSERT_EQ(::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
    }
    if (k.close_after) ::shutdown(fd, SHUT_WR);
    // The end of the stream (or a reset, when junk was left unread), not a byte and not a
    // time-out.
    char buf[16];
    errno = 0;
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    EXPECT_LE(r, 0);
    if (r < 0) { EXPECT_EQ(errno, ECONNRESET); }
    ::close(fd);
  }
  client::Connection* c = connect_ssl(*srv_, srv_->port(), srv_->password().c_str());
  EXPECT_NE(c, nullptr);
  client::close_connection(c);
}

// The console itself in this mode: vornsql ssl 127.0.0.1 PORT test user password.
TEST_F(ChannelEndToEnd, ConsoleRunsOverTheChannel) {
  e2e::RunResult run = e2e::run_piped(
      e2e::login_args(*srv_, "ssl"),
      {{"select count(*) from t;\n"}, {"select b from t where a = 4321;\n"}, {"exit\n"}}, 60000);
  ASSERT_FALSE(run.timed_out) << run.out;
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("5000"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("row number 4321"), std::string::npos) << run.out;
}

}  // namespace
