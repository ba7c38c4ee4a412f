// Internals of the NTLS engine shared by its files, grouped by the file that implements them.
// Tests and the fuzz target include this header too: the transcript checks drive the same
// primitives, record protection and message parsers that the live handshake uses.
#pragma once

#include "tlcp/backend.h"
#include "tlcp/tlcp.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::tlcp {

using Bytes = std::vector<uint8_t>;

// Limits. Records follow TLS: 2^14 plaintext, 2^14 + 2048 protected. Handshake messages are
// bounded well above any real certificate chain so that a peer cannot make us allocate without
// bound.
constexpr size_t MAX_PLAINTEXT = 16384;
constexpr size_t MAX_FRAGMENT = 16384 + 2048;
constexpr size_t MAX_HANDSHAKE_MESSAGE = 131072;
constexpr int MAX_EMPTY_RECORDS = 32;

enum ContentType : uint8_t { CT_CCS = 20, CT_ALERT = 21, CT_HANDSHAKE = 22, CT_APPDATA = 23 };
enum HandshakeType : uint8_t {
  HT_HELLO_REQUEST = 0,
  HT_CLIENT_HELLO = 1,
  HT_SERVER_HELLO = 2,
  HT_NEW_SESSION_TICKET = 4,
  HT_CERTIFICATE = 11,
  HT_SERVER_KEY_EXCHANGE = 12,
  HT_CERTIFICATE_REQUEST = 13,
  HT_SERVER_HELLO_DONE = 14,
  HT_CERTIFICATE_VERIFY = 15,
  HT_CLIENT_KEY_EXCHANGE = 16,
  HT_FINISHED = 20,
};
enum AlertCode : uint8_t {
  AL_CLOSE_NOTIFY = 0,
  AL_UNEXPECTED_MESSAGE = 10,
  AL_BAD_RECORD_MAC = 20,
  AL_RECORD_OVERFLOW = 22,
  AL_HANDSHAKE_FAILURE = 40,
  AL_BAD_CERTIFICATE = 42,
  AL_UNSUPPORTED_CERTIFICATE = 43,
  AL_CERTIFICATE_REVOKED = 44,
  AL_CERTIFICATE_EXPIRED = 45,
  AL_CERTIFICATE_UNKNOWN = 46,
  AL_ILLEGAL_PARAMETER = 47,
  AL_UNKNOWN_CA = 48,
  AL_DECODE_ERROR = 50,
  AL_DECRYPT_ERROR = 51,
  AL_PROTOCOL_VERSION = 70,
  AL_INTERNAL_ERROR = 80,
  AL_NO_RENEGOTIATION = 100,
  AL_UNSUPPORTED_EXTENSION = 110,
};
const char* alert_name(uint8_t code);

// ---- primitives.cpp: SM3, HMAC-SM3 and the PRF (through crypto_ops), SM2 with the identifier ----

Digest sm3(ByteView data);

// Incremental SM3 of the handshake messages; `peek` gives the hash so far without ending it.
struct Transcript {
  const Sm3Ops* ops;
  Sm3State* state;
  Transcript();
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;
  void add(ByteView data);
  Digest peek() const;
};

// HMAC-SM3 of the concatenation of the parts.
Digest hmac_sm3(ByteView key, std::initializer_list<ByteView> parts);

// TLS 1.2 PRF with HMAC-SM3: P_SM3(secret, label || seed), `n` bytes.
Bytes prf_sm3(ByteView secret, std::string_view label, ByteView seed, size_t n);

// SM2 "with Z" signatures under SM2_ID over the message bytes; DER (r, s). False on failure
// (verification: a bad signature and an unusable key both give false).
bool sm2_sign(EVP_PKEY* key, ByteView message, Bytes& signature);
bool sm2_verify(EVP_PKEY* key, ByteView message, ByteView signature);

// SM2 public-key encryption (DER C1C3C2, SM3), as the ECC key exchange uses it.
bool sm2_encrypt(EVP_PKEY* key, ByteView plain, Bytes& cipher);
bool sm2_decrypt(EVP_PKEY* key, ByteView cipher, Bytes& plain);

// Cryptographically secure random bytes. Aborts if the generator fails (nothing sound can follow).
void random_bytes(uint8_t* out, size_t n);

// ---- sm2kx.cpp: the SM2 key-exchange protocol (ECDHE suite) ----

// A fresh ephemeral key: 32-byte private scalar and 65-byte uncompressed point.
bool sm2kx_ephemeral(Bytes& priv, Bytes& pub);
// The point of a given private scalar (tests replaying a recorded exchange).
bool sm2kx_public_of(ByteView priv, Bytes& pub);
// The 48-byte pre-master secret from our encryption key and ephemeral key and the peer's
// encryption public key and ephemeral point. False if a point is invalid or the result is the
// point at infinity.
bool sm2kx_shared(EVP_PKEY* own_key, ByteView own_eph_priv, ByteView own_eph_pub, EVP_PKEY* peer_key,
                  ByteView peer_eph_pub, bool own_is_server, Bytes& pms);

