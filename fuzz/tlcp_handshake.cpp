// Fuzzes the NTLS engine where a peer's bytes enter it. The first input byte picks the mode:
//   0  every handshake message parser on the rest, and the assembler cutting it at every 7 bytes;
//   1  a client handshake that receives the rest as the server's records (then end of stream);
//   2  a server handshake that receives the rest as the client's records;
//   3  record opening of the rest as CBC and GCM fragments under fixed keys.
// Modes 1 and 2 run over a socket pair with the recorded sessions' PKI at a fixed time, so a seed
// taken from a recording gets as far as the certificate checks and the signatures.
#include "tlcp/tlcp_int.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

using namespace vorn::tlcp;

namespace {

std::string pki(const char* name) { return std::string(VORN_SOURCE_DIR) + "/tests/tlcp/vectors/pki/" + name; }

Context* make(Role role) {
  Context* c = context_new(role).release();
  bool ok = context_load_ca(*c, pki("ca.crt")) &&
            context_use_sign_cert(*c, pki(role == Role::client ? "cli-sign.crt" : "srv-sign.crt")) &&
            context_use_sign_key(*c, pki(role == Role::client ? "cli-sign.key" : "srv-sign.key")) &&
            context_use_enc_cert(*c, pki(role == Role::client ? "cli-enc.crt" : "srv-enc.crt")) &&
            context_use_enc_key(*c, pki(role == Role::client ? "cli-enc.key" : "srv-enc.key"));
  if (!ok) abort();
  context_set_timeout_ms(*c, 2000);
  context_set_verify_time(*c, 1797854400);  // 2026-12-21 12:00 UTC, inside the certificates' validity
  context_set_verify_peer(*c, true);
  return c;
}

void parsers(ByteView d) {
  ClientHello ch;
  ServerHello sh;
  CertificateRequest cr;
  std::vector<Bytes> certs;
  Bytes v;
  parse_client_hello(d, ch);
  parse_server_hello(d, sh);
  parse_certificate_request(d, cr);
  parse_vec16_body(d, v);
  parse_new_session_ticket(d);
  if (parse_certificate_list(d, certs)) {
    std::vector<X509*> x;
    if (parse_peer_certs(certs, x).error == Error::none)
      for (X509* c : x) X509_free(c);
  }
  ByteView params;
  Bytes point, sig;
  parse_ecdhe_server_key_exchange(d, params, point, sig);
  parse_ecdhe_client_key_exchange(d, point);
  HandshakeAssembler a;
  for (size_t i = 0; i < d.size(); i += 7) {
    if (!a.add(d.subspan(i, std::min<size_t>(7, d.size() - i)))) break;
    while (a.next()) {}
  }
}

void handshake(Role role, ByteView d) {
  static Context* client = make(Role::client);
  static Context* server = make(Role::server);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
  int big = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (!d.empty() && send(sv[1], d.data(), d.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(d.size())) abort();
  shutdown(sv[1], SHUT_WR);
  SessionPtr s = session_new(role == Role::client ? *client : *server);
  session_set_fd(*s, sv[0]);
  session_set_peer_name(*s, "127.0.0.1");
  if (role == Role::client ? session_connect(*s) : session_accept(*s)) {
    uint8_t buf[256];
    while (session_read(*s, buf, sizeof buf) > 0) {}
  }
  close(sv[0]);
  close(sv[1]);
}

void records(ByteView d) {
  static const Bytes kb(128, 0x5a);
  for (uint16_t suite : {ECC_SM4_CBC_SM3, ECC_SM4_GCM_SM3}) {
    RecordCipher rc;
    if (!cipher_init(rc, suite, kb, true, false)) abort();
    Bytes plain;
    record_open(rc, CT_APPDATA, d, plain);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 60000) return 0;
  const ByteView d(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: parsers(d); break;
    case 1: handshake(Role::client, d); break;
    case 2: handshake(Role::server, d); break;
    default: records(d); break;
  }
  return 0;
}
