// Secure sessions over 127.0.0.1, each case for both backends (TLS on OpenSSL, NTLS on our
// engine): the handshake and data, every certificate failure with its code on the side that
// detects it, bounded handshakes and reads, orderly and abrupt ends, bytes pending in a record,
// one writer and one reader thread on each end moving 100 MB each way while signals interrupt
// them, and the TLS side against OpenSSL's own s_server and s_client.
#include "fixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

using namespace secure_test;
namespace secure = vorn::secure;
using secure::Failure;
using secure::Kind;

namespace {

// What each end presents; the names are the same for both kinds and map to each kind's files.
enum class ServerCert { good, other_ca, revoked, elsewhere };
// The enumerators of both enums index the file tables in make_contexts, so their order and the
// order of those tables must change together.
enum class ClientCert { good, none, other_ca };

// Both ends' contexts, sessions and handshake outcomes on one loopback pair.
struct Ends {
  // make_contexts fills only the pair of the kind under test; the other pair stays null.
  SslCtx tls_client, tls_server;
  vorn::tlcp::ContextPtr tlcp_client, tlcp_server;
  int cfd = -1, sfd = -1;
  secure::SessionPtr client, server;
  // pair_up's server thread writes server_ok, so it may be read only after that thread is joined.
  bool client_ok = false, server_ok = false;

