// The engine's client against its own server over 127.0.0.1, on a fresh PKI from the project's
// script: both suites with and without client authentication, each certificate failure with its
// own error, and peers that stall, close early or send garbage.
#include "test_util.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <future>
#include <thread>

using namespace vorn::tlcp;
using namespace tlcp_test;

namespace {

std::string pki(const std::string& name) { return pki_dir() + "/" + name; }

// Loads a certificate into a context without the load step's own role check, to make a server
// that presents what a misconfigured or hostile peer would.
void force_cert(Context& ctx, const std::string& path, bool signing) {
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  ASSERT_NE(x, nullptr);
  // A reference to the context's own pointer, so the old certificate is freed and the new one
  // passes to the context. The DER copy filled below has to be replaced with it, or the context
  // would hold two different certificates.
  X509*& slot = signing ? ctx.sign_cert : ctx.enc_cert;
  X509_free(slot);
  slot = x;
  unsigned char* p = nullptr;
  // With p null, i2d_X509 allocates the buffer itself and leaves p at its start; it has to be
  // given back with OPENSSL_free once copied.
  const int n = i2d_X509(x, &p);
  (signing ? ctx.sign_cert_der : ctx.enc_cert_der).assign(p, p + n);
  OPENSSL_free(p);
}

struct ServerFiles {
  std::string sign, enc;
  bool verify;
  std::string crl;
  bool force;  // load the certificates without the load step's role check
  // The defaults describe a working server that does not verify clients, so a test names just the
  // leading values it changes: {"int-sign", "int-enc"} replaces the two certificates and keeps the
  // rest. Certificate names have no extension, as .crt and .key are added later; the CRL name is
  // complete.
  ServerFiles(std::string s = "srv-sign", std::string e = "srv-enc", bool v = false, std::string c = "",
              bool f = false)
      : sign(std::move(s)), enc(std::move(e)), verify(v), crl(std::move(c)), force(f) {}
};

// Builds a server context from names in the test PKI. It returns a value, so it cannot use ASSERT:
// a failed load is reported with its detail text and the context is returned all the same.
ContextPtr server_ctx(const ServerFiles& f) {
  ContextPtr c = context_new(Role::server);
  std::string d;
  if (f.force) {
    force_cert(*c, pki(f.sign + ".crt"), true);
    force_cert(*c, pki(f.enc + ".crt"), false);
  } else {
    EXPECT_TRUE(context_use_sign_cert(*c, pki(f.sign + ".crt"), &d)) << d;
    EXPECT_TRUE(context_use_enc_cert(*c, pki(f.enc + ".crt"), &d)) << d;
  }
  // Keys come after the certificates because a key is compared with the certificate already loaded
  // for the same role.
  EXPECT_TRUE(context_use_sign_key(*c, pki(f.sign + ".key"), &d)) << d;
  EXPECT_TRUE(context_use_enc_key(*c, pki(f.enc + ".key"), &d)) << d;
  // Without verification the server gets no CA at all. The ECDHE test relies on this, both when it
  // adds a CA by hand and when it leaves it out.
  if (f.verify) { EXPECT_TRUE(context_load_ca(*c, pki("ca.crt"), &d)) << d; }
  if (!f.crl.empty()) { EXPECT_TRUE(context_load_crl(*c, pki(f.crl), &d)) << d; }
  context_set_verify_peer(*c, f.verify);
  context_set_timeout_ms(*c, 10000);
  return c;
}

struct ClientFiles {
  std::string ca, crl;
  std::string sign, enc;  // sign empty: no client certificates
  ClientFiles(std::string a = "ca.crt", std::string c = "", std::string s = "cli-sign",
              std::string e = "cli-enc")
      : ca(std::move(a)), crl(std::move(c)), sign(std::move(s)), enc(std::move(e)) {}
};

// Builds a client context. The CA is loaded in every case, since a client session cannot be made
// without one.
ContextPtr client_ctx(const ClientFiles& f) {
  ContextPtr c = context_new(Role::client);
  std::string d;
  EXPECT_TRUE(context_load_ca(*c, pki(f.ca), &d)) << d;
  if (!f.crl.empty()) { EXPECT_TRUE(context_load_crl(*c, pki(f.crl), &d)) << d; }
  // An empty signature name leaves out both pairs, even though enc still has its default;
  // {"ca.crt", "", ""} is thus a client with no certificates.
  if (!f.sign.empty()) {
    EXPECT_TRUE(context_use_sign_cert(*c, pki(f.sign + ".crt"), &d)) << d;
    EXPECT_TRUE(context_use_sign_key(*c, pki(f.sign + ".key"), &d)) << d;
    EXPECT_TRUE(context_use_enc_cert(*c, pki(f.enc + ".crt"), &d)) << d;
    EXPECT_TRUE(context_use_enc_key(*c, pki(f.enc + ".key"), &d)) << d;
  }
  context_set_timeout_ms(*c, 10000);
  return c;
}

// Runs both handshakes on a loopback pair; the server in a thread.
struct Pairing {
  int cfd = -1, sfd = -1;
  SessionPtr client, server;
  bool client_ok = false, server_ok = false;

