// connect_server in the TLS and NTLS modes: the contexts built from ssl/ and gmssl/ (every file,
// every message), the preamble and the session set-up in their order, the checks on the server's
// certificate, and the wire layer through the session. The server side is a real one each time:
// OpenSSL's TLS and our TLCP engine in a scripted peer, and `openssl s_server` as an outside peer.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../secure/fixture.h"
#include "client/connection.h"
#include "client/execute.h"
#include "client/internal.h"
#include "message_log.h"
#include "result/result.h"
#include "scripted_peer.h"

using namespace vorn;
using namespace vorn::client;
using secure::Kind;
using testpeer::MessageLog;
using testpeer::PeerSocket;
using testpeer::Response;
using testpeer::ScriptedPeer;
namespace fs = std::filesystem;

namespace {

const char* why_text(ConnectFailure f) {
  switch (f) {
    case ConnectFailure::NONE: return "NONE";
    case ConnectFailure::VALUES_REFUSED: return "VALUES_REFUSED";
    case ConnectFailure::CONNECT_FAILED: return "CONNECT_FAILED";
    case ConnectFailure::CONNECTION_LOST: return "CONNECTION_LOST";
    case ConnectFailure::LOGIN_REFUSED: return "LOGIN_REFUSED";
    case ConnectFailure::MODE_NOT_OFFERED: return "MODE_NOT_OFFERED";
    case ConnectFailure::SECURE_FILES: return "SECURE_FILES";
    case ConnectFailure::SECURE_SESSION: return "SECURE_SESSION";
    case ConnectFailure::CERTIFICATE: return "CERTIFICATE";
    case ConnectFailure::CERTIFICATE_REVOKED: return "CERTIFICATE_REVOKED";
    case ConnectFailure::CERTIFICATE_ADDRESS: return "CERTIFICATE_ADDRESS";
  }
  return "?";
}

const char* mode_of(Kind k) { return k == Kind::tls ? "tls" : "gmssl"; }
const char* name_of(Kind k) { return k == Kind::tls ? "TLS" : "NTLS"; }

// The console's working folder for one test: ssl/ and gmssl/ copied from the test PKI, made the
// current directory; the test may then remove or spoil files in it. The contexts of an earlier
// test are forgotten, so each test builds its own from its own files.
struct ClientDir {
  fs::path dir, back = fs::current_path();
  ClientDir() {
    forget_tls_contexts();
    char tmpl[] = "/tmp/vorn-client-dir-XXXXXX";
    dir = mkdtemp(tmpl);
    for (const char* sub : {"ssl", "gmssl"}) {
      fs::create_directory(dir / sub);
      for (const auto& e : fs::directory_iterator(fs::path(secure_test::pki(sub))))
        fs::copy_file(e.path(), dir / sub / e.path().filename());
    }
    fs::current_path(dir);
  }
  ~ClientDir() {
    fs::current_path(back);
    fs::remove_all(dir);
    forget_tls_contexts();
  }
  void remove(const std::string& rel) { fs::remove_all(dir / rel); }
  void write(const std::string& rel, const std::string& content) { std::ofstream(dir / rel) << content; }
  void copy_from_pki(const std::string& pki_rel, const std::string& rel) {
    fs::copy_file(secure_test::pki(pki_rel), dir / rel, fs::copy_options::overwrite_existing);
  }
};

// What the server presents: TLS by certificate file, NTLS by the stems of its two pairs in tlcp/.
struct Identity {
  std::string tls_cert, tls_key;
  std::string sign, enc;
};
const Identity GOOD = {"ssl/server.crt", "ssl/server.key", "srv-sign", "srv-enc"};
const Identity OTHER_CA = {"tls/other-server.crt", "tls/other-server.key", "other-sign", "other-enc"};
const Identity REVOKED = {"tls/revoked-server.crt", "tls/revoked-server.key", "revoked-sign", "srv-enc"};
const Identity ELSEWHERE = {"tls/elsewhere-server.crt", "tls/elsewhere-server.key", "elsewhere-sign",
                            "srv-enc"};

// A server context of either kind that checks client certificates against the test CA.
struct ServerContext {
  Kind kind;
  secure_test::SslCtx tls;
  tlcp::ContextPtr tlcp;
  ServerContext(Kind k, const Identity& id) : kind(k) {
    if (k == Kind::tls)
      tls = secure_test::tls_ctx(true, id.tls_cert, id.tls_key, "ssl/cacert.pem");
    else
      tlcp = secure_test::tlcp_ctx(true, id.sign, id.enc, "ca.crt");
  }
  secure::SessionPtr accept(int fd) const {
    return kind == Kind::tls ? secure::server_tls(tls.get(), fd) : secure::server_tlcp(*tlcp, fd);
  }
};

// The server's half of a secure login up to the handshake: the preamble, "K", the handshake.
// Returns the session, or null when the handshake failed (the client refused our certificate).
secure::SessionPtr serve_handshake(PeerSocket& s, const ServerContext& ctx) {
  const std::string preamble = s.read_exact(5);
  EXPECT_EQ(preamble, ctx.kind == Kind::tls ? "~tls~" : "gmssl");
  s.send("K");
  secure::SessionPtr session = ctx.accept(s.fd);
  if (!session || !secure::handshake(*session, 10000)) return nullptr;
  return session;
}

// Reads exactly n bytes from the session ("" plus what came on failure).
std::string session_read(secure::Session& s, size_t n) {
  std::string got(n, '\0');
  size_t have = 0;
  while (have < n) {
    const long r = secure::read(s, got.data() + have, n - have);
    if (r <= 0) break;
    have += static_cast<size_t>(r);
  }
  got.resize(have);
  return got;
}

bool session_send(secure::Session& s, const std::string& bytes) {
  return secure::write(s, bytes.data(), bytes.size()) == static_cast<long>(bytes.size());
}

Connection* connect_secure(uint16_t port, Kind kind, ConnectFailure* why, MessageLog* log,
                           const char* host = "127.0.0.1") {
  return connect_server({.mode = mode_of(kind),
                         .host = host,
                         .port = port,
                         .database = "test",
                         .user = "scott",
                         .password = "tiger",
                         .char_set = "GBK",
                         .secure = true,
                         .on_message = log ? log->callback() : MessageCallback{},
                         .failure = why});
}

// The login text the client sends for connect_secure, without its zero fill.
const std::string LOGIN_TEXT =
    "login database = test user='scott' password='tiger' char_set = 'GBK' auto_commit = 'on' version = '202'";

// The request bytes of a statement without parameters.
std::string request_of(const std::string& sql) {
  return Response()
      .tag('?')
      .i32(static_cast<int32_t>(sql.size()))
      .raw(sql)
      .raw(std::string(1, '\0'))
      .i32(0)
      .bytes();
}

// A response of `rows` one-column VARCHAR rows "row-N".
std::string rows_response(int rows) {
  Response r;
  r.columns({{"v", result::TYPE_CHAR}});
  for (int i = 0; i < rows; ++i) r.row({"row-" + std::to_string(i)});
  r.tag('K');
  return r.bytes();
}

}  // namespace

