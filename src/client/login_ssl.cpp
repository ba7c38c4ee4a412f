// The own encrypted channel's login ("~ssl~"), run by connect_server in the modes "ssl"/"SSL".
// The handshake itself (key words, password mixing, the RSA blocks, the spreading of the login
// text) is crypto::client_handshake; this file puts it on the connection's raw socket path and,
// once the server said "K", hooks the two keystreams into the wire layer so that every later byte
// is enciphered and deciphered in stream order.
//
// The handshake's own bytes ("~ssl~", the server key, message 4) and the verdict are read and
// written raw (the receive buffer is not on yet, so nothing past the verdict is read); the verdict
// is deciphered with the receive keystream's first byte.
#include <cstring>
#include <strings.h>

#include "client/internal.h"
#include "client/login.h"
#include "client/wire.h"
#include "crypto/channel.h"
#include "crypto/handshake.h"

namespace vorn::client {
namespace {

void encipher_bytes(Connection* c, unsigned char* p, size_t n) {
  crypto::channel_encrypt(*c->send_cipher, p, n);
}

void decipher_bytes(Connection* c, unsigned char* p, size_t n) {
  crypto::channel_decrypt(*c->recv_cipher, p, n);
}

// Wipes and frees both states (close_connection calls it).
void release_states(Connection* c) {
  crypto::TuringFree free_state;
  free_state(c->recv_cipher);
  free_state(c->send_cipher);
  c->recv_cipher = c->send_cipher = nullptr;
  c->encipher = c->decipher = nullptr;
}

}  // namespace

OwnChannelLogin login_own_channel(Connection* c, const LoginValues& v) {
  // The login text must fit the handshake's 256 bytes after the key block with its spreading:
  // refused here, before "~ssl~" goes out.
  char text[AUTH_STR_SIZE] = {};
  int len = build_login_message(v, text, sizeof text);
  if (len < 0 || static_cast<size_t>(len) > crypto::LOGIN_TEXT_MAX_SSL) {
    explicit_bzero(text, sizeof text);
    return OwnChannelLogin::TEXT_TOO_LONG;
  }

  // The wire layer's raw calls throw TransportFailure on a broken connection; connect_server
  // catches it.
  crypto::HandshakeIo io;
  io.send_all = [c](const uint8_t* p, size_t n) {
    write_raw(c, p, n);
    return true;
  };
  io.recv_exact = [c](uint8_t* p, size_t n) {
    read_exact_raw(c, p, n);
    return true;
  };
  crypto::TuringHandle recv, send;
  crypto::HandshakeStatus st;
  try {
    st = crypto::client_handshake(io, std::string_view(text, static_cast<size_t>(len)), v.password,
                                  c->server_key, recv, send);
  } catch (...) {
    explicit_bzero(text, sizeof text);
    throw;
  }
  explicit_bzero(text, sizeof text);
  if (st != crypto::HandshakeStatus::accepted) return OwnChannelLogin::REFUSED;

  c->recv_cipher = recv.release();
  c->send_cipher = send.release();
  c->encipher = encipher_bytes;
  c->decipher = decipher_bytes;
  c->release_channel = release_states;
  return OwnChannelLogin::ACCEPTED;
}

}  // namespace vorn::client
