// The full TLCP handshake with the ECC key exchange, client and server side.
//
// With ECDHE-SM2-SM4-CBC-SM3 the ServerKeyExchange carries the server's ephemeral SM2 point as
// well, the CertificateRequest is always sent, and the ClientKeyExchange carries the client's
// ephemeral point instead of an encrypted secret (sm2kx.cpp).
//
//   client                                         server
//   ClientHello                 -------->
//                                                  ServerHello
//                                                  Certificate (sign, enc)
//                                                  ServerKeyExchange (SM2 signature)
//                                                  [CertificateRequest]
//                               <--------          ServerHelloDone
//   [Certificate (sign, enc)]
//   ClientKeyExchange (SM2-encrypted pre-master)
//   [CertificateVerify]
//   ChangeCipherSpec, Finished  -------->
//                               <--------          [NewSessionTicket] ChangeCipherSpec, Finished
//
// Our client offers no extension (the peers need none) and so never gets a ticket; one is still
// accepted and hashed. Our server answers no extension and sends a fresh session id; it does not
// resume sessions. Every message is hashed (SM3) as sent or received, header included;
// HelloRequest and ChangeCipherSpec are not.
#include "tlcp/tlcp_int.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace vorn::tlcp {

namespace {

// Runs one handshake as a chain of step functions that share this object and the Session. A step
// that returns false stops the && chain in client_handshake or server_handshake, and the
// destructor then releases what was gathered. Messages enter the transcript at the point where
// they are read or queued, so the order of the steps is also the order of the hash. The suite and
// both randoms must be set before derive_keys, and derive_keys must run before either
// ChangeCipherSpec switches a direction to its pending keys.
struct Handshake {
  Session& s;
  Transcript transcript;
  std::array<uint8_t, 32> client_random{}, server_random{};
  // 48 bytes once derive_keys has run and empty before that, so finished_value must not be called
  // earlier.
  Bytes master;
  std::vector<X509*> peer;            // peer certificates, owned
  std::vector<Bytes> peer_der;        // as received: the ServerKeyExchange signature covers [1]'s bytes
  Bytes eph_priv, eph_pub, peer_eph;  // ECDHE: our ephemeral key, the peer's point