  // Returns only when both handshakes have ended, so tests can read the flags and errors without
  // locking: server_ok is written in the thread and read after the join. A failed handshake is not
  // a test failure here; the caller decides what it expected.
  Pairing(const Context& cctx, const Context& sctx, const std::string& name = "127.0.0.1") {
    std::tie(cfd, sfd) = tcp_pair();
    client = session_new(cctx);
    server = session_new(sctx);
    EXPECT_TRUE(client && server);
    // Leaves both flags false, so a test that expects success stops at its own assertion.
    if (!client || !server) return;
    session_set_fd(*client, cfd);
    session_set_fd(*server, sfd);
    session_set_peer_name(*client, name);
    std::thread t([&] {
      server_ok = session_accept(*server);
      // A failed server closes its socket, as any server would, so the client is not left waiting.
      if (!server_ok) shutdown(sfd, SHUT_RDWR);
    });
    client_ok = session_connect(*client);
    // Ends the server's wait if the client gave up first; otherwise the join below could last
    // until the server's time-out.
    if (!client_ok) shutdown(cfd, SHUT_RDWR);
    t.join();
  }
  ~Pairing() {
    close(cfd);
    close(sfd);
  }
};

// One run of the Live test. client_auth sets both sides at once: whether the server verifies
// clients and whether the client has certificates to show.
struct LiveCase {
  uint16_t suite;
  bool client_auth;
};

// GoogleTest finds this through the type's namespace and prints it for a failing parameter in
// place of the raw bytes.
void PrintTo(const LiveCase& c, std::ostream* os) {
  *os << suite_name(c.suite) << (c.client_auth ? " with client authentication" : "");
}

class Live : public ::testing::TestWithParam<LiveCase> {};

TEST_P(Live, HandshakeThenDataBothWaysThenOrderlyClose) {
  const LiveCase c = GetParam();
  ServerFiles sf;
  sf.verify = c.client_auth;
  ContextPtr sctx = server_ctx(sf);
  ClientFiles cf;
  if (!c.client_auth) cf.sign.clear();
  ContextPtr cctx = client_ctx(cf);
  // Just the client is narrowed to the one suite. The server keeps its defaults, so this also
  // shows that they include every suite in the list of cases.
  ASSERT_TRUE(context_set_suites(*cctx, {c.suite}));
  Pairing p(*cctx, *sctx);
  ASSERT_TRUE(p.client_ok) << session_error_text(*p.client);
  ASSERT_TRUE(p.server_ok) << session_error_text(*p.server);
  EXPECT_EQ(session_suite(*p.client), c.suite);
  EXPECT_EQ(session_suite(*p.server), c.suite);
  EXPECT_EQ(session_version(*p.client), 0x0101);
  EXPECT_EQ(session_peer_authenticated(*p.server), c.client_auth);

  // More than one record each way, and a read smaller than a record.
  Bytes big(100000);
  random_bytes(big.data(), big.size());
  // The server needs its own thread because the client writes all 100000 bytes before it reads any
  // back. At 16384 bytes per record that is at least seven records each way.
  std::thread echo([&] {
    Bytes buf(70000);
    size_t got = 0;
    while (got < big.size()) {
      const long n = session_read(*p.server, buf.data(), buf.size());
      // Leaves the thread on an error or an early end, rather than loop for bytes that will not
      // come.
      if (n <= 0) return;
      got += static_cast<size_t>(n);
      if (session_write(*p.server, buf.data(), static_cast<size_t>(n)) != n) return;
    }
    uint8_t b;
    EXPECT_EQ(session_read(*p.server, &b, 1), 0);  // the client's close_notify
    session_close(*p.server);
  });
  ASSERT_EQ(session_write(*p.client, big.data(), big.size()), static_cast<long>(big.size()));
  Bytes back;
  // Smaller than a full record, so what remains of a decrypted record must be kept for the next
  // read.
  uint8_t buf[1000];
  while (back.size() < big.size()) {
    const long n = session_read(*p.client, buf, sizeof buf);
    ASSERT_GT(n, 0) << session_error_text(*p.client);
    back.insert(back.end(), buf, buf + n);
  }
  EXPECT_EQ(back, big);
  // The closing order matters: this close lets the echo thread's one-byte read return 0, and the
  // server then sends its own close_notify, for which the client waits next. Reading must
  // therefore still work after the local close, while writing, checked at the end, must not.
  session_close(*p.client);
  EXPECT_EQ(session_read(*p.client, buf, sizeof buf), 0);  // the server's close_notify
  echo.join();
  EXPECT_EQ(session_write(*p.client, "x", 1), -1);
}

INSTANTIATE_TEST_SUITE_P(Suites, Live,
                         ::testing::Values(LiveCase{ECC_SM4_CBC_SM3, false}, LiveCase{ECC_SM4_CBC_SM3, true},
                                           LiveCase{ECC_SM4_GCM_SM3, false}, LiveCase{ECC_SM4_GCM_SM3, true},
                                           LiveCase{ECDHE_SM4_CBC_SM3, true}),
                         [](const ::testing::TestParamInfo<LiveCase>& i) {
                           // Gives names such as cbc_client_auth and gcm_server_auth_only; both
                           // parts are needed, because two of the suites appear twice.
                           return std::string(i.param.suite == ECC_SM4_CBC_SM3   ? "cbc"
                                              : i.param.suite == ECC_SM4_GCM_SM3 ? "gcm"
                                                                                 : "ecdhe") +
                                  (i.param.client_auth ? "_client_auth" : "_server_auth_only");
                         });

// After the handshake: what the peers may send between data records (empty records, warnings, a
// HelloRequest) is passed over; what they may not ends the read with its own error; a connection
// cut without close_notify is not mistaken for an orderly end.
TEST(DataPhase, RecordsBetweenTheDataAreHandledOneByOne) {
  // Alert bodies are a level and a description, with level 1 a warning and 2 fatal. Two empty
  // records in a row are passed over but 40 are not, so the reader has a limit somewhere between,
  // and a peer cannot keep it busy for ever without sending data.
  struct Case {
    const char* what;
    std::vector<std::pair<uint8_t, Bytes>> records;  // sent by the server through its own keys
    bool then_cut;
    long want;  // what the client's read returns
    Error error;
  } cases[] = {
      {"empty records before data",
       {{CT_APPDATA, {}}, {CT_APPDATA, {}}, {CT_APPDATA, {'h', 'i'}}},
       false,
       2,
       Error::none},
      {"a warning before data", {{CT_ALERT, {1, 90}}, {CT_APPDATA, {'h', 'i'}}}, false, 2, Error::none},
      {"a HelloRequest before data",
       {{CT_HANDSHAKE, {HT_HELLO_REQUEST, 0, 0, 0}}, {CT_APPDATA, {'h', 'i'}}},
       false,
       2,
       Error::none},
      {"close_notify", {{CT_ALERT, {1, 0}}}, false, 0, Error::none},
      {"a fatal alert", {{CT_ALERT, {2, 80}}}, false, -1, Error::peer_alert},
      {"a ChangeCipherSpec", {{CT_CCS, {1}}}, false, -1, Error::unexpected_message},
      {"a Finished",
       {{CT_HANDSHAKE, {HT_FINISHED, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
       false,
       -1,
       Error::unexpected_message},
      {"a malformed alert", {{CT_ALERT, {1}}}, false, -1, Error::decode},
      {"endless empty records", std::vector<std::pair<uint8_t, Bytes>>(40, {CT_APPDATA, {}}), false, -1,
       Error::unexpected_message},
      {"the connection cut without close_notify", {}, true, -1, Error::closed},
  };
  ContextPtr sctx = server_ctx({});
  ContextPtr cctx = client_ctx({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The contexts are shared but the connection is new for each case, since many of the cases end
    // it.
    Pairing p(*cctx, *sctx);
    ASSERT_TRUE(p.client_ok && p.server_ok);
    // send_record is used because session_write could not produce alerts, handshake messages or
    // empty records on demand.
    for (const auto& [type, body] : c.records) ASSERT_TRUE(send_record(*p.server, type, body));
    // Closes the sending direction at the socket, below the protocol. The client must report this
    // as -1 with Error::closed, where a close_notify gives 0 and no error. In the other cases the
    // socket stays open, so the result has to come from the records alone.
    if (c.then_cut) shutdown(p.sfd, SHUT_WR);
    char buf[16];
    EXPECT_EQ(session_read(*p.client, buf, sizeof buf), c.want) << session_error_text(*p.client);
    EXPECT_EQ(session_error(*p.client), c.error) << session_error_text(*p.client);
  }
}

// The SM2 key exchange needs the client's encryption key pair: the server asks for the
// certificates even when not told to verify clients, and neither side goes ahead without them.
TEST(Live, EcdheAlwaysAuthenticatesTheClient) {
  ContextPtr sctx = server_ctx({});
  // Verification stays off in this context; the CA is there so that the server is able to check
  // the client's certificates when the suite calls for them.
  ASSERT_TRUE(context_load_ca(*sctx, pki("ca.crt")));
  ContextPtr cctx = client_ctx({});
  ASSERT_TRUE(context_set_suites(*cctx, {ECDHE_SM4_CBC_SM3}));
  {
    Pairing p(*cctx, *sctx);
    ASSERT_TRUE(p.client_ok) << session_error_text(*p.client);
    ASSERT_TRUE(p.server_ok) << session_error_text(*p.server);
    EXPECT_EQ(session_suite(*p.server), ECDHE_SM4_CBC_SM3);
    EXPECT_TRUE(session_peer_authenticated(*p.server));
    ASSERT_EQ(session_write(*p.client, "ping", 4), 4);
    char buf[8];
    EXPECT_EQ(session_read(*p.server, buf, sizeof buf), 4);
  }
  // A client without certificates does not offer it; a server without a CA file does not choose it.
  ContextPtr bare = client_ctx({"ca.crt", "", ""});
  ASSERT_TRUE(context_set_suites(*bare, {ECDHE_SM4_CBC_SM3}));
  {
    // ECDHE is the one suite this client allows, and it cannot offer it, so nothing is left to
    // offer and the client fails on its own configuration.
    Pairing p(*bare, *sctx);
    EXPECT_EQ(session_error(*p.client), Error::not_configured);
  }
  ContextPtr no_ca = server_ctx({});
  // This time the client is fully equipped and does offer the suite. The server lacks the CA to
  // check it with, so it treats the suite as one it does not share.
  Pairing p(*cctx, *no_ca);
  EXPECT_EQ(session_error(*p.server), Error::no_shared_suite);
}

TEST(Live, DefaultsNegotiateGcmAndServerHonoursClientPreference) {
  ContextPtr sctx = server_ctx({});
  ContextPtr cctx = client_ctx({});
  {
    Pairing p(*cctx, *sctx);
    ASSERT_TRUE(p.client_ok) << session_error_text(*p.client);
    EXPECT_EQ(session_suite(*p.client), ECC_SM4_GCM_SM3);
  }
  // The server context is the same as before, so the change from GCM to CBC comes from the
  // client's order alone.
  ASSERT_TRUE(context_set_suites(*cctx, {ECC_SM4_CBC_SM3, ECC_SM4_GCM_SM3}));
  Pairing p(*cctx, *sctx);
  ASSERT_TRUE(p.client_ok) << session_error_text(*p.client);
  EXPECT_EQ(session_suite(*p.server), ECC_SM4_CBC_SM3);
}

// The CRL of the test PKI with one byte of its signature changed, next to the PKI.
const std::string& broken_crl() {
  // The initialiser runs once, on first use, and later calls return the stored name. It is the
  // bare file name, because client_ctx adds the PKI directory itself.
  static const std::string path = [] {
    const std::string out = pki("broken-crl.pem");
    FILE* f = fopen(pki("crl.pem").c_str(), "r");
    X509_CRL* crl = f ? PEM_read_X509_CRL(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    unsigned char* der = nullptr;
    const int n = crl ? i2d_X509_CRL(crl, &der) : 0;
    X509_CRL_free(crl);
    if (n <= 0) throw std::runtime_error("cannot read crl.pem");
    // The signature is the last element of the DER, and a flipped bit changes no length. The CRL
    // therefore still parses and loads, and only the check of its signature can fail.
    der[n - 1] ^= 0x01;  // the last byte of the signature's s
    // d2i_X509_CRL moves the pointer it is given, so it gets a copy and der stays valid for the
    // free.
    const unsigned char* p = der;
    X509_CRL* broken = d2i_X509_CRL(nullptr, &p, n);
    OPENSSL_free(der);
    FILE* o = fopen(out.c_str(), "w");
    if (!broken || !o || PEM_write_X509_CRL(o, broken) != 1)
      throw std::runtime_error("cannot write the broken CRL");
    fclose(o);
    X509_CRL_free(broken);
    return std::string("broken-crl.pem");
  }();
  return path;
}

// Each certificate failure, seen by the side that checks, with its own error; the other side
// learns of it through the alert.
TEST(CertificateChecks, EachFailureHasItsOwnError) {
  struct Case {
    const char* what;
    // Values left out keep their working defaults, so each case has one fault: {"revoked-sign"} is
    // still paired with the good srv-enc. A CRL is given just to the side that is meant to find
    // the revocation.
    ServerFiles server;
    ClientFiles client;
    // The name the client believes it is connecting to, which it compares with the server's
    // certificate.
    const char* name;
    bool client_detects;
    Error want;
  } cases[] = {
      {"server from another CA", {"other-sign", "other-enc"}, {}, "127.0.0.1", true, Error::cert_untrusted},
      {"server encryption certificate from another CA",
       {"srv-sign", "other-enc"},
       {},
       "127.0.0.1",
       true,
       Error::cert_untrusted},
      {"revoked server certificate",
       {"revoked-sign"},
       {"ca.crt", "revoked-crl.pem"},
       "127.0.0.1",
       true,
       Error::cert_revoked},
      {"signature certificate without digitalSignature",
       {"badku-sign", "srv-enc", false, "", true},
       {},
       "127.0.0.1",
       true,
       Error::cert_key_usage},
      {"certificates in swapped roles",
       {"srv-enc", "srv-sign", false, "", true},
       {},
       "127.0.0.1",
       true,
       Error::cert_key_usage},
      {"certificate for another address", {"elsewhere-sign"}, {}, "127.0.0.1", true, Error::cert_address},
      {"CRL with a broken signature", {}, {"ca.crt", broken_crl()}, "127.0.0.1", true, Error::cert_invalid},
      {"connected by a name the certificate lacks", {}, {}, "localhost", true, Error::cert_address},
      {"client from another CA",
       {"srv-sign", "srv-enc", true},
       {"ca.crt", "", "other-sign", "other-enc"},
       "127.0.0.1",
       false,
       Error::cert_untrusted},
      {"revoked client certificate",
       {"srv-sign", "srv-enc", true, "revoked-crl.pem"},
       {"ca.crt", "", "revoked-sign", "cli-enc"},
       "127.0.0.1",
       false,
       Error::cert_revoked},
      {"client without certificates",
       {"srv-sign", "srv-enc", true},
       {"ca.crt", "", ""},
       "127.0.0.1",
       false,
       Error::no_certificate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ContextPtr sctx = server_ctx(c.server);
    ContextPtr cctx = client_ctx(c.client);
    Pairing p(*cctx, *sctx, c.name);
    // Neither side may finish, although only one of them has found the fault.
    EXPECT_FALSE(p.client_ok);
    EXPECT_FALSE(p.server_ok);
    Session& checker = c.client_detects ? *p.client : *p.server;
    Session& other = c.client_detects ? *p.server : *p.client;
    EXPECT_EQ(session_error(checker), c.want) << session_error_text(checker);
    EXPECT_FALSE(session_error_text(checker).empty());
    // The checking side has to send its alert before Pairing shuts the socket down; a connection
    // that just ended would not give peer_alert.
    EXPECT_EQ(session_error(other), Error::peer_alert) << session_error_text(other);
  }
}

// A server certificate pair issued by an intermediate CA verifies when the server sends the
// intermediate after its two certificates (as the peers send their chain), and not without it.
TEST(CertificateChecks, IntermediateCaSentByTheServer) {
  ContextPtr cctx = client_ctx({});
  ContextPtr without = server_ctx({"int-sign", "int-enc"});
  {
    Pairing p(*cctx, *without);
    // The client knows only ca.crt and has no way to link the server's certificates to it while
    // the intermediate is missing.
    EXPECT_EQ(session_error(*p.client), Error::cert_untrusted) << session_error_text(*p.client);
  }
  ContextPtr with = server_ctx({"int-sign", "int-enc"});
  std::string d;
  // The chain is added to the server alone. The client context is the same as in the first half,
  // so its success rests on what the server sends.
  ASSERT_TRUE(context_use_chain(*with, pki("int-ca.crt"), &d)) << d;
  Pairing p(*cctx, *with);
  EXPECT_TRUE(p.client_ok) << session_error_text(*p.client);
  EXPECT_TRUE(p.server_ok) << session_error_text(*p.server);
}

// Both sides verify and both hold a CRL, so having one must not count as a refusal in either
// direction.
TEST(CertificateChecks, CrlThatListsNothingLetsTheHandshakeThrough) {
  ContextPtr sctx = server_ctx({"srv-sign", "srv-enc", true, "crl.pem"});
  ContextPtr cctx = client_ctx({"ca.crt", "crl.pem"});
  Pairing p(*cctx, *sctx);
  EXPECT_TRUE(p.client_ok) << session_error_text(*p.client);
  EXPECT_TRUE(p.server_ok) << session_error_text(*p.server);
}

TEST(CertificateChecks, ClientNeedsAnAddressToCheck) {
  ContextPtr sctx = server_ctx({});
  ContextPtr cctx = client_ctx({});
  // With no name to compare, the client refuses to go on instead of skipping the address check.
  Pairing p(*cctx, *sctx, "");
  EXPECT_FALSE(p.client_ok);
  EXPECT_EQ(session_error(*p.client), Error::not_configured);
}

TEST(Negotiation, NoCommonSuite) {
  ContextPtr sctx = server_ctx({});
  ASSERT_TRUE(context_set_suites(*sctx, {ECC_SM4_GCM_SM3}));
  ContextPtr cctx = client_ctx({});
  ASSERT_TRUE(context_set_suites(*cctx, {ECC_SM4_CBC_SM3}));
  // A list with no usable suite is refused and must leave the earlier choice in place: the client
  // below still offers CBC and gets the server's answer, where an empty offer would end in
  // not_configured.
  EXPECT_FALSE(context_set_suites(*cctx, {0xE051, 0x1301}));  // nothing we build
  Pairing p(*cctx, *sctx);
  EXPECT_EQ(session_error(*p.server), Error::no_shared_suite);
  EXPECT_EQ(session_error(*p.client), Error::peer_alert);
  EXPECT_NE(session_error_text(*p.client).find("handshake_failure"), std::string::npos);
}

TEST(Contexts, EachLoadStepFailsOnItsOwn) {
  ContextPtr c = context_new(Role::client);
  std::string d;
  // The detail string has to name the file, so that a wrong path can be found from the message.
  EXPECT_FALSE(context_load_ca(*c, pki("missing.crt"), &d));
  EXPECT_NE(d.find("missing.crt"), std::string::npos);
  EXPECT_FALSE(context_load_ca(*c, pki("ca.key"), &d));  // a key is no certificate
  EXPECT_FALSE(context_load_crl(*c, pki("ca.crt"), &d));
  EXPECT_FALSE(context_use_chain(*c, pki("ca.key"), &d));
  EXPECT_FALSE(context_use_sign_cert(*c, pki("srv-sign.key"), &d));
  EXPECT_FALSE(context_use_sign_key(*c, pki("srv-sign.crt"), &d));
  EXPECT_FALSE(context_use_enc_cert(*c, pki("nothing-here"), &d));
  EXPECT_FALSE(context_use_enc_key(*c, pki("nothing-here"), &d));
  // A certificate unfit for its role, a key that is not the certificate's.
  EXPECT_FALSE(context_use_sign_cert(*c, pki("badku-sign.crt"), &d));
  EXPECT_NE(d.find("digitalSignature"), std::string::npos);
  // A good certificate must be in place first, or the key loads below would have nothing to be
  // compared with.
  ASSERT_TRUE(context_use_sign_cert(*c, pki("cli-sign.crt"), &d));
  EXPECT_FALSE(context_use_sign_key(*c, pki("cli-enc.key"), &d));
  EXPECT_NE(d.find("does not match"), std::string::npos);
  // The mismatch before this has not spoiled the context; the right key is still accepted.
  EXPECT_TRUE(context_use_sign_key(*c, pki("cli-sign.key"), &d));
  // Without a CA file a client session cannot be made; a server needs both pairs.
  EXPECT_EQ(session_new(*c), nullptr);
  ContextPtr s = context_new(Role::server);
  ASSERT_TRUE(context_use_sign_cert(*s, pki("srv-sign.crt"), &d));
  ASSERT_TRUE(context_use_sign_key(*s, pki("srv-sign.key"), &d));
  // The server has its signature pair and lacks the encryption pair, which is enough to refuse the
  // session.
  EXPECT_EQ(session_new(*s), nullptr);
}

TEST(Sessions, CallsOutOfOrderAreRefused) {
  ContextPtr cctx = client_ctx({});
  SessionPtr s = session_new(*cctx);
  ASSERT_TRUE(s);
  uint8_t b;
  EXPECT_FALSE(session_connect(*s));  // no socket
  EXPECT_EQ(session_error(*s), Error::state);
  // A second session, so that the error checked below is its own and not the one left by the
  // failed connect.
  SessionPtr t = session_new(*cctx);
  EXPECT_FALSE(session_set_fd(*t, -1));
  EXPECT_EQ(session_read(*t, &b, 1), -1);
  EXPECT_EQ(session_write(*t, "x", 1), -1);
  EXPECT_EQ(session_error(*t), Error::state);
  EXPECT_FALSE(session_accept(*t));  // a client context cannot accept
}

// A scripted peer on the other end of a loopback pair: sends `bytes`, then either closes or stays
// silent, while our side runs a handshake with a short time-out.
struct Hostile {
  const char* what;
  Bytes bytes;
  bool then_close;
  Error want;
};

// Builds one unprotected record: type, version, 2-byte body length, body. Version and body are
// free, so a test can claim another protocol or wrap a malformed message.
Bytes record(uint8_t type, uint16_t version, const Bytes& body) {
  Bytes r;
  put_u8(r, type);
  put_u16(r, version);
  put_u16(r, static_cast<uint16_t>(body.size()));
  put_bytes(r, body);
  return r;
}

// Runs one handshake of ours against the scripted peer and returns the error it ended with. The
// handshake is expected to fail in every case, and the 400 ms time-out replaces the usual 10 s so
// that silent peers do not hold up the test.
Error run_against(bool we_are_client, const Hostile& h) {
  ContextPtr ctx = we_are_client ? client_ctx({}) : server_ctx({});
  context_set_timeout_ms(*ctx, 400);
  auto [ours, theirs] = tcp_pair();
  SessionPtr s = session_new(*ctx);
  session_set_fd(*s, ours);
  session_set_peer_name(*s, "127.0.0.1");
  // The init-capture copies the descriptor, as capturing a structured binding directly is not
  // allowed before C++20.
  std::thread peer([&, theirs = theirs] {
    size_t off = 0;
    while (off < h.bytes.size()) {
      // Our side may already have given up and closed; MSG_NOSIGNAL turns the resulting SIGPIPE,
      // which would end the test program, into an error return. A send may also take fewer bytes
      // than asked, hence the loop.
      const ssize_t w = send(theirs, h.bytes.data() + off, h.bytes.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    // Closes only the peer's sending half. Our side sees the end of the stream, while the peer can
    // go on draining what we send.
    if (h.then_close) shutdown(theirs, SHUT_WR);
    // Drain what we are sent until our side gives up, so that its sends never block on us.
    char buf[4096];
    while (recv(theirs, buf, sizeof buf, 0) > 0) {}
  });
  const bool ok = we_are_client ? session_connect(*s) : session_accept(*s);
  EXPECT_FALSE(ok);
  // Makes the peer's recv return 0. Without it a silent peer's drain loop would not end and the
  // join would hang. The descriptors are closed only after the join, while no thread uses them any
  // more.
  shutdown(ours, SHUT_RDWR);
  peer.join();
  close(ours);
  close(theirs);
  return session_error(*s);
}

TEST(HostilePeers, StallsGarbageAndTruncationEndWithAClearError) {
  Bytes hello_done;
  put_handshake(hello_done, HT_SERVER_HELLO_DONE, {});
  // Announces a body of 0xFFFFFF (16777215) bytes and sends none of it. The error must come from
  // the header, without waiting for the rest.
  const Bytes huge_message = {HT_CERTIFICATE, 0xFF, 0xFF, 0xFF};
  const Hostile cases[] = {
      {"silent peer", {}, false, Error::timeout},
      {"peer closes at once", {}, true, Error::closed},
      {"an HTTP answer", Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '0'}, true,
       Error::decode},
      {"a TLS 1.2 alert", record(CT_ALERT, 0x0303, {2, 70}), true, Error::protocol_version},
      {"a record announcing 65535 bytes", Bytes{CT_HANDSHAKE, 1, 1, 0xFF, 0xFF}, false,
       Error::record_overflow},
      {"a record cut short", Bytes{CT_HANDSHAKE, 1, 1, 0, 100, 2, 0, 0}, true, Error::closed},
      {"a record cut short, then silence", Bytes{CT_HANDSHAKE, 1, 1, 0, 100, 2, 0, 0}, false, Error::timeout},
      {"a handshake message over the size limit", record(CT_HANDSHAKE, 0x0101, huge_message), false,
       Error::record_overflow},
      {"ServerHelloDone first", record(CT_HANDSHAKE, 0x0101, hello_done), true, Error::unexpected_message},
      {"a fatal alert", record(CT_ALERT, 0x0101, {2, 40}), true, Error::peer_alert},
      {"ChangeCipherSpec first", record(CT_CCS, 0x0101, {1}), true, Error::unexpected_message},
      {"application data first", record(CT_APPDATA, 0x0101, {1, 2, 3}), true, Error::unexpected_message},
      {"a malformed hello", record(CT_HANDSHAKE, 0x0101, {HT_SERVER_HELLO, 0, 0, 3, 1, 1, 0}), true,
       Error::decode},
      {"endless warnings",
       [] {
         Bytes b;
         // Forty warnings and then silence, with the socket left open. Getting unexpected_message
         // and not timeout shows that the limit on warnings is reached within these forty.
         for (int i = 0; i < 40; ++i) {
           Bytes r = record(CT_ALERT, 0x0101, {1, 100});
           b.insert(b.end(), r.begin(), r.end());
         }
         return b;
       }(),
       false, Error::unexpected_message},
  };
  for (const Hostile& h : cases) { EXPECT_EQ(run_against(true, h), h.want) << "client against " << h.what; }
}

TEST(HostilePeers, ServerRefusesTlsAndGarbageClients) {
  Bytes tls_hello;
  // The body is filler that would not decode as a ClientHello. The expected protocol_version shows
  // that the record's version is judged before the message inside it.
  put_handshake(tls_hello, HT_CLIENT_HELLO, Bytes(40, 3));
  Bytes no_null;  // a ClientHello without null compression
  {
    ClientHello ch;
    ch.version = 0x0101;
    ch.suites = {ECC_SM4_CBC_SM3};
    Bytes body = build_client_hello(ch);
    // The hello ends with its list of compression methods, which holds one entry, so the last byte
    // is that method. Overwriting it keeps all lengths right.
    body[body.size() - 1] = 1;  // compression method 1 only
    put_handshake(no_null, HT_CLIENT_HELLO, body);
  }
  Bytes only_other_suites;
  {
    ClientHello ch;
    ch.version = 0x0101;
    // The message itself is well formed, so the server gets as far as choosing a suite and fails
    // there, not while decoding.
    ch.suites = {0xE011, 0x00FF};
    put_handshake(only_other_suites, HT_CLIENT_HELLO, build_client_hello(ch));
  }
  const Hostile cases[] = {
      {"a TLS ClientHello", record(CT_HANDSHAKE, 0x0301, tls_hello), true, Error::protocol_version},
      {"a ClientHello without null compression", record(CT_HANDSHAKE, 0x0101, no_null), true, Error::decode},
      {"a ClientHello with only other suites", record(CT_HANDSHAKE, 0x0101, only_other_suites), true,
       Error::no_shared_suite},
      {"silence", {}, false, Error::timeout},
  };
  // The same runner with our side as the server, so the scripted bytes now stand in for a client.
  for (const Hostile& h : cases) { EXPECT_EQ(run_against(false, h), h.want) << "server against " << h.what; }
}

}  // namespace
