// The client side of the "~ssl~" handshake and the byte builders both sides share.
#include "crypto/handshake.h"

#include <algorithm>
#include <cstring>

#include "crypto/channel.h"

namespace vorn::crypto {

// Running in the destructor, the wipe also covers the early returns of client_handshake and an
// exception thrown by its transport.
LoginMessage::~LoginMessage() {
  secure_wipe(key, sizeof key);
  secure_wipe(bytes, sizeof bytes);
}

void make_session_key(uint8_t key[SESSION_KEY_SIZE], const uint32_t words[8], std::string_view password) {
  for (size_t i = 0; i < 8; ++i)
    for (size_t b = 0; b < 4; ++b) key[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
  // The password counts up to its first zero byte, as it would as a C text.
  const size_t plen = std::min(password.size(), password.find('\0'));
  // When the password has no zero byte, find gives npos and the size wins. The test also keeps i %
  // plen from dividing by zero. Only the first 32 password bytes can affect the key.
  if (plen > 0)
    for (size_t i = 0; i < SESSION_KEY_SIZE; ++i) key[i] ^= static_cast<uint8_t>(password[i % plen]);
  // Done after the mixing, since a password byte of 0x80 or more could set the bit again.
  key[31] &= 0x7F;
}

// For 65 characters k is 2: bytes 60..89 move to 64, then 30..59 to 32, the fill lands at 62, 63,
// 30 and 31, and the result is 70. The highest move takes a full 30 bytes, so the zeros behind the
// 5 left-over characters come along as terminator and padding.
size_t spread_login_text(uint8_t* text, size_t len) {
  const size_t k = len / 30;
  // From the top down, so that no block overwrites text not yet moved.
  for (size_t j = k; j >= 1; --j) {
    std::memmove(text + 32 * j, text + 30 * j, 30);
    text[32 * j - 2] = SPREAD_FILL;
    text[32 * j - 1] = SPREAD_FILL;
  }
  return len + 2 * k + 1;
}

// The longest text, 209 characters, gives n = 209 + 12 + 1 = 222, hence 7 text blocks and 256
// bytes in all. A text of 30 gives n = 33 and needs a second text block just for its terminator.
size_t login_message_size(size_t len) {
  const size_t n = len + 2 * (len / 30) + 1;
  return RSA_BLOCK + RSA_BLOCK * ((n + RSA_BLOCK - 1) / RSA_BLOCK);
}

bool server_key_usable(const uint8_t server_key[SERVER_KEY_SIZE]) {
  Digit e[RSA_DIGITS];
  block_to_digits(e, server_key);
  // More than one significant digit already means a value of 2^32 or above; otherwise the lowest
  // digit decides.
  const bool exponent_ok = big_digits(e, RSA_DIGITS) > 1 || e[0] > 1;
  const bool modulus_ok = (server_key[SERVER_KEY_SIZE - 1] & 0x80) != 0;
  return exponent_ok && modulus_ok;
}

// The checks come before the first write, so a refused call leaves out as it was, size included.
HandshakeStatus build_login_message_from(LoginMessage& out, const uint8_t server_key[SERVER_KEY_SIZE],
                                         std::string_view login_text, std::string_view password,
                                         const uint32_t words[8]) {
  if (login_text.size() > LOGIN_TEXT_MAX_SSL) return HandshakeStatus::login_too_long;
  if (login_text.find('\0') != std::string_view::npos) return HandshakeStatus::bad_login_text;
  if (!server_key_usable(server_key)) return HandshakeStatus::bad_server_key;
  // spread_login_text relies on these zeros beyond the text.
  std::memset(out.bytes, 0, sizeof out.bytes);
  make_session_key(out.key, words, password);
  // The blocks are enciphered in place below, so out.key keeps the plain key that channel_init
  // needs later.
  std::memcpy(out.bytes, out.key, SESSION_KEY_SIZE);
  uint8_t* text = out.bytes + SESSION_KEY_SIZE;
  std::memcpy(text, login_text.data(), login_text.size());
  const size_t n = spread_login_text(text, login_text.size());
  // 32 + n bytes give 32 * (floor((32 + n) / 32) + 1) <= 256 bytes of output for n <= 222.
  rsa_encrypt_blocks(server_key, out.bytes, static_cast<int32_t>(SESSION_KEY_SIZE + n));
  // When n is a multiple of 32 the extra all-zero block stays unsent.
  out.size = login_message_size(login_text.size());
  return HandshakeStatus::accepted;
}

HandshakeStatus build_login_message(LoginMessage& out, const uint8_t server_key[SERVER_KEY_SIZE],
                                    std::string_view login_text, std::string_view password) {
  uint32_t words[8];
  if (!random_fill(words, sizeof words)) return HandshakeStatus::no_random;
  HandshakeStatus st = build_login_message_from(out, server_key, login_text, password, words);
  // Runs whatever the status, because these words and the password together give the session key.
  secure_wipe(words, sizeof words);
  return st;
}

HandshakeStatus client_handshake(const HandshakeIo& io, std::string_view login_text,
                                 std::string_view password, uint8_t server_key[SERVER_KEY_SIZE],
                                 TuringHandle& recv_cipher, TuringHandle& send_cipher) {
  // Emptied first, so that every early return leaves the caller without a channel.
  recv_cipher.reset();
  send_cipher.reset();
  // Refuse what cannot be sent before the server sees anything at all.
  if (login_text.size() > LOGIN_TEXT_MAX_SSL) return HandshakeStatus::login_too_long;
  if (login_text.find('\0') != std::string_view::npos) return HandshakeStatus::bad_login_text;

  if (!io.send_all(reinterpret_cast<const uint8_t*>(SSL_PREAMBLE), SSL_PREAMBLE_SIZE))
    return HandshakeStatus::transport_failed;
  if (!io.recv_exact(server_key, RSA_BLOCK) || !io.recv_exact(server_key + RSA_BLOCK, RSA_BLOCK))
    return HandshakeStatus::transport_failed;

  LoginMessage msg;
  HandshakeStatus st = build_login_message(msg, server_key, login_text, password);
  if (st != HandshakeStatus::accepted) return st;
  if (!io.send_all(msg.bytes, msg.size)) return HandshakeStatus::transport_failed;

  // The states stay local until the verdict is "K"; a refusal or failure destroys them here.
  TuringHandle recv, send;
  channel_init(recv, send, msg.key, SESSION_KEY_SIZE);
  uint8_t verdict = 0;
  if (!io.recv_exact(&verdict, 1)) return HandshakeStatus::transport_failed;
  // This uses up receive position 0, so the state handed over starts at position 1, while the send
  // state is still at 0.
  channel_decrypt(*recv, &verdict, 1);
  if (verdict != 'K') return HandshakeStatus::refused;
  recv_cipher = std::move(recv);
  send_cipher = std::move(send);
  return HandshakeStatus::accepted;
}

}  // namespace vorn::crypto