// ---- record.cpp: record protection (no I/O) ----

// One direction's keyed states and sequence number. `suite` 0 means no protection yet (plaintext
// records). The keys themselves live only in the back end's states.
struct RecordCipher {
  uint16_t suite = 0;
  uint64_t seq = 0;
  std::array<uint8_t, 4> salt{};  // GCM: the implicit part of the nonce
  bool encrypt = true;
  const CryptoOps* ops = nullptr;  // the table that made the states below, and frees them
  GcmKey* gcm = nullptr;           // GCM suite
  CbcKey* cbc = nullptr;           // CBC suites: SM4-CBC in this side's direction
  MacKey* mac = nullptr;           // CBC suites: HMAC-SM3 under the MAC key

  RecordCipher() = default;
  ~RecordCipher();
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;
};

// Sets up one direction from the key block with crypto_ops()' back ends: `client_write` picks the
// client's or the server's write keys, `encrypt` whether this side seals (writes) or opens
// (reads) with them.
bool cipher_init(RecordCipher& rc, uint16_t suite, ByteView key_block, bool client_write, bool encrypt);
// Moves src's state into dst (dst's old state is released); src is left unprotected.
void cipher_move(RecordCipher& dst, RecordCipher& src);
size_t key_block_length(uint16_t suite);

// Protects one record's plaintext: appends the fragment (explicit IV or nonce, ciphertext, MAC
// or tag) to `out`. Advances seq. With no protection, appends the plaintext.
bool record_seal(RecordCipher& rc, uint8_t type, ByteView plain, Bytes& out);
// The largest fragment record_seal makes for n plaintext bytes.
size_t sealed_size(const RecordCipher& rc, size_t n);

// Removes the protection of one fragment of the given type; writes the plaintext to `plain`.
// Returns Error::none, bad_record_mac (MAC, tag or padding) or record_overflow. Advances seq on
// success.
Error record_open(RecordCipher& rc, uint8_t type, ByteView fragment, Bytes& plain);

// ---- messages.cpp: handshake message bodies (parse and build) ----

// A reader over bytes that never reads past its end: every get fails (returns false) instead.
struct Reader {
  ByteView data;
  size_t pos = 0;
  bool u8(uint8_t& v);
  bool u16(uint16_t& v);
  bool u24(uint32_t& v);
  bool bytes(size_t n, ByteView& v);
  bool vec8(ByteView& v);
  bool vec16(ByteView& v);
  bool vec24(ByteView& v);
  bool done() const { return pos == data.size(); }
  size_t left() const { return data.size() - pos; }
};
void put_u8(Bytes& b, uint8_t v);
void put_u16(Bytes& b, uint16_t v);
void put_u24(Bytes& b, uint32_t v);
void put_bytes(Bytes& b, ByteView v);
// Appends a handshake message header and body.
void put_handshake(Bytes& b, uint8_t type, ByteView body);

struct ClientHello {
  uint16_t version = 0;
  std::array<uint8_t, 32> random{};
  Bytes session_id;
  std::vector<uint16_t> suites;
  bool null_compression = false;
  bool has_extensions = false;  // extension bodies are accepted and ignored
};
struct ServerHello {
  uint16_t version = 0;
  std::array<uint8_t, 32> random{};
  Bytes session_id;
  uint16_t suite = 0;
  uint8_t compression = 0;
  std::vector<uint16_t> extensions;  // the types only
};
struct CertificateRequest {
  Bytes types;
  std::vector<Bytes> authorities;  // DER names
};

bool parse_client_hello(ByteView body, ClientHello& m);
bool parse_server_hello(ByteView body, ServerHello& m);
// Certificate list: each entry the DER bytes of one certificate (not yet parsed as X.509).
bool parse_certificate_list(ByteView body, std::vector<Bytes>& certs);
bool parse_certificate_request(ByteView body, CertificateRequest& m);
// The vec16 bodies of ServerKeyExchange (ECC), ClientKeyExchange (ECC) and CertificateVerify.
bool parse_vec16_body(ByteView body, Bytes& value);
bool parse_new_session_ticket(ByteView body);

Bytes build_client_hello(const ClientHello& m);
Bytes build_server_hello(const ServerHello& m);
Bytes build_certificate_list(const std::vector<ByteView>& certs);
Bytes build_certificate_request(const CertificateRequest& m);
Bytes build_vec16_body(ByteView value);

// ECDHE key-exchange parameters: named_curve(3) || curve 41 (SM2) || u8 65 || the point.
Bytes ecdhe_params(ByteView point65);
// ECDHE ServerKeyExchange: params (returned as the signed bytes) || vec16 signature.
bool parse_ecdhe_server_key_exchange(ByteView body, ByteView& params, Bytes& point, Bytes& signature);
// ECDHE ClientKeyExchange: three curve bytes (not looked at, as the peers do) || u8 65 || point.
bool parse_ecdhe_client_key_exchange(ByteView body, Bytes& point);

