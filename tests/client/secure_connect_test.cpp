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
#include "secure_login.h"

using namespace vorn;
using namespace vorn::client;
using secure::Kind;
using secure_test::session_read;
using testpeer::accept_preamble;
using testpeer::MessageLog;
using testpeer::PeerSocket;
using testpeer::request_of;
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
    case ConnectFailure::REVOCATION_LIST: return "REVOCATION_LIST";
    case ConnectFailure::SECURE_SESSION: return "SECURE_SESSION";
    case ConnectFailure::CERTIFICATE: return "CERTIFICATE";
    case ConnectFailure::CERTIFICATE_REVOKED: return "CERTIFICATE_REVOKED";
    case ConnectFailure::CERTIFICATE_ADDRESS: return "CERTIFICATE_ADDRESS";
    case ConnectFailure::TIMED_OUT: return "TIMED_OUT";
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
  accept_preamble(s, ctx.kind == Kind::tls ? "~tls~" : "gmssl");
  secure::SessionPtr session = ctx.accept(s.fd);
  if (!session || !secure::handshake(*session, 10000)) return nullptr;
  return session;
}

bool session_send(secure::Session& s, const std::string& bytes) {
  return secure::write(s, bytes.data(), bytes.size()) == static_cast<long>(bytes.size());
}

// The server's side of a whole secure login: the handshake, the 256-byte login read, `verdict`
// as the answer, then it waits until the client goes.
void serve_login(PeerSocket& s, const ServerContext& ctx, const char* verdict = "K") {
  secure::SessionPtr session = serve_handshake(s, ctx);
  ASSERT_TRUE(session);
  session_read(*session, 256);
  session_send(*session, verdict);
  session_read(*session, 1);  // until the client goes
}

Connection* connect_secure(uint16_t port, Kind kind, ConnectFailure* why, MessageLog* log,
                           const char* host = "127.0.0.1") {
  return testpeer::connect_secure(port, mode_of(kind), why, log, host, "GBK");
}

// The login text the client sends for connect_secure, without its zero fill.
const std::string LOGIN_TEXT =
    "login database = test user='scott' password='tiger' char_set = 'GBK' auto_commit = 'on' version = '202'";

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

// ---- the server's certificate ----

// Another CA, a revoked certificate (the loaded CRL is consulted) and a certificate for another
// address each stop the handshake with "Connect ssl server failed"; the login never goes out.
TEST(SecureConnect, ServerCertificateIsCheckedAgainstCaCrlAndAddress) {
  ClientDir dir;
  struct Case {
    const char* name;
    const Identity& id;
    ConnectFailure why;
  };
  const Case cases[] = {
      {"a certificate from another CA", OTHER_CA, ConnectFailure::CERTIFICATE},
      {"a revoked certificate", REVOKED, ConnectFailure::CERTIFICATE_REVOKED},
      {"a certificate for another address", ELSEWHERE, ConnectFailure::CERTIFICATE_ADDRESS},
  };
  for (Kind kind : {Kind::tls, Kind::tlcp}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(name_of(kind)) + ": " + k.name);
      ServerContext ctx(kind, k.id);
      bool handshake_ok = true;
      ScriptedPeer peer([&](PeerSocket& s) { handshake_ok = serve_handshake(s, ctx) != nullptr; });
      ConnectFailure why = ConnectFailure::NONE;
      MessageLog log;
      EXPECT_EQ(connect_secure(peer.port(), kind, &why, &log), nullptr);
      peer.join();
      EXPECT_EQ(why, k.why) << why_text(why);
      EXPECT_EQ(log.text(), "secure: Connect ssl server failed\n");
      EXPECT_FALSE(handshake_ok);
    }
  }
}

