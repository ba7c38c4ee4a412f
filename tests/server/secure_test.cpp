// vornd's TLS ("~tls~") and NTLS ("gmssl") on its one port, with the folder of --tls-dir made by
// scripts/make-test-pki: login and statements through the session (a large statement, a large
// result), a refused password, clients without a certificate or from another CA refused at the
// handshake, the modes refused when vornd has no certificates, and a folder vornd cannot use.
#include <gtest/gtest.h>
#include <signal.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "../support/vornd_fixture.h"
#include "proc_probe.h"
#include "raw_client.h"
#include "tlcp/tlcp.h"

using vorn::testprobe::occurrences_in_memory;
using vorn::testraw::RawClient;
using vorn::testsupport::Vornd;
using vorn::testsupport::VorndConfig;
namespace secure = vorn::secure;
namespace tlcp = vorn::tlcp;

namespace {

// A client that vornd refused may still write (the login after a TLS 1.3 handshake the server
// then ends): that must be a failed write, not the end of the test process.
const bool SIGPIPE_IGNORED = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// One PKI per test process, removed at exit.
const std::string& pki_dir() {
  struct Dir {
    std::string path;
    Dir() {
      char tmpl[] = "/tmp/vornd-secure-test-XXXXXX";
      if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
      path = tmpl;
      const std::string cmd =
          std::string(VORN_SOURCE_DIR) + "/scripts/make-test-pki '" + path + "' >/dev/null 2>&1";
      if (system(cmd.c_str()) != 0) throw std::runtime_error("make-test-pki failed");
    }
    ~Dir() { std::filesystem::remove_all(path); }
  };
  static Dir d;
  return d.path;
}

// What the client presents: the console's own files, none, or a certificate of another CA.
enum class ClientCert { console, none, other_ca };

// A client's contexts for both modes, as the console builds them from ssl/ and gmssl/.
struct ClientContexts {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls{nullptr, SSL_CTX_free};
  tlcp::ContextPtr ntls;

