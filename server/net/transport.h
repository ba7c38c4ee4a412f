// The transports of a session: how bytes move between vornd and one client (core/wire.h's
// Transport). The first five bytes a client sends decide the kind: "~ssl~" (own encrypted
// channel), "~tls~" (TLS), "gmssl" (NTLS), anything else is the start of a plain login.
//
// The choice is made in transport.cpp, plain is implemented in transport_plain.cpp, the own
// channel in transport_ssl.cpp, TLS and NTLS in transport_secure.cpp (on the secure sessions of
// src/secure/). A secure mode vornd was not given certificates for is refused: start_transport
// reports it and the session answers the client with a refusal byte. A new transport is one more
// file here and one more Preamble.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/wire.h"
#include "tlcp/tlcp.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace vorn::crypto {
struct ServerRsaKey;
}

namespace vorn::server {

struct Server;

// The server contexts of TLS and NTLS, loaded once from --tls-dir (transport_secure.cpp); a null
// one means that mode is not served.
struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const;
};
struct SecureContexts {
  std::unique_ptr<SSL_CTX, SslCtxDeleter> tls;
  tlcp::ContextPtr ntls;
};

enum class Preamble { PLAIN, OWN_CHANNEL, TLS, NTLS };

// Names the transport selected by the first five bytes of a connection.
Preamble classify_preamble(const char first5[5]);

// Outcome of setting up the transport after the five preamble bytes arrived.
struct TransportStart {
  bool ok = false;
  Transport transport;
  // Login bytes already received (for plain: the five preamble bytes themselves). The login
  // reader continues after them through transport.read.
  std::string login_prefix;
  std::string why;  // when !ok: a line for the server log
};

// Builds the transport of kind p on the accepted socket fd (which it takes over on success and on
// failure alike: on failure the caller still closes fd), with sv's keys. deadline bounds any
// handshake.
TransportStart start_transport(const Server& sv, int fd, Preamble p, const char first5[5],
                               std::chrono::steady_clock::time_point deadline);

// The plain transport over a socket whose SO_SNDTIMEO is send_timeout_ms (the session sets it when
// it starts).
Transport plain_transport(int fd, int send_timeout_ms);

// Sends all n bytes on the blocking socket fd by deadline; send_timeout_ms is the socket's
// SO_SNDTIMEO, which is lowered to what is left of the deadline while the write lasts.
bool send_by(int fd, const void* buf, size_t n, std::chrono::steady_clock::time_point deadline,
             int send_timeout_ms);

// Makes sv.own_channel_key, the RSA key of the own channel: once per server start, before the
// first connection, so that no "~ssl~" login waits for the prime search (a few milliseconds).
// false when the secure random generator failed; "~ssl~" logins are then refused.
bool make_own_channel_key(Server& sv);

// The own encrypted channel after "~ssl~" (transport_ssl.cpp): runs the key exchange with key
// (null: refused) within deadline; on success the transport enciphers and deciphers every byte
// and login_prefix holds the whole decrypted login text.
TransportStart own_channel_transport(int fd, const crypto::ServerRsaKey* key,
                                     std::chrono::steady_clock::time_point deadline, int send_timeout_ms);

// Loads the TLS context from dir/ssl and the NTLS context from dir/gmssl, each when its folder
// exists (server.crt, server.key, cacert.pem and an optional crl.pem; server-sign.crt/.key,
// server-enc.crt/.key, cacert.pem and an optional crl.pem). Both require client certificates
// issued by their cacert.pem. false with why when neither folder exists or a file cannot be used.
bool load_secure_contexts(SecureContexts& c, const std::string& dir, std::string& why);

// TLS after "~tls~" or NTLS after "gmssl" (p): answers "K", runs the server handshake and reads
// the 256-byte login block within deadline; on success login_prefix holds the login text (the
// block up to its first zero) and the transport runs through the secure session.
TransportStart secure_transport(const Server& sv, int fd, Preamble p,
                                std::chrono::steady_clock::time_point deadline);

}  // namespace vorn::server