// ---- the working session: login, a large request, a large result, a lost connection ----

// The 256-byte login, a statement of more than 16 KiB (more than one record) and a result larger
// than the 64 KiB receive buffer, in both modes; then the server goes away and the next statement
// reports the lost connection.
TEST(SecureConnect, SessionCarriesLoginStatementsAndRows) {
  ClientDir dir;
  const std::string sql = "select '" + std::string(20000, 'q') + "' from t";
  constexpr int ROWS = 20000;
  for (Kind kind : {Kind::tls, Kind::tlcp}) {
    SCOPED_TRACE(name_of(kind));
    ServerContext ctx(kind, GOOD);
    std::string login, request;
    ScriptedPeer peer([&](PeerSocket& s) {
      secure::SessionPtr session = serve_handshake(s, ctx);
      ASSERT_TRUE(session);
      login = session_read(*session, 256);
      session_send(*session, "K");
      request = session_read(*session, request_of(sql).size());
      session_send(*session, rows_response(ROWS));
      session.reset();  // the server drops the connection
      s.close();
    });
    ConnectFailure why = ConnectFailure::CONNECT_FAILED;
    MessageLog log;
    Connection* c = connect_secure(peer.port(), kind, &why, &log);
    ASSERT_NE(c, nullptr) << why_text(why);
    EXPECT_EQ(why, ConnectFailure::NONE);
    EXPECT_EQ(c->use_tls, 1);
    EXPECT_EQ(c->channel_encrypted, 1);
    EXPECT_EQ(log.text(), "");

    result::ResultSet* r = execute_sql(c, sql.c_str());
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(result::result_row_count(r), ROWS);
    for (int i : {0, 1, ROWS / 2, ROWS - 1}) {
      const result::ResultRow* row = result::result_row_at(r, i);
      EXPECT_EQ(std::string(result::value_data(row, 0), result::value_length(row, 0)),
                "row-" + std::to_string(i));
    }
    result::result_free(r);
    peer.join();
    EXPECT_EQ(login, LOGIN_TEXT + std::string(256 - LOGIN_TEXT.size(), '\0'));
    EXPECT_EQ(request, request_of(sql));

    EXPECT_EQ(execute_sql(c, "select 1"), nullptr) << "the server is gone";
    EXPECT_FALSE(connection_open(c));
    close_connection(c);
  }
}