// The same server certificate passes when the address connected to is the one it names, and
// fails when the client reached it by a name it does not carry.
TEST(SecureConnect, HostNameConnectedToMustBeInTheCertificate) {
  ClientDir dir;
  for (Kind kind : {Kind::tls, Kind::tlcp}) {
    SCOPED_TRACE(name_of(kind));
    ServerContext ctx(kind, GOOD);
    ScriptedPeer peer([&](PeerSocket& s) { serve_handshake(s, ctx); });
    ConnectFailure why = ConnectFailure::NONE;
    MessageLog log;
    EXPECT_EQ(connect_secure(peer.port(), kind, &why, &log, "localhost"), nullptr);
    peer.join();
    EXPECT_EQ(why, ConnectFailure::CERTIFICATE_ADDRESS) << why_text(why);
  }
}

// ---- the files of each mode ----

// Each file missing or unusable stops the connect with its own message before anything is sent;
// a CRL that is not one is reported and skipped like a missing one.
TEST(SecureConnect, EachMissingOrBadFileHasItsMessageAndNothingIsSent) {
  struct Case {
    Kind kind;
    const char* file;
    const char* spoil;  // null: the file is removed; else its new content or "pki:PATH" to copy
    const char* message;
  };
  const Case cases[] = {
      {Kind::tls, "ssl/cacert.pem", nullptr, "Load CA certificate file failed"},
      {Kind::tls, "ssl/cacert.pem", "not a certificate\n", "Load CA certificate file failed"},
      {Kind::tls, "ssl/driver.crt", nullptr, "Load driver certificate file failed"},
      {Kind::tls, "ssl/driver.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "Load driver certificate file failed"},
      {Kind::tls, "ssl/driver.key", nullptr, "Load driver private key file failed"},
      {Kind::tls, "ssl/driver.key", "pki:tls/other-client.key", "Load driver private key file failed"},
      {Kind::tlcp, "gmssl/cacert.pem", nullptr, "Load CA certificate chain file failed"},
      {Kind::tlcp, "gmssl/cacert.pem", "garbage", "Load CA certificate chain file failed"},
      {Kind::tlcp, "gmssl/driver-sign.crt", nullptr, "Load driver signature certificate file failed"},
      {Kind::tlcp, "gmssl/driver-sign.key", nullptr, "Load driver signature private key file failed"},
      {Kind::tlcp, "gmssl/driver-sign.key", "pki:tlcp/cli-enc.key",
       "Load driver signature private key file failed"},
      {Kind::tlcp, "gmssl/driver-enc.crt", nullptr, "Load driver encrypt certificate file failed"},
      {Kind::tlcp, "gmssl/driver-enc.crt", "pki:ssl/driver.crt",
       "Load driver encrypt certificate file failed"},
      {Kind::tlcp, "gmssl/driver-enc.key", nullptr, "Load driver encrypt private key file failed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.file) + (k.spoil ? " spoiled" : " missing"));
    ClientDir dir;
    if (k.spoil == nullptr)
      dir.remove(k.file);
    else if (std::string(k.spoil).rfind("pki:", 0) == 0)
      dir.copy_from_pki(k.spoil + 4, k.file);
    else
      dir.write(k.file, k.spoil);
    ScriptedPeer peer([](PeerSocket& s) { s.wait_for_close(); });
    ConnectFailure why = ConnectFailure::NONE;
    MessageLog log;
    EXPECT_EQ(connect_secure(peer.port(), k.kind, &why, &log), nullptr);
    peer.join();
    EXPECT_EQ(why, ConnectFailure::SECURE_FILES) << why_text(why);
    EXPECT_EQ(log.text(), std::string("secure: ") + k.message + "\n");
    ASSERT_EQ(peer.transcripts().size(), 1u);
    EXPECT_EQ(peer.transcripts()[0], "") << "nothing goes out before the files are loaded";
  }
}

// What the connect goes on without, and what the set-up says about it: a missing CRL is reported;
// each mode reads only its own folder (TLS works without gmssl/, NTLS without ssl/).
TEST(SecureConnect, ConnectGoesOnWithoutACrlOrTheOtherModesFolder) {
  struct Case {
    const char* what;
    Kind kind;
    const char* file;   // removed, or written with `spoil`
    const char* spoil;  // null: the file is removed
    const char* messages;
  };
  const Case cases[] = {
      {"no CRL", Kind::tls, "ssl/crl.pem", nullptr,
       "secure: Load CA certificate revocation list file failed\n"},
      {"no CRL", Kind::tlcp, "gmssl/crl.pem", nullptr,
       "secure: Load CA certificate revocation list chain file failed\n"},
      {"no gmssl/", Kind::tls, "gmssl", nullptr, ""},
      {"no ssl/", Kind::tlcp, "ssl", nullptr, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(name_of(k.kind)) + ": " + k.what);
    ClientDir dir;
    if (k.spoil)
      dir.write(k.file, k.spoil);
    else
      dir.remove(k.file);
    ServerContext ctx(k.kind, GOOD);
    ScriptedPeer peer([&](PeerSocket& s) { serve_login(s, ctx); });
    ConnectFailure why = ConnectFailure::NONE;
    MessageLog log;
    Connection* c = connect_secure(peer.port(), k.kind, &why, &log);
    EXPECT_NE(c, nullptr) << why_text(why);
    close_connection(c);
    peer.join();
    EXPECT_EQ(log.text(), k.messages);
  }
}

// A CRL file that is there but cannot be read or parsed stops the connect with its message before
// anything is sent, in both modes: revocation never fails open. Only a missing file lets the
// connect go on (above). Once the file is fixed, the next connect builds the context and logs in.
TEST(SecureConnect, ACrlFileThatCannotBeReadRefusesTheConnect) {
  struct Spoil {
    const char* what;
    void (*apply)(const fs::path& crl);
    bool fails_as_root;  // root reads a file of mode 000
  };
  const Spoil spoils[] = {
      {"corrupt bytes", [](const fs::path& p) { std::ofstream(p) << "no revocation list here\n"; }, true},
      {"a damaged PEM",
       [](const fs::path& p) {
         std::ofstream(p) << "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n";
       },
       true},
      {"an empty file", [](const fs::path& p) { std::ofstream{p}; }, true},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, true},
      {"a link to nothing", [](const fs::path& p) { fs::create_symlink("nowhere.pem", p); }, true},
      {"mode 000", [](const fs::path& p) { fs::permissions(p, fs::perms::none); }, false},
  };
  for (Kind kind : {Kind::tls, Kind::tlcp}) {
    const std::string crl = kind == Kind::tls ? "ssl/crl.pem" : "gmssl/crl.pem";
    const std::string said = kind == Kind::tls
                                 ? "secure: Load CA certificate revocation list file failed\n"
                                 : "secure: Load CA certificate revocation list chain file failed\n";
    for (const Spoil& k : spoils) {
      SCOPED_TRACE(std::string(name_of(kind)) + ": " + k.what);
      if (!k.fails_as_root && ::geteuid() == 0) continue;  // root reads it: not a failure to show here
      ClientDir dir;
      if (std::string(k.what) != "mode 000") dir.remove(crl);
      k.apply(dir.dir / crl);
      ScriptedPeer peer([](PeerSocket& s) { s.wait_for_close(); });
      ConnectFailure why = ConnectFailure::NONE;
      MessageLog log;
      EXPECT_EQ(connect_secure(peer.port(), kind, &why, &log), nullptr);
      peer.join();
      EXPECT_EQ(why, ConnectFailure::REVOCATION_LIST) << why_text(why);
      EXPECT_EQ(log.text(), said);
      ASSERT_EQ(peer.transcripts().size(), 1u);
      EXPECT_EQ(peer.transcripts()[0], "") << "nothing goes out with a broken revocation list";

      dir.remove(crl);  // (a mode 000 file is removed like any other)
      dir.copy_from_pki(crl, crl);
      ServerContext ctx(kind, GOOD);
      ScriptedPeer good([&](PeerSocket& s) { serve_login(s, ctx); });
      Connection* c = connect_secure(good.port(), kind, &why, &log);
      EXPECT_NE(c, nullptr) << why_text(why);
      close_connection(c);
      good.join();
    }
  }
}

// A context whose set-up failed is built again from the files at the next connect; once built it
// is kept (the files are not read again).
TEST(SecureConnect, FailedContextIsRebuiltAndABuiltOneIsKept) {
  for (Kind kind : {Kind::tls, Kind::tlcp}) {
    SCOPED_TRACE(name_of(kind));
    ClientDir dir;
    const std::string key = kind == Kind::tls ? "ssl/driver.key" : "gmssl/driver-enc.key";
    const std::string folder = kind == Kind::tls ? "ssl" : "gmssl";
    dir.remove(key);
    ServerContext ctx(kind, GOOD);
    int accepted = 0;
    ScriptedPeer peer(
        [&](PeerSocket& s) {
          if (accepted++ == 0) {  // the attempt without the key sends nothing
            s.wait_for_close();
            return;
          }
          serve_login(s, ctx);
        },
        3);
    MessageLog log;
    EXPECT_EQ(connect_secure(peer.port(), kind, nullptr, &log), nullptr);
    EXPECT_NE(log.text(), "");
    dir.copy_from_pki(kind == Kind::tls ? "ssl/driver.key" : "gmssl/driver-enc.key", key);
    MessageLog second;
    Connection* c = connect_secure(peer.port(), kind, nullptr, &second);
    EXPECT_NE(c, nullptr) << "the fixed file is read at the next attempt";
    close_connection(c);
    EXPECT_EQ(second.text(), "");
    dir.remove(folder);
    c = connect_secure(peer.port(), kind, nullptr, nullptr);
    EXPECT_NE(c, nullptr) << "the built context is kept: its files are not needed again";
    close_connection(c);
    peer.join();
  }
}

// ---- the session set-up in its order ----

TEST(SecureConnect, PreambleRefusalHandshakeBreakAndLoginRefusal) {
  ClientDir dir;
  enum class Peer { REFUSES_MODE, CLOSES_AFTER_K, REFUSES_LOGIN };
  struct Case {
    const char* name;
    Peer peer;
    ConnectFailure why;
    const char* messages;
  };
  const Case cases[] = {
      {"a reply other than K to the preamble", Peer::REFUSES_MODE, ConnectFailure::MODE_NOT_OFFERED, ""},
      {"the server goes away during the handshake", Peer::CLOSES_AFTER_K, ConnectFailure::CONNECTION_LOST,
       "secure: Connect ssl server failed\n"},
      {"the login refused after the handshake", Peer::REFUSES_LOGIN, ConnectFailure::LOGIN_REFUSED, ""},
  };
  for (Kind kind : {Kind::tls, Kind::tlcp}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(name_of(kind)) + ": " + k.name);
      ServerContext ctx(kind, GOOD);
      ScriptedPeer peer([&](PeerSocket& s) {
        if (k.peer != Peer::REFUSES_LOGIN) {
          s.read_exact(5);
          s.send(k.peer == Peer::REFUSES_MODE ? "E" : "K");
          if (k.peer == Peer::REFUSES_MODE) s.wait_for_close();
          // Closes once the client's first handshake message is read: an end of stream, not a
          // reset for unread bytes.
          if (k.peer == Peer::CLOSES_AFTER_K) s.read_some();
          return;
        }
        serve_login(s, ctx, "E");
      });
      ConnectFailure why = ConnectFailure::NONE;
      MessageLog log;
      EXPECT_EQ(connect_secure(peer.port(), kind, &why, &log), nullptr);
      peer.join();
      EXPECT_EQ(why, k.why) << why_text(why);
      EXPECT_EQ(log.text(), k.messages);
      if (k.peer == Peer::REFUSES_MODE) {
        EXPECT_EQ(peer.transcripts()[0], kind == Kind::tls ? "~tls~" : "gmssl") << "only the preamble";
      }
    }
  }
}