// The message the ECC ServerKeyExchange signs: client_random || server_random || u24 || enc_cert.
Bytes ecc_ske_signed_message(ByteView client_random, ByteView server_random, ByteView enc_cert_der);

// Splits handshake messages out of a byte stream that record boundaries may cut anywhere.
// Feed record payloads with `add`; `next` yields whole messages (header included) in order.
struct HandshakeAssembler {
  Bytes buffer;
  size_t start = 0;
  bool oversized = false;  // a message header announced more than MAX_HANDSHAKE_MESSAGE
  // Returns false when the buffered message header announces more than MAX_HANDSHAKE_MESSAGE.
  bool add(ByteView payload);
  // Yields the next complete message, or nullopt if more bytes are needed (or `oversized`).
  std::optional<Bytes> next();
  bool empty() const { return start == buffer.size(); }
};

// ---- certs.cpp: the peer's certificates ----

struct VerifyResult {
  Error error = Error::none;
  std::string text;
};

// A context's trust material, shared by client and server: CA store and optional CRLs.
struct TrustStore {
  std::vector<X509*> cas;
  std::vector<X509_CRL*> crls;
  ~TrustStore();
};

// Gives the certificate the SM2 identifier used for its own signature check.
bool set_sm2_id(X509* cert);

// Parses DER certificates received from the peer, [0] signature, [1] encryption, rest chain.
// Fails with no_certificate or decode.
VerifyResult parse_peer_certs(const std::vector<Bytes>& ders, std::vector<X509*>& out);

// Verifies the peer's certificates. `server_side_peer` true when checking a server's
// certificates (the client's view): purpose SSL server and, when `host` is not empty, the name
// check on [0]. `at` is the verification time, 0 for the clock.
VerifyResult verify_peer_certs(const TrustStore& trust, const std::vector<X509*>& certs,
                               bool server_side_peer, const std::string& host, time_t at);

// ---- the context and session records (context.cpp, session.cpp, handshake.cpp) ----

struct Context {
  Role role = Role::client;
  TrustStore trust;
  X509* sign_cert = nullptr;
  EVP_PKEY* sign_key = nullptr;
  X509* enc_cert = nullptr;
  EVP_PKEY* enc_key = nullptr;
  Bytes sign_cert_der, enc_cert_der;
  std::vector<Bytes> chain_der;  // sent after the two own certificates
  bool verify_peer = false;
  std::vector<uint16_t> suites{ECC_SM4_GCM_SM3, ECC_SM4_CBC_SM3, ECDHE_SM4_CBC_SM3};
  int timeout_ms = 30000;
  time_t verify_time = 0;
  ~Context();
};

enum class SessionState { fresh, handshaking, open, closed, failed };

struct Session {
  const Context* ctx = nullptr;
  int fd = -1;
  SessionState state = SessionState::fresh;
  std::string peer_name;
  int read_timeout_ms = 0;
  int timeout_ms = 0;        // the handshake's and each blocking write's bound; 0 = the context's
  bool nonblocking = false;  // data phase without waits (session_set_nonblocking)
  bool blocked = false;      // set by fill when a non-blocking receive found nothing
  int empty_records = 0;     // records in a row that carried no application data
  int64_t deadline_ms = 0;   // during the handshake: the monotonic time by which it must end

  RecordCipher read_cipher, write_cipher;
  RecordCipher pending_read, pending_write;  // keys waiting for their ChangeCipherSpec

  // Raw bytes received and not yet parsed as records.
  Bytes inbuf;
  size_t inpos = 0;
  // Application data received and not yet returned by session_read.
  Bytes appbuf;
  size_t apppos = 0;
  Bytes sendbuf;           // records queued for one send (a flight, or a large write)
  size_t sendpos = 0;      // bytes of sendbuf already sent (non-blocking writes send in parts)
  size_t send_queued = 0;  // application bytes sealed into sendbuf and not yet reported written
  HandshakeAssembler hs_in;

  uint16_t suite = 0;
  bool peer_authenticated = false;
  bool close_sent = false;
  bool peer_closed = false;

  Error error = Error::none;
  std::string error_text;
};

// session.cpp: record I/O shared by the handshake and the data phase.
int64_t now_ms();
// Records `e` with its text as the session's failure (first failure wins), marks it failed and,
// when `alert` is not zero, sends that fatal alert (best effort).
bool fail(Session& s, Error e, std::string text, uint8_t alert = 0);
// Sends one record of the type with the current write protection. False after fail().
bool send_record(Session& s, uint8_t type, ByteView plain);
// Queues a record into s.sendbuf (for a flight of several messages); flush sends the queue.
bool queue_record(Session& s, uint8_t type, ByteView plain);
bool flush_records(Session& s);
// Reads one record, removes its protection. Handles nothing else (alerts are the caller's).
bool read_record(Session& s, uint8_t& type, Bytes& plain);
// Installs the pending keys of one direction (after ChangeCipherSpec sent or received).
void activate_write(Session& s);
void activate_read(Session& s);

// handshake.cpp
bool client_handshake(Session& s);
bool server_handshake(Session& s);

}  // namespace vorn::tlcp