  explicit Handshake(Session& session) : s(session) {}
  // The steps return early on failure, so the certificates are freed and the secrets wiped here
  // for success and failure alike. Pass the object by reference: a copy would free the same X509
  // pointers again.
  ~Handshake() {
    for (X509* x : peer) X509_free(x);
    OPENSSL_cleanse(master.data(), master.size());
    OPENSSL_cleanse(eph_priv.data(), eph_priv.size());
  }
};

const char* message_name(uint8_t t) {
  switch (t) {
    case HT_HELLO_REQUEST: return "HelloRequest";
    case HT_CLIENT_HELLO: return "ClientHello";
    case HT_SERVER_HELLO: return "ServerHello";
    case HT_NEW_SESSION_TICKET: return "NewSessionTicket";
    case HT_CERTIFICATE: return "Certificate";
    case HT_SERVER_KEY_EXCHANGE: return "ServerKeyExchange";
    case HT_CERTIFICATE_REQUEST: return "CertificateRequest";
    case HT_SERVER_HELLO_DONE: return "ServerHelloDone";
    case HT_CERTIFICATE_VERIFY: return "CertificateVerify";
    case HT_CLIENT_KEY_EXCHANGE: return "ClientKeyExchange";
    case HT_FINISHED: return "Finished";
    default: return "an unknown handshake message";
  }
}

// Alerts received during the handshake: a fatal one (or close_notify) ends it; other warnings
// are ignored.
bool handle_alert(Session& s, const Bytes& payload) {
  // An alert is two bytes, level then description, so any other size is refused before either byte
  // is read.
  if (payload.size() != 2) return fail(s, Error::decode, "malformed alert from the peer", AL_DECODE_ERROR);
  // The description is tested before the level, because a close_notify may come as a mere warning
  // and would otherwise be ignored below.
  if (payload[1] == AL_CLOSE_NOTIFY)
    return fail(s, Error::closed, "the peer closed the session during the handshake");
  if (payload[0] == 2)
    return fail(s, Error::peer_alert,
                std::string("the peer refused the handshake: ") + alert_name(payload[1]));
  return true;
}

// Reads the next handshake message (header included). `expect` lists acceptable types; a
// HelloRequest is skipped on the client. The message is hashed unless `hash` is false.
bool read_message(Handshake& h, std::initializer_list<uint8_t> expect, Bytes& msg, bool hash = true) {
  Session& s = h.s;
  // Empty handshake records and ignored warnings share this counter. Neither brings the message
  // closer, so without a limit a peer could keep the loop running. Non-empty fragments are not
  // counted.
  int ignored = 0;
  for (;;) {
    if (auto m = s.hs_in.next()) {
      // Byte 0 exists even when the body is empty, because next() returns the 4-byte header with
      // the message.
      const uint8_t t = (*m)[0];
      // Size 4 means an empty body. The jump comes before the transcript is touched, which keeps
      // HelloRequest out of the hash. One with a body, or one sent to a server, falls through to
      // the type check.
      if (t == HT_HELLO_REQUEST && s.ctx->role == Role::client && m->size() == 4) continue;
      if (std::find(expect.begin(), expect.end(), t) == expect.end())
        return fail(s, Error::unexpected_message,
                    std::string("unexpected ") + message_name(t) + " from the peer", AL_UNEXPECTED_MESSAGE);
      msg = std::move(*m);
      // Hashing happens on delivery, not on arrival. A caller that needs the hash without this
      // message must call peek() before read_message, as read_client_flight and
      // read_ccs_and_finished do.
      if (hash) h.transcript.add(msg);
      return true;
    }
    // add() looks at the first header in the buffer, while next() may have just found a later one
    // that is too long. That case shows up here, before more input is read.
    if (s.hs_in.oversized)
      return fail(s, Error::record_overflow, "a handshake message from the peer is too long",
                  AL_RECORD_OVERFLOW);
    uint8_t type = 0;
    Bytes payload;
    if (!read_record(s, type, payload)) return false;
    if (type == CT_HANDSHAKE) {
      if (!s.hs_in.add(payload))
        return fail(s, Error::record_overflow, "a handshake message from the peer is too long",
                    AL_RECORD_OVERFLOW);
      if (payload.empty() && ++ignored > MAX_EMPTY_RECORDS)
        return fail(s, Error::unexpected_message, "too many empty records", AL_UNEXPECTED_MESSAGE);
    } else if (type == CT_ALERT) {
      if (!handle_alert(s, payload)) return false;
      if (++ignored > MAX_EMPTY_RECORDS)
        return fail(s, Error::unexpected_message, "too many warnings", AL_UNEXPECTED_MESSAGE);
    } else {
      return fail(s, Error::unexpected_message,
                  type == CT_CCS ? "unexpected ChangeCipherSpec from the peer"
                                 : "application data during the handshake",
                  AL_UNEXPECTED_MESSAGE);
    }
  }
}

// Reads the peer's ChangeCipherSpec and switches its direction to the new keys.
bool read_ccs(Handshake& h) {
  Session& s = h.s;
  // Leftover bytes arrived before the key switch. Carried across it, they would later be joined
  // with data read under the new keys and taken for part of the Finished exchange.
  if (!s.hs_in.empty())
    return fail(s, Error::unexpected_message, "ChangeCipherSpec inside a handshake message",
                AL_UNEXPECTED_MESSAGE);
  // Counts every record before the ChangeCipherSpec, alerts and handshake records together,
  // because both branches reach the increment through continue. Indexes 0 to MAX_EMPTY_RECORDS
  // pass, and the next such record fails.
  for (int ignored = 0;; ++ignored) {
    uint8_t type = 0;
    Bytes payload;
    if (!read_record(s, type, payload)) return false;
    if (type == CT_ALERT) {
      if (!handle_alert(s, payload)) return false;
      if (ignored > MAX_EMPTY_RECORDS)
        return fail(s, Error::unexpected_message, "too many warnings", AL_UNEXPECTED_MESSAGE);
      continue;
    }
    if (type == CT_HANDSHAKE && s.ctx->role == Role::client) {
      // A server that was offered a ticket sends NewSessionTicket before its ChangeCipherSpec.
      // Our client offers none, but a ticket costs nothing to accept; it is hashed as the
      // server hashes it. It may be split over records like any handshake message.
      if (!s.hs_in.add(payload))
        return fail(s, Error::record_overflow, "a handshake message from the peer is too long",
                    AL_RECORD_OVERFLOW);
      while (auto m = s.hs_in.next()) {
        if ((*m)[0] != HT_NEW_SESSION_TICKET)
          return fail(s, Error::unexpected_message,
                      std::string("unexpected ") + message_name((*m)[0]) + " from the peer",
                      AL_UNEXPECTED_MESSAGE);
        // subspan(4) skips the type and the 24-bit length. next() has already cut the message to
        // that length, so the parser sees exactly the body.
        if (!parse_new_session_ticket(ByteView(*m).subspan(4)))
          return fail(s, Error::decode, "malformed NewSessionTicket", AL_DECODE_ERROR);
        h.transcript.add(*m);
      }
      if (s.hs_in.oversized)
        return fail(s, Error::record_overflow, "a handshake message from the peer is too long",
                    AL_RECORD_OVERFLOW);
      if (ignored > MAX_EMPTY_RECORDS)
        return fail(s, Error::unexpected_message, "too many records before ChangeCipherSpec",
                    AL_UNEXPECTED_MESSAGE);
      continue;
    }
    if (type != CT_CCS)
      return fail(s, Error::unexpected_message, "expected ChangeCipherSpec", AL_UNEXPECTED_MESSAGE);
    // Checked again because the loop above may have buffered the start of a ticket that was never
    // completed.
    if (!s.hs_in.empty())
      return fail(s, Error::unexpected_message, "ChangeCipherSpec inside a handshake message",
                  AL_UNEXPECTED_MESSAGE);
    if (payload.size() != 1 || payload[0] != 1)
      return fail(s, Error::decode, "malformed ChangeCipherSpec", AL_DECODE_ERROR);
    // Must come before the next read_record, since the peer's Finished is already protected with
    // the new keys.
    activate_read(s);
    return true;
  }
}

// The message is hashed when queued, before it is flushed. A signature or Finished value computed
// later in the same flight therefore already covers it.
bool queue_message(Handshake& h, uint8_t type, ByteView body) {
  Bytes msg;
  put_handshake(msg, type, body);
  h.transcript.add(msg);
  return queue_record(h.s, CT_HANDSHAKE, msg);
}

// Master secret, key block, and both directions' pending keys.
bool derive_keys(Handshake& h, ByteView pre_master) {
  Session& s = h.s;
  // The master secret takes the client random first and the key block takes the server random
  // first. Both peers must use these same orders, or their keys differ and the Finished exchange
  // fails.
  Bytes seed(h.client_random.begin(), h.client_random.end());
  seed.insert(seed.end(), h.server_random.begin(), h.server_random.end());
  h.master = prf_sm3(pre_master, "master secret", seed, 48);
  Bytes kseed(h.server_random.begin(), h.server_random.end());
  kseed.insert(kseed.end(), h.client_random.begin(), h.client_random.end());
  Bytes kb = prf_sm3(h.master, "key expansion", kseed, key_block_length(s.suite));
  const bool client = s.ctx->role == Role::client;
  // The third argument after the suite says whose half of the key block to use. A client writes
  // with the client half and reads with the server half, and a server does the reverse, so one
  // side's write keys are the other's read keys.
  const bool ok = cipher_init(s.pending_write, s.suite, kb, client, true) &&
                  cipher_init(s.pending_read, s.suite, kb, !client, false);
  // The result is held in ok so that the key block is wiped on failure too.
  OPENSSL_cleanse(kb.data(), kb.size());
  return ok || fail(s, Error::internal, "cannot set up the record keys", AL_INTERNAL_ERROR);
}

// client_side names the sender of the Finished, not the caller: a client checking the server's
// value passes false. The 12 bytes cover the transcript so far, so call this before the Finished
// itself is hashed. peek() leaves the transcript open for more messages.
Bytes finished_value(const Handshake& h, bool client_side) {
  const Digest d = h.transcript.peek();
  return prf_sm3(h.master, client_side ? "client finished" : "server finished", d, 12);
}

bool send_ccs_and_finished(Handshake& h, bool client_side) {
  const uint8_t one = 1;
  // Goes to queue_record directly, not through queue_message, which would add a handshake header
  // and hash it.
  if (!queue_record(h.s, CT_CCS, ByteView(&one, 1))) return false;
  // Sits between the two records on purpose: ChangeCipherSpec leaves under the old keys and
  // Finished under the new ones.
  activate_write(h.s);
  const Bytes fin = finished_value(h, client_side);
  // queue_message also hashes our Finished. When the client sends first, the server's later
  // Finished covers the client's, and both sides hash it at the same place.
  return queue_message(h, HT_FINISHED, fin) && flush_records(h.s);
}

bool read_ccs_and_finished(Handshake& h, bool client_side) {
  if (!read_ccs(h)) return false;
  // Computed after read_ccs, which may hash a ticket, and before read_message, which hashes the
  // Finished being checked. Moving it either way gives a different value from the sender's.
  const Bytes expect = finished_value(h, client_side);
  Bytes msg;
  if (!read_message(h, {HT_FINISHED}, msg)) return false;
  // 4 header bytes and 12 bytes of verify data, 16 in all. The comparison below reads 12 bytes
  // from offset 4 and relies on this check.
  if (msg.size() != 4 + 12) return fail(h.s, Error::decode, "malformed Finished", AL_DECODE_ERROR);
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  if (CRYPTO_memcmp(msg.data() + 4, expect.data(), 12) != 0)
    return fail(h.s, Error::bad_finished, "the peer's Finished does not match the handshake",
                AL_DECRYPT_ERROR);
  return true;
}

// Turns a certificate parsing or verification error into the alert for the peer. Errors without a
// case of their own are reported as AL_BAD_CERTIFICATE.
uint8_t alert_for(Error e) {
  switch (e) {
    case Error::cert_revoked: return AL_CERTIFICATE_REVOKED;
    case Error::cert_expired: return AL_CERTIFICATE_EXPIRED;
    case Error::cert_untrusted: return AL_UNKNOWN_CA;
    case Error::cert_key_usage: return AL_UNSUPPORTED_CERTIFICATE;
    case Error::no_certificate: return AL_HANDSHAKE_FAILURE;
    case Error::decode: return AL_DECODE_ERROR;
    case Error::internal: return AL_INTERNAL_ERROR;
    default: return AL_BAD_CERTIFICATE;
  }
}

// Reads a Certificate message, parses and verifies the two certificates.
bool read_peer_certificates(Handshake& h, bool peer_is_server, bool& empty) {
  Session& s = h.s;
  Bytes msg;
  if (!read_message(h, {HT_CERTIFICATE}, msg)) return false;
  // A reference, so the raw bytes stay in h.peer_der after msg is gone. read_server_key_exchange
  // needs them exactly as received.
  std::vector<Bytes>& ders = h.peer_der;
  if (!parse_certificate_list(ByteView(msg).subspan(4), ders))
    return fail(s, Error::decode, "malformed Certificate message", AL_DECODE_ERROR);
  empty = ders.empty();
  // Returns true with h.peer still empty, so the caller must look at `empty` before using a
  // certificate. An empty list from a server takes the ordinary path through parse_peer_certs
  // instead.
  if (empty && !peer_is_server) return true;  // the caller decides
  VerifyResult r = parse_peer_certs(ders, h.peer);
  // The peer name is passed on only when the peer is the server; a client is checked without one.
  if (r.error == Error::none)
    r = verify_peer_certs(s.ctx->trust, h.peer, peer_is_server, peer_is_server ? s.peer_name : std::string(),
                          s.ctx->verify_time);
  if (r.error != Error::none) return fail(s, r.error, r.text, alert_for(r.error));
  return true;
}

// ---- client steps ----

bool send_client_hello(Handshake& h, std::vector<uint16_t>& offered) {
  Session& s = h.s;
  const Context& ctx = *s.ctx;
  // All four parts are needed: the signing pair for CertificateVerify and the encryption pair for
  // the ECDHE key agreement.
  const bool have_certs = ctx.sign_cert && ctx.sign_key && ctx.enc_cert && ctx.enc_key;
  random_bytes(h.client_random.data(), 32);
  ClientHello ch;
  ch.version = VERSION;
  ch.random = h.client_random;
  // Only the ECDHE suite depends on our certificates. If it is the sole configured suite and one
  // of the four parts is missing, the list ends up empty and the handshake stops before anything
  // is sent.
  for (uint16_t v : ctx.suites)
    if (v != ECDHE_SM4_CBC_SM3 || have_certs) ch.suites.push_back(v);
  if (ch.suites.empty())
    return fail(s, Error::not_configured, "ECDHE-SM2-SM4-CBC-SM3 needs the client's certificates and keys");
  // Keeps what was really offered, which may be shorter than ctx.suites, for the check in
  // read_server_hello.
  offered = ch.suites;
  return queue_message(h, HT_CLIENT_HELLO, build_client_hello(ch)) && flush_records(s);
}

bool read_server_hello(Handshake& h, const std::vector<uint16_t>& offered) {
  Session& s = h.s;
  Bytes msg;
  ServerHello sh;
  if (!read_message(h, {HT_SERVER_HELLO}, msg)) return false;
  if (!parse_server_hello(ByteView(msg).subspan(4), sh))
    return fail(s, Error::decode, "malformed ServerHello", AL_DECODE_ERROR);
  if (sh.version != VERSION)
    return fail(s, Error::protocol_version, "the server does not answer with NTLSv1.1", AL_PROTOCOL_VERSION);
  // Compares with the offered list, not the configured one, so a server cannot pick ECDHE after it
  // was left out for lack of certificates.
  if (std::find(offered.begin(), offered.end(), sh.suite) == offered.end())
    return fail(s, Error::no_shared_suite, "the server chose a cipher suite that was not offered",
                AL_ILLEGAL_PARAMETER);
  if (sh.compression != 0)
    return fail(s, Error::decode, "the server chose a compression method", AL_ILLEGAL_PARAMETER);
  // Holds the extension types found. An extension block of length zero yields none and is
  // accepted.
  if (!sh.extensions.empty())
    return fail(s, Error::decode, "the server sent an extension that was not offered",
                AL_UNSUPPORTED_EXTENSION);
  // Set once the checks have passed. The later steps branch on it, and derive_keys sizes the key
  // block by it.
  s.suite = sh.suite;
  h.server_random = sh.random;
  return true;
}

// ServerKeyExchange: ECC signs the randoms and the encryption certificate as sent; ECDHE signs
// the randoms and its key-exchange parameters.
bool read_server_key_exchange(Handshake& h) {
  Session& s = h.s;
  Bytes msg, signature, signed_message;
  if (!read_message(h, {HT_SERVER_KEY_EXCHANGE}, msg)) return false;
  if (s.suite == ECDHE_SM4_CBC_SM3) {
    ByteView params;
    // params is a view into msg, which must stay alive until the signed bytes are assembled. The
    // server's point goes into h.peer_eph for client_key_exchange.
    if (!parse_ecdhe_server_key_exchange(ByteView(msg).subspan(4), params, h.peer_eph, signature))
      return fail(s, Error::decode, "malformed ServerKeyExchange", AL_DECODE_ERROR);
    put_bytes(signed_message, h.client_random);
    put_bytes(signed_message, h.server_random);
    put_bytes(signed_message, params);
  } else {
    if (!parse_vec16_body(ByteView(msg).subspan(4), signature))
      return fail(s, Error::decode, "malformed ServerKeyExchange", AL_DECODE_ERROR);
    signed_message = ecc_ske_signed_message(h.client_random, h.server_random, h.peer_der[1]);
  }
  // peer[0] is the signing certificate and peer[1] the encryption one. The key is borrowed from
  // the certificate, so it is not freed here.
  if (!sm2_verify(X509_get0_pubkey(h.peer[0]), signed_message, signature))
    return fail(s, Error::bad_signature, "the ServerKeyExchange signature does not verify", AL_DECRYPT_ERROR);
  return true;
}

// [CertificateRequest] ServerHelloDone.
bool read_server_hello_done(Handshake& h, bool& requested) {
  Session& s = h.s;
  Bytes msg;
  requested = false;
  if (!read_message(h, {HT_CERTIFICATE_REQUEST, HT_SERVER_HELLO_DONE}, msg)) return false;
  if (msg[0] == HT_CERTIFICATE_REQUEST) {
    CertificateRequest cr;
    if (!parse_certificate_request(ByteView(msg).subspan(4), cr))
      return fail(s, Error::decode, "malformed CertificateRequest", AL_DECODE_ERROR);
    requested = true;
    // Reuses msg, so the size check below applies to ServerHelloDone whether or not a request came
    // first.
    if (!read_message(h, {HT_SERVER_HELLO_DONE}, msg)) return false;
  }
  if (msg.size() != 4) return fail(s, Error::decode, "malformed ServerHelloDone", AL_DECODE_ERROR);
  // With ECDHE the client's encryption key takes part in the shared secret, so the server must
  // have asked for the certificate that carries its public half.
  if (s.suite == ECDHE_SM4_CBC_SM3 && !requested)
    return fail(s, Error::unexpected_message, "the server did not ask for the certificates that ECDHE needs",
                AL_UNEXPECTED_MESSAGE);
  return true;
}

// The pre-master secret and the ClientKeyExchange that conveys it.
bool client_key_exchange(Handshake& h, Bytes& pre_master) {
  Session& s = h.s;
  // Sized up front because the ECC branch fills it in place: 2 version bytes and 46 random bytes
  // make 48.
  pre_master.assign(48, 0);
  if (s.suite == ECDHE_SM4_CBC_SM3) {
    if (!sm2kx_ephemeral(h.eph_priv, h.eph_pub))
      return fail(s, Error::internal, "cannot make an ephemeral key", AL_INTERNAL_ERROR);
    // Combines our long-term encryption key and ephemeral key with the server's two public points.
    // The flag tells the sides apart: false here, true in server_key_exchange_secret.
    if (!sm2kx_shared(s.ctx->enc_key, h.eph_priv, h.eph_pub, X509_get0_pubkey(h.peer[1]), h.peer_eph, false,
                      pre_master))
      return fail(s, Error::bad_key_exchange, "the server's key-exchange point is not usable",
                  AL_ILLEGAL_PARAMETER);
    return queue_message(h, HT_CLIENT_KEY_EXCHANGE, ecdhe_params(h.eph_pub));
  }
  pre_master[0] = VERSION >> 8;
  pre_master[1] = VERSION & 0xFF;
  random_bytes(pre_master.data() + 2, 46);
  Bytes encrypted;
  if (!sm2_encrypt(X509_get0_pubkey(h.peer[1]), pre_master, encrypted))
    return fail(s, Error::internal, "cannot encrypt the pre-master secret", AL_INTERNAL_ERROR);
  return queue_message(h, HT_CLIENT_KEY_EXCHANGE, build_vec16_body(encrypted));
}

// [Certificate] ClientKeyExchange [CertificateVerify] ChangeCipherSpec Finished, in one send.
bool send_client_flight(Handshake& h, bool requested) {
  Session& s = h.s;
  const Context& ctx = *s.ctx;
  const bool have_certs = ctx.sign_cert && ctx.sign_key && ctx.enc_cert && ctx.enc_key;
  if (requested) {
    // Without certificates the answer is an empty list, which the server may refuse.
    std::vector<ByteView> mine;
    if (have_certs) {
      // The order matters: the receiver takes entry 0 as the signing certificate and entry 1 as
      // the encryption one, and the chain follows.
      mine = {ctx.sign_cert_der, ctx.enc_cert_der};
      mine.insert(mine.end(), ctx.chain_der.begin(), ctx.chain_der.end());
    }
    if (!queue_message(h, HT_CERTIFICATE, build_certificate_list(mine))) return false;
  }
  Bytes pre_master;
  // client_key_exchange queues its message first, so CertificateVerify and Finished below cover
  // it.
  const bool ok = client_key_exchange(h, pre_master) && derive_keys(h, pre_master);
  // Wiped before the result is examined, so a failed step leaves no copy in this buffer either.
  OPENSSL_cleanse(pre_master.data(), pre_master.size());
  if (!ok) return false;
  // A client that answered with an empty list has no key to prove, so it sends no
  // CertificateVerify.
  if (requested && have_certs) {
    Bytes sig;
    // The signature covers the transcript from ClientHello up to ClientKeyExchange.
    // CertificateVerify joins the hash only when it is queued below.
    if (!sm2_sign(ctx.sign_key, h.transcript.peek(), sig))
      return fail(s, Error::internal, "cannot sign CertificateVerify", AL_INTERNAL_ERROR);
    if (!queue_message(h, HT_CERTIFICATE_VERIFY, build_vec16_body(sig))) return false;
  }
  return send_ccs_and_finished(h, true);
}

// ---- server steps ----

bool read_client_hello(Handshake& h) {
  Session& s = h.s;
  const Context& ctx = *s.ctx;
  Bytes msg;
  ClientHello ch;
  if (!read_message(h, {HT_CLIENT_HELLO}, msg)) return false;
  if (!parse_client_hello(ByteView(msg).subspan(4), ch))
    return fail(s, Error::decode, "malformed ClientHello", AL_DECODE_ERROR);
  if (!ch.null_compression)
    return fail(s, Error::decode, "the client does not offer null compression", AL_DECODE_ERROR);
  h.client_random = ch.random;
  // The client's preference decides among the suites both sides allow. ECDHE authenticates the
  // client, which takes a CA file to check its certificates against.
  auto chosen = std::find_if(ch.suites.begin(), ch.suites.end(), [&](uint16_t v) {
    // Walks the client's list in its own order. If the client puts ECDHE first but no CA is
    // loaded, that entry is skipped and the client's next suite that is also in ctx.suites wins.
    return std::find(ctx.suites.begin(), ctx.suites.end(), v) != ctx.suites.end() &&
           (v != ECDHE_SM4_CBC_SM3 || !ctx.trust.cas.empty());
  });
  if (chosen == ch.suites.end())
    return fail(s, Error::no_shared_suite, "the client offers no cipher suite we accept",
                AL_HANDSHAKE_FAILURE);
  // server_handshake reads this straight afterwards to decide whether a client certificate is
  // required.
  s.suite = *chosen;
  return true;
}

// ServerHello Certificate ServerKeyExchange [CertificateRequest] ServerHelloDone, in one send.
bool send_server_flight(Handshake& h, bool request) {
  Session& s = h.s;
  const Context& ctx = *s.ctx;
  ServerHello sh;
  sh.version = VERSION;
  random_bytes(sh.random.data(), 32);
  // Saved before the signature and the key derivation, which both use it.
  h.server_random = sh.random;
  sh.session_id.resize(32);
  random_bytes(sh.session_id.data(), 32);
  sh.suite = s.suite;
  std::vector<ByteView> mine = {ctx.sign_cert_der, ctx.enc_cert_der};
  mine.insert(mine.end(), ctx.chain_der.begin(), ctx.chain_der.end());
  if (!queue_message(h, HT_SERVER_HELLO, build_server_hello(sh)) ||
      !queue_message(h, HT_CERTIFICATE, build_certificate_list(mine)))
    return false;
  Bytes sig, signed_message, ske;
  if (s.suite == ECDHE_SM4_CBC_SM3) {
    if (!sm2kx_ephemeral(h.eph_priv, h.eph_pub))
      return fail(s, Error::internal, "cannot make an ephemeral key", AL_INTERNAL_ERROR);
    // For ECDHE the body starts with the parameters, 4 + 65 = 69 bytes; for ECC it starts empty.
    // In both cases the signature is appended afterwards, so what is signed does not include it.
    ske = ecdhe_params(h.eph_pub);
    put_bytes(signed_message, h.client_random);
    put_bytes(signed_message, h.server_random);
    put_bytes(signed_message, ske);
  } else {
    // The client rebuilds this from the certificate bytes it received, so enc_cert_der must be the
    // same bytes as the second list entry above.
    signed_message = ecc_ske_signed_message(h.client_random, h.server_random, ctx.enc_cert_der);
  }
  if (!sm2_sign(ctx.sign_key, signed_message, sig))
    return fail(s, Error::internal, "cannot sign ServerKeyExchange", AL_INTERNAL_ERROR);
  put_bytes(ske, build_vec16_body(sig));
  if (!queue_message(h, HT_SERVER_KEY_EXCHANGE, ske)) return false;
  if (request) {
    CertificateRequest cr;
    cr.types = {1, 64};  // rsa_sign, ecdsa_sign: the peers' choice for SM2
    for (X509* ca : ctx.trust.cas) {
      unsigned char* p = nullptr;
      // With p null, OpenSSL allocates the DER buffer itself. It is copied into the list and
      // released right after, and a name that fails to encode is left out.
      const int n = i2d_X509_NAME(X509_get_subject_name(ca), &p);
      if (n > 0) cr.authorities.emplace_back(p, p + n);
      OPENSSL_free(p);
    }
    if (!queue_message(h, HT_CERTIFICATE_REQUEST, build_certificate_request(cr))) return false;
  }
  return queue_message(h, HT_SERVER_HELLO_DONE, {}) && flush_records(s);
}

bool server_key_exchange_secret(Handshake& h, Bytes& pre_master) {
  Session& s = h.s;
  Bytes msg, encrypted;
  if (!read_message(h, {HT_CLIENT_KEY_EXCHANGE}, msg)) return false;
  if (s.suite == ECDHE_SM4_CBC_SM3) {
    if (!parse_ecdhe_client_key_exchange(ByteView(msg).subspan(4), h.peer_eph))
      return fail(s, Error::decode, "malformed ClientKeyExchange", AL_DECODE_ERROR);
    // peer[1] exists here because ECDHE forces the certificate request, so read_client_flight has
    // read the client's certificates first. The ephemeral key dates from send_server_flight.
    if (!sm2kx_shared(s.ctx->enc_key, h.eph_priv, h.eph_pub, X509_get0_pubkey(h.peer[1]), h.peer_eph, true,
                      pre_master))
      return fail(s, Error::bad_key_exchange, "the client's key-exchange point is not usable",
                  AL_ILLEGAL_PARAMETER);
    return true;
  }
  if (!parse_vec16_body(ByteView(msg).subspan(4), encrypted))
    return fail(s, Error::decode, "malformed ClientKeyExchange", AL_DECODE_ERROR);
  // The client encrypts exactly 48 bytes, so another length is treated like a failed decryption.
  if (!sm2_decrypt(s.ctx->enc_key, encrypted, pre_master) || pre_master.size() != 48)
    return fail(s, Error::bad_key_exchange, "the pre-master secret cannot be decrypted", AL_DECRYPT_ERROR);
  return true;
}

// [Certificate] ClientKeyExchange [CertificateVerify], up to the client's ChangeCipherSpec.
bool read_client_flight(Handshake& h, bool request) {
  Session& s = h.s;
  if (request) {
    bool empty = false;
    if (!read_peer_certificates(h, false, empty)) return false;
    if (empty) return fail(s, Error::no_certificate, "the client sent no certificate", AL_HANDSHAKE_FAILURE);
  }
  Bytes pre_master;
  const bool ok = server_key_exchange_secret(h, pre_master) && derive_keys(h, pre_master);
  OPENSSL_cleanse(pre_master.data(), pre_master.size());
  // Without a request there is no CertificateVerify to wait for, and the client's ChangeCipherSpec
  // comes next.
  if (!ok || !request) return ok;
  // Taken before read_message, which would add CertificateVerify itself. This is the same point at
  // which the client takes the hash it signs.
  const Digest hash = h.transcript.peek();
  Bytes msg, sig;
  if (!read_message(h, {HT_CERTIFICATE_VERIFY}, msg)) return false;
  if (!parse_vec16_body(ByteView(msg).subspan(4), sig))
    return fail(s, Error::decode, "malformed CertificateVerify", AL_DECODE_ERROR);
  if (!sm2_verify(X509_get0_pubkey(h.peer[0]), hash, sig))
    return fail(s, Error::bad_signature, "the client's CertificateVerify signature does not verify",
                AL_DECRYPT_ERROR);
  // Set after the signature check, not after the certificate check: a valid certificate alone does
  // not show that the client holds its key.
  s.peer_authenticated = true;
  return true;
}

}  // namespace

bool client_handshake(Session& s) {
  // Checked before anything is sent, as read_peer_certificates later hands this name to the
  // verification.
  if (s.peer_name.empty())
    return fail(s, Error::not_configured, "no server address to check the server's certificate against");
  Handshake h(s);
  std::vector<uint16_t> offered;
  bool requested = false, empty = false;
  // The client sends its Finished before it reads the server's, and server_handshake mirrors this
  // by reading first.
  return send_client_hello(h, offered) && read_server_hello(h, offered) &&
         read_peer_certificates(h, true, empty) && read_server_key_exchange(h) &&
         read_server_hello_done(h, requested) && send_client_flight(h, requested) &&
         read_ccs_and_finished(h, false);
}

bool server_handshake(Session& s) {
  Handshake h(s);
  if (!read_client_hello(h)) return false;
  // Can be decided only after read_client_hello has chosen the suite, because ECDHE needs the
  // client's certificates even when verify_peer is off.
  const bool request = s.ctx->verify_peer || s.suite == ECDHE_SM4_CBC_SM3;
  return send_server_flight(h, request) && read_client_flight(h, request) && read_ccs_and_finished(h, true) &&
         send_ccs_and_finished(h, false);
}

}  // namespace vorn::tlcp