  // The sessions go first, while their descriptors are still open and, since members are destroyed
  // after this body, while the contexts still exist.
  ~Ends() {
    client.reset();
    server.reset();
    if (cfd >= 0) ::close(cfd);
    if (sfd >= 0) ::close(sfd);
  }
};

// Both ends get the same CA and revocation list, so the choice of certificates alone decides which
// check fails. For example, Kind::tls with ServerCert::revoked picks index 2 and loads
// tls/revoked-server.crt and its .key.
void make_contexts(Ends& e, Kind kind, ServerCert sc, ClientCert cc) {
  if (kind == Kind::tls) {
    const char* s[] = {"tls/server", "tls/other-server", "tls/revoked-server", "tls/elsewhere-server"};
    const std::string stem = s[static_cast<int>(sc)];
    e.tls_server = tls_ctx(true, stem + ".crt", stem + ".key", "tls/ca.crt", "tls/crl.pem");
    const char* c[] = {"tls/client", "", "tls/other-client"};
    const std::string cstem = c[static_cast<int>(cc)];
    // Without a client certificate the name passed must be truly empty, not ".crt", because
    // tls_ctx decides by it whether to load anything; the leftover ".key" is then never opened.
    e.tls_client =
        tls_ctx(false, cstem.empty() ? "" : cstem + ".crt", cstem + ".key", "tls/ca.crt", "tls/crl.pem");
  } else {
    const char* s[] = {"srv-sign", "other-sign", "revoked-sign", "elsewhere-sign"};
    // Only the server from the other CA brings its own encryption certificate. The revoked and
    // elsewhere cases differ from the good one in the signing certificate alone.
    const std::string enc = sc == ServerCert::other_ca ? "other-enc" : "srv-enc";
    e.tlcp_server = tlcp_ctx(true, s[static_cast<int>(sc)], enc, "ca.crt", "revoked-crl.pem");
    // A pair of empty stems makes tlcp_ctx skip all four certificate and key files, which gives
    // the client that presents nothing.
    const char* c[][2] = {{"cli-sign", "cli-enc"}, {"", ""}, {"other-sign", "other-enc"}};
    e.tlcp_client =
        tlcp_ctx(false, c[static_cast<int>(cc)][0], c[static_cast<int>(cc)][1], "ca.crt", "revoked-crl.pem");
  }
}

secure::SessionPtr client_session(Ends& e, Kind kind, const std::string& host) {
  return kind == Kind::tls ? secure::client_tls(e.tls_client.get(), e.cfd, host)
                           : secure::client_tlcp(*e.tlcp_client, e.cfd, host);
}

secure::SessionPtr server_session(Ends& e, Kind kind) {
  return kind == Kind::tls ? secure::server_tls(e.tls_server.get(), e.sfd)
                           : secure::server_tlcp(*e.tlcp_server, e.sfd);
}

// Runs both handshakes (the server's on a thread) and records their outcomes.
std::unique_ptr<Ends> pair_up(Kind kind, ServerCert sc = ServerCert::good, ClientCert cc = ClientCert::good,
                              const std::string& host = "127.0.0.1") {
  // Ends can be neither copied nor moved, as it holds unique pointers and declares a destructor,
  // so it is handed to the tests through a pointer.
  auto e = std::make_unique<Ends>();
  make_contexts(*e, kind, sc, cc);
  std::tie(e->cfd, e->sfd) = tcp_pair();
  e->client = client_session(*e, kind, host);
  e->server = server_session(*e, kind);
  if (!e->client || !e->server) throw std::runtime_error("no session");
  // Each handshake waits for messages of the other, so the two cannot run one after the other on a
  // single thread.
  std::thread srv([&] { e->server_ok = secure::handshake(*e->server, 10000); });
  e->client_ok = secure::handshake(*e->client, 10000);
  // A client that gave up may leave the server waiting for the rest of the handshake.
  if (!e->client_ok) shutdown(e->cfd, SHUT_RDWR);
  // The join both ends the thread's use of e and makes its plain write to server_ok visible here.
  srv.join();
  return e;
}

class SecureSession : public ::testing::TestWithParam<Kind> {};

// Names the two instances of each test after their backend, as in
// Both/SecureSession.BytesLeftInARecordArePending/tlcp, instead of by number.
std::string kind_name(const ::testing::TestParamInfo<Kind>& i) {
  return i.param == Kind::tls ? "tls" : "tlcp";
}

TEST_P(SecureSession, HandshakeThenBytesBothWaysThenOrderlyClose) {
  auto e = pair_up(GetParam());
  ASSERT_TRUE(e->client_ok) << secure::last_error_text(*e->client);
  ASSERT_TRUE(e->server_ok) << secure::last_error_text(*e->server);
  EXPECT_EQ(secure::kind(*e->client), GetParam());
  EXPECT_TRUE(secure::peer_authenticated(*e->server));
  EXPECT_EQ(secure::protocol_name(*e->client), secure::protocol_name(*e->server));
  EXPECT_EQ(secure::protocol_name(*e->client), GetParam() == Kind::tls ? "TLSv1.3" : "NTLSv1.1");
  EXPECT_FALSE(secure::cipher_name(*e->client).empty());

  ASSERT_EQ(secure::write(*e->client, "hello", 5), 5);
  EXPECT_EQ(session_read(*e->server, 5), "hello");
  ASSERT_EQ(secure::write(*e->server, "olleh!", 6), 6);
  EXPECT_EQ(session_read(*e->client, 6), "olleh!");

  secure::close(*e->client);
  char c;
  EXPECT_EQ(secure::read(*e->server, &c, 1), 0);
  EXPECT_EQ(secure::last_error(*e->server), Failure::none);
}

// Each row of the table names a failure on one side only, and the test checks the code on that
// side.
struct CertCase {
  const char* what;
  ServerCert server;
  ClientCert client;
  const char* host;
  Failure client_failure;  // none: the client's handshake passes (the server may still refuse)
  Failure server_failure;  // none: not checked (the client refused first)
};

TEST_P(SecureSession, CertificateFailuresCarryTheirCode) {
  const CertCase cases[] = {
      {"server from another CA", ServerCert::other_ca, ClientCert::good, "127.0.0.1", Failure::untrusted,
       Failure::none},
      {"revoked server", ServerCert::revoked, ClientCert::good, "127.0.0.1", Failure::revoked, Failure::none},
      {"server certificate for another address", ServerCert::elsewhere, ClientCert::good, "127.0.0.1",
       Failure::wrong_address, Failure::none},
      {"host name the certificate lacks", ServerCert::good, ClientCert::good, "localhost",
       Failure::wrong_address, Failure::none},
      {"client without a certificate", ServerCert::good, ClientCert::none, "127.0.0.1", Failure::none,
       Failure::untrusted},
      {"client from another CA", ServerCert::good, ClientCert::other_ca, "127.0.0.1", Failure::none,
       Failure::untrusted},
  };
  for (const CertCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = pair_up(GetParam(), c.server, c.client, c.host);
    EXPECT_FALSE(e->server_ok && e->client_ok);
    if (c.client_failure != Failure::none) {
      EXPECT_FALSE(e->client_ok);
      // The names are compared rather than the enum values so that a mismatch prints readably; the
      // std::string makes it a comparison of text, not of pointers.
      EXPECT_EQ(secure::failure_name(secure::last_error(*e->client)),
                std::string(secure::failure_name(c.client_failure)))
          << secure::last_error_text(*e->client);
      // The server cannot finish without the client's last messages; pair_up's shutdown of the
      // client's socket ends its wait early.
      EXPECT_FALSE(e->server_ok);
    } else {
      EXPECT_FALSE(e->server_ok);
      EXPECT_EQ(secure::failure_name(secure::last_error(*e->server)),
                std::string(secure::failure_name(c.server_failure)))
          << secure::last_error_text(*e->server);
      // TLS 1.3 lets the client finish before the server has looked at its certificate: its
      // first read then sees the server's refusal.
      char b;
      // The read is tried only if the client's handshake passed. The refusal must show as -1, not
      // as the 0 of an orderly end.
      if (e->client_ok) { EXPECT_EQ(secure::read(*e->client, &b, 1), -1); }
    }
  }
}

TEST_P(SecureSession, HandshakeAndReadsAreBounded) {
  // A "server" that accepts and never answers.
  auto e = std::make_unique<Ends>();
  make_contexts(*e, GetParam(), ServerCert::good, ClientCert::good);
  // The kernel completes the TCP connection on its own, and no server session is ever made on sfd,
  // so the client's first message stays unanswered.
  std::tie(e->cfd, e->sfd) = tcp_pair();
  e->client = client_session(*e, GetParam(), "127.0.0.1");
  EXPECT_FALSE(secure::handshake(*e->client, 300));
  EXPECT_EQ(secure::last_error(*e->client), Failure::timeout) << secure::last_error_text(*e->client);

  auto ok = pair_up(GetParam());
  ASSERT_TRUE(ok->client_ok && ok->server_ok);
  // The server writes nothing in this test, so the read below can return only through the limit
  // set here.
  secure::set_timeouts(*ok->client, 200, 0);
  char b;
  EXPECT_EQ(secure::read(*ok->client, &b, 1), -1);
  EXPECT_EQ(secure::last_error(*ok->client), Failure::timeout);
  EXPECT_EQ(secure::write(*ok->client, "x", 1), -1) << "a failed session stays failed";
}

TEST_P(SecureSession, PeerGoneWithoutCloseNotifyIsAFailureNotAnEnd) {
  auto e = pair_up(GetParam());
  ASSERT_TRUE(e->client_ok && e->server_ok);
  ASSERT_EQ(secure::write(*e->server, "ab", 2), 2);
  shutdown(e->sfd, SHUT_RDWR);
  EXPECT_EQ(session_read(*e->client, 2), "ab");
  char b;
  EXPECT_EQ(secure::read(*e->client, &b, 1), -1);
  EXPECT_EQ(secure::last_error(*e->client), Failure::closed) << secure::last_error_text(*e->client);
}

TEST_P(SecureSession, BytesLeftInARecordArePending) {
  auto e = pair_up(GetParam());
  ASSERT_TRUE(e->client_ok && e->server_ok);
  std::string block(1000, 'q');
  ASSERT_EQ(secure::write(*e->server, block.data(), block.size()), 1000);
  EXPECT_EQ(session_read(*e->client, 10), std::string(10, 'q'));
  EXPECT_TRUE(secure::pending(*e->client));
  EXPECT_EQ(session_read(*e->client, 990), std::string(990, 'q'));
  EXPECT_FALSE(secure::pending(*e->client));
}

// ---- one writer and one reader thread per end ----

std::atomic<long> signals_seen{0};
// Runs in signal context, so it does no more than bump an atomic counter. Relaxed order is enough
// because no other data depends on the count.
void count_signal(int) { signals_seen.fetch_add(1, std::memory_order_relaxed); }

// Interrupts the process every millisecond with a handler installed without SA_RESTART, so that
// every blocking call on the way sees EINTR now and then.
struct SignalStorm {
  struct sigaction old {};
  SignalStorm() {
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    // The handler must be in place before the timer starts, since the default action of SIGALRM
    // ends the process.
    sigaction(SIGALRM, &sa, &old);
    itimerval t{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &t, nullptr);
  }
  // Undoes the constructor in reverse: a zero timer value disarms it first, so that no new alarm
  // is raised once the old action is back.
  ~SignalStorm() {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
  }
};

// The byte at offset i of a stream seeded with `seed`: cheap, and a lost, repeated or reordered
// block shows.
inline uint8_t pattern(uint64_t i, uint8_t seed) {
  // The product alone would repeat every 256 bytes; adding i >> 16 shifts the sequence in each 64
  // KiB block. With seed 0x11, offset 0 gives 0x11 and offset 65536 gives 0x10.
  return static_cast<uint8_t>((i * 131 + (i >> 16)) ^ seed);
}

void send_stream(secure::Session& s, uint64_t total, uint8_t seed, std::string& error) {
  std::vector<uint8_t> buf(200000);
  uint64_t at = 0;
  size_t step = 1;
  while (at < total) {
    // The sizes run 8, 57, 400, 2801 and so on, always between 1 and 199999, so they fit the
    // buffer.
    step = step * 7 % 199999 + 1;  // every size from tiny writes to large ones
    const size_t n = static_cast<size_t>(std::min<uint64_t>(step, total - at));
    for (size_t k = 0; k < n; ++k) buf[k] = pattern(at + k, seed);
    // A write must take the whole block; a short count is treated as an error just like -1.
    if (secure::write(s, buf.data(), n) != static_cast<long>(n)) {
      error = "write: " + secure::last_error_text(s);
      return;
    }
    at += n;
  }
}

void receive_stream(secure::Session& s, uint64_t total, uint8_t seed, std::string& error) {
  std::vector<uint8_t> buf(100000);
  uint64_t at = 0;
  size_t ask = 3;
  while (at < total) {
    // The sizes asked for run 16, 81, 406 and so on, up to 99999 at most. They follow another
    // sequence than the sender's, so reads and writes do not line up.
    ask = ask * 5 % 99999 + 1;
    const long r = secure::read(s, buf.data(), ask);
    // An orderly end counts as an error here too, because it comes before all the expected bytes
    // have arrived.
    if (r <= 0) {
      error = "read at " + std::to_string(at) + ": " + secure::last_error_text(s);
      return;
    }
    for (long k = 0; k < r; ++k)
      if (buf[k] != pattern(at + k, seed)) {
        error = "wrong byte at " + std::to_string(at + k);
        return;
      }
    at += static_cast<uint64_t>(r);
  }
}

TEST_P(SecureSession, OneWriterAndOneReaderPerEndMove100MBEachWay) {
  auto e = pair_up(GetParam());
  ASSERT_TRUE(e->client_ok && e->server_ok);
  constexpr uint64_t TOTAL = 100ull << 20;
  // One string per thread, so no lock is needed; they are read only after the joins.
  std::string errs[4];
  signals_seen = 0;
  {
    // The storm's scope encloses the threads' whole life: it starts before them and stops after
    // the last join.
    SignalStorm storm;
    // Each direction has its own seed, which its sender and receiver share: 0x11 from client to
    // server, 0x22 back. Bytes that ended up in the wrong direction would not match.
    std::thread t[] = {
        std::thread(send_stream, std::ref(*e->client), TOTAL, 0x11, std::ref(errs[0])),
        std::thread(receive_stream, std::ref(*e->client), TOTAL, 0x22, std::ref(errs[1])),
        std::thread(send_stream, std::ref(*e->server), TOTAL, 0x22, std::ref(errs[2])),
        std::thread(receive_stream, std::ref(*e->server), TOTAL, 0x11, std::ref(errs[3])),
    };
    for (auto& th : t) th.join();
  }
  for (const std::string& err : errs) EXPECT_EQ(err, "");
  // Without this check the test could pass with no interruption at all.
  EXPECT_GT(signals_seen.load(), 0);
  EXPECT_EQ(secure::last_error(*e->client), Failure::none);
  EXPECT_EQ(secure::last_error(*e->server), Failure::none);
}

INSTANTIATE_TEST_SUITE_P(Both, SecureSession, ::testing::Values(Kind::tls, Kind::tlcp), kind_name);

// ---- TLS against OpenSSL's own programs ----

// Runs a shell command with OPENSSL_CONF cleared; its standard output as a stream.
FILE* run(const std::string& cmd) { return popen(("OPENSSL_CONF=/dev/null " + cmd).c_str(), "r"); }

TEST(SecureTlsPeers, ClientAgainstOpensslServer) {
  const std::string d = pki_dir();
  FILE* srv =
      run("exec openssl s_server -accept 127.0.0.1:0 -naccept 1 -rev -cert " + d + "/tls/server.crt -key " +
          d + "/tls/server.key -CAfile " + d + "/tls/ca.crt -Verify 1 -verify_return_error 2>&1");
  ASSERT_NE(srv, nullptr);
  char line[256];
  int port = 0;
  while (port == 0 && fgets(line, sizeof line, srv))
    if (const char* a = strstr(line, "ACCEPT 127.0.0.1:")) port = atoi(a + 17);
  ASSERT_GT(port, 0);

  SslCtx ctx = tls_ctx(false, "tls/client.crt", "tls/client.key", "tls/ca.crt", "tls/crl.pem");
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  {
    secure::SessionPtr s = secure::client_tls(ctx.get(), fd, "127.0.0.1");
    ASSERT_TRUE(secure::handshake(*s, 10000)) << secure::last_error_text(*s);
    ASSERT_EQ(secure::write(*s, "secure line\n", 12), 12);
    EXPECT_EQ(session_read(*s, 12), "enil eruces\n");  // -rev: each line comes back reversed
    secure::close(*s);
  }
  ::close(fd);
  pclose(srv);
}

TEST(SecureTlsPeers, ServerAgainstOpensslClient) {
  const int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l, 1), 0);
  ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string d = pki_dir();
  SslCtx ctx = tls_ctx(true, "tls/server.crt", "tls/server.key", "tls/ca.crt", "tls/crl.pem");

  // The case table: a client with the right certificate gets the answer, one without is refused.
  struct {
    const char* what;
    std::string cert;
    bool accepted;
  } cases[] = {
      {"trusted client", " -cert " + d + "/tls/client.crt -key " + d + "/tls/client.key", true},
      {"client without a certificate", "", false},
      {"client from another CA", " -cert " + d + "/tls/other-client.crt -key " + d + "/tls/other-client.key",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FILE* cli = run(
        "printf 'ping\\n' | openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
        " -CAfile " + d + "/tls/ca.crt -verify_return_error" + c.cert + " 2>/dev/null");
    ASSERT_NE(cli, nullptr);
    const int fd = accept(l, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    {
      secure::SessionPtr s = secure::server_tls(ctx.get(), fd);
      const bool ok = secure::handshake(*s, 10000);
      EXPECT_EQ(ok, c.accepted) << secure::last_error_text(*s);
      if (ok) {
        EXPECT_EQ(session_read(*s, 5), "ping\n");
        ASSERT_EQ(secure::write(*s, "pong\n", 5), 5);
        secure::close(*s);
      } else {
        EXPECT_EQ(secure::last_error(*s), Failure::untrusted) << secure::last_error_text(*s);
      }
    }
    ::close(fd);
    std::string out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, cli)) out.append(buf, n);
    pclose(cli);
    EXPECT_EQ(out, c.accepted ? "pong\n" : "");
  }
  ::close(l);
}

}  // namespace