  explicit ClientContexts(ClientCert cert) {
    const std::string d = pki_dir();
    tls.reset(SSL_CTX_new(TLS_client_method()));
    bool ok = SSL_CTX_load_verify_locations(tls.get(), (d + "/ssl/cacert.pem").c_str(), nullptr) == 1 &&
              X509_STORE_load_file(SSL_CTX_get_cert_store(tls.get()), (d + "/ssl/crl.pem").c_str()) == 1;
    X509_STORE_set_flags(SSL_CTX_get_cert_store(tls.get()),
                         X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    ntls = tlcp::context_new(tlcp::Role::client);
    ok = ok && tlcp::context_load_ca(*ntls, d + "/gmssl/cacert.pem") &&
         tlcp::context_load_crl(*ntls, d + "/gmssl/crl.pem");
    if (cert == ClientCert::console) {
      ok = ok &&
           SSL_CTX_use_certificate_file(tls.get(), (d + "/ssl/driver.crt").c_str(), SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_use_PrivateKey_file(tls.get(), (d + "/ssl/driver.key").c_str(), SSL_FILETYPE_PEM) == 1 &&
           tlcp::context_use_sign_cert(*ntls, d + "/gmssl/driver-sign.crt") &&
           tlcp::context_use_sign_key(*ntls, d + "/gmssl/driver-sign.key") &&
           tlcp::context_use_enc_cert(*ntls, d + "/gmssl/driver-enc.crt") &&
           tlcp::context_use_enc_key(*ntls, d + "/gmssl/driver-enc.key");
    } else if (cert == ClientCert::other_ca) {
      ok = ok &&
           SSL_CTX_use_certificate_file(tls.get(), (d + "/tls/other-client.crt").c_str(), SSL_FILETYPE_PEM) ==
               1 &&
           SSL_CTX_use_PrivateKey_file(tls.get(), (d + "/tls/other-client.key").c_str(), SSL_FILETYPE_PEM) ==
               1 &&
           tlcp::context_use_sign_cert(*ntls, d + "/tlcp/other-sign.crt") &&
           tlcp::context_use_sign_key(*ntls, d + "/tlcp/other-sign.key") &&
           tlcp::context_use_enc_cert(*ntls, d + "/tlcp/other-enc.crt") &&
           tlcp::context_use_enc_key(*ntls, d + "/tlcp/other-enc.key");
    }
    if (!ok) throw std::runtime_error("cannot build the client contexts");
  }
};

// vornd logs a session's refusal when it happens, which may be just after the client saw it.
bool eventually_logged(const Vornd& srv, const std::string& text, int ms = 5000) {
  for (int i = 0; i < ms / 50; ++i) {
    if (srv.log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

VorndConfig with_tls_dir(const std::string& dir) {
  VorndConfig cfg;
  cfg.args = {"--tls-dir", dir};
  return cfg;
}

class VorndSecure : public ::testing::TestWithParam<secure::Kind> {
 protected:
  // Connects, runs the preamble and handshake; false with why when either fails.
  bool open(RawClient& c, const Vornd& srv, const ClientContexts& ctx, std::string& why,
            char* reply = nullptr) {
    char r = 0;
    const bool ok =
        c.connect(srv.port()) && c.start_secure(GetParam(), ctx.tls.get(), ctx.ntls.get(), r, why);
    if (reply) *reply = r;
    return ok;
  }
  // Opens c as the console does, with its own certificate files.
  void open_as_console(RawClient& c, const Vornd& srv) {
    std::string why;
    ASSERT_TRUE(open(c, srv, console_, why)) << why;
  }

  const ClientContexts console_{ClientCert::console};
};

std::string kind_name(const ::testing::TestParamInfo<secure::Kind>& i) {
  return i.param == secure::Kind::tls ? "tls" : "ntls";
}

TEST_P(VorndSecure, LoginAndStatementsRunThroughTheSession) {
  Vornd srv(with_tls_dir(pki_dir()));
  ASSERT_TRUE(srv.running()) << srv.error();
  RawClient c;
  ASSERT_NO_FATAL_FAILURE(open_as_console(c, srv));
  ASSERT_EQ(c.login("test", srv.user(), srv.password()), 'K');

  bool ok = false;
  c.run("create table t(a integer, b varchar(40))", &ok);
  ASSERT_TRUE(ok);
  // A statement far over one record (16 KiB) and a result of many records.
  std::string insert =
      "insert into t with recursive n(i) as (select 1 union all select i + 1 from n where i < 100000) "
      "select i, 'row ' || i from n where '" +
      std::string(40000, 'x') + "' <> ''";
  c.run(insert, &ok);
  ASSERT_TRUE(ok);
  auto r = c.run("select a, b from t order by a", &ok);
  ASSERT_TRUE(ok);
  ASSERT_FALSE(r.empty());
  ASSERT_EQ(r[0].tag, 'A');
  ASSERT_EQ(r[0].rows.size(), 100000u);
  EXPECT_EQ(r[0].rows.back()[1], "row 100000");
}

TEST_P(VorndSecure, AWrongPasswordIsRefusedThroughTheSession) {
  Vornd srv(with_tls_dir(pki_dir()));
  ASSERT_TRUE(srv.running()) << srv.error();
  RawClient c;
  ASSERT_NO_FATAL_FAILURE(open_as_console(c, srv));
  const char reply = c.login("test", srv.user(), "not-the-password");
  EXPECT_NE(reply, 'K');
  EXPECT_NE(reply, 0) << "the refusal arrives through the session";
}

// The login text is decrypted where the session reads it: no copy of the password stays in
// vornd's memory, neither while the session is open nor after it ended, nor after a refusal.
TEST_P(VorndSecure, NoPasswordStaysInTheServersMemory) {
  VorndConfig cfg = with_tls_dir(pki_dir());
  cfg.password = "Pw-s8Vt2nQ4-secret";
  const std::string wrong = "Wrong-3kHb7xR-guess";
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  {
    RawClient refused;
    ASSERT_NO_FATAL_FAILURE(open_as_console(refused, srv));
    EXPECT_NE(refused.login("test", srv.user(), wrong), 'K');
  }
  RawClient c;
  ASSERT_NO_FATAL_FAILURE(open_as_console(c, srv));
  ASSERT_EQ(c.login("test", srv.user(), cfg.password), 'K');
  bool ok = false;
  c.run("select 1 from dual", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(occurrences_in_memory(srv.pid(), cfg.password), 0) << "while the session is open";
  EXPECT_EQ(occurrences_in_memory(srv.pid(), wrong), 0) << "after the refused login";
  c.sec.reset();
  ::close(c.fd);
  c.fd = -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the session ends
  EXPECT_EQ(occurrences_in_memory(srv.pid(), cfg.password), 0) << "after the session ended";
}

TEST_P(VorndSecure, ClientsWithoutAnAcceptedCertificateAreRefused) {
  Vornd srv(with_tls_dir(pki_dir()));
  ASSERT_TRUE(srv.running()) << srv.error();
  for (ClientCert cert : {ClientCert::none, ClientCert::other_ca}) {
    SCOPED_TRACE(cert == ClientCert::none ? "no certificate" : "certificate of another CA");
    ClientContexts ctx(cert);
    RawClient c;
    std::string why;
    // TLS 1.3 lets the client finish its handshake first; the server's refusal then ends the
    // session before any login reply.
    if (open(c, srv, ctx, why)) { EXPECT_EQ(c.login("test", srv.user(), srv.password()), 0); }
  }
  EXPECT_TRUE(eventually_logged(srv, "handshake failed"));
}

// The send time-out holds through the session as over plain TCP: a client that reads nothing of a
// large result loses its session once the time-out has passed with the socket's buffers full.
TEST_P(VorndSecure, AClientThatReadsNothingLosesItsSession) {
  VorndConfig cfg = with_tls_dir(pki_dir());
  cfg.args.insert(cfg.args.end(), {"--send-timeout", "2"});
  Vornd srv(cfg);
  ASSERT_TRUE(srv.running()) << srv.error();
  RawClient c;
  ASSERT_NO_FATAL_FAILURE(open_as_console(c, srv));
  ASSERT_EQ(c.login("test", srv.user(), srv.password()), 'K');
  ASSERT_TRUE(
      c.send_statement("with recursive n(i) as (select 1 union all select i+1 from n where i < 300000) "
                       "select i, printf('%060d', i) from n"));
  // Bound: the buffers fill within moments, then one time-out; 12 s leaves room for a loaded
  // machine under the sanitizers, not for a session that waits the time-out again and again.
  EXPECT_TRUE(eventually_logged(srv, "ended: send failed", 12000)) << srv.log();
}

TEST_P(VorndSecure, RefusedWhenVorndHasNoCertificates) {
  Vornd srv;  // no --tls-dir
  ASSERT_TRUE(srv.running()) << srv.error();
  RawClient c;
  std::string why;
  char reply = 0;
  EXPECT_FALSE(open(c, srv, console_, why, &reply));
  EXPECT_NE(reply, 'K');
  EXPECT_NE(reply, 0) << "a refusal byte, not a silent close";
}

INSTANTIATE_TEST_SUITE_P(Both, VorndSecure, ::testing::Values(secure::Kind::tls, secure::Kind::tlcp),
                         kind_name);

TEST(VorndSecureStart, AFolderItCannotUseStopsTheStart) {
  namespace fs = std::filesystem;
  const fs::path base =
      fs::path(pki_dir()).parent_path() / (fs::path(pki_dir()).filename().string() + "-broken");
  struct Case {
    const char* what;
    const char* remove;  // relative to the copy; "" removes nothing
    const char* corrupt;
    const char* expected;
  } cases[] = {
      {"no TLS key", "ssl/server.key", "", "server.key"},
      {"no NTLS encryption certificate", "gmssl/server-enc.crt", "", "server-enc.crt"},
      {"an unreadable CRL", "", "ssl/crl.pem", "crl.pem"},
      {"neither folder", "*", "", "neither"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base);
    fs::create_directories(base);
    if (std::string(c.remove) != "*") {
      fs::copy(pki_dir(), base, fs::copy_options::recursive);
      if (*c.remove) fs::remove(base / c.remove);
      if (*c.corrupt)
        std::ofstream(base / c.corrupt) << "-----BEGIN X509 CRL-----\nnot base64\n-----END X509 CRL-----\n";
    }
    VorndConfig cfg = with_tls_dir(base.string());
    cfg.check_exit = false;
    cfg.ready_timeout_ms = 5000;
    Vornd srv(cfg);
    EXPECT_FALSE(srv.running());
    EXPECT_NE(srv.error().find(c.expected), std::string::npos) << srv.error();
  }
  fs::remove_all(base);
}

}  // namespace
