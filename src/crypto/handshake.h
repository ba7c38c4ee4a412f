// The own channel's handshake ("~ssl~"), both sides, as byte builders and parsers plus a
// driver per side that runs them over a caller's raw transport.
//
//   client                                  server
//   "~ssl~"                        ->
//                                  <-       exponent (32 bytes LE), modulus (32 bytes LE)
//   RSA(key block) RSA(text blocks) ->      key block, then text blocks up to the final one
//   both keystreams set up from the key     both keystreams set up from the key
//                                  <-       verdict, 1 byte enciphered: "K" accepts
//
// Message 4 has no framing: the server knows the last text block by its content (a full block
// is 30 text bytes then 07 07; the final one holds the rest of the text, its zero terminator
// and zero padding). Only the verdict and what follows pass through the keystreams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "crypto/bignum.h"
#include "crypto/rsa.h"
#include "crypto/turing.h"

namespace vorn::crypto {

inline constexpr char SSL_PREAMBLE[] = "~ssl~";  // sent as its 5 characters, no terminator
inline constexpr size_t SSL_PREAMBLE_SIZE = 5;
inline constexpr size_t SESSION_KEY_SIZE = 32;
inline constexpr size_t AUTH_STR_SIZE = 256;
// The longest login text message 4 can carry: 32 bytes of key, then the spread text with its
// terminator in whole 32-byte blocks, within 256 bytes.
inline constexpr size_t LOGIN_TEXT_MAX_SSL = 209;
inline constexpr uint8_t SPREAD_FILL = 0x07;

// ---- Byte builders and parsers ----

// The 32-byte session key from 8 random words (word 0 first, each little-endian): every byte
// combined with the password's bytes in turn (up to its first zero byte, repeated as needed),
// then the top bit of byte 31 cleared so that the key is below 2^255. An empty password leaves
// the random bytes unmixed.
void make_session_key(uint8_t key[SESSION_KEY_SIZE], const uint32_t words[8], std::string_view password);

// Spreads a text of length len in place so that every complete 32-byte block holds 30 text
// bytes and 07 07, and the last one the remaining 0..29 bytes, the zero terminator and zeros.
// text must hold at least 32 * (len / 30 + 1) bytes, zero beyond the text. Returns
// n = len + 2 * (len / 30) + 1, the spread length with its terminator.
size_t spread_login_text(uint8_t* text, size_t len);

// The size of message 4 for a login text of len characters: 32 + 32 * ceil(n / 32).
size_t login_message_size(size_t len);

// Whether a server key can carry the session key: an exponent of at least 2 (0 is no key, 1
// would send the key and the password in the clear) and a modulus of at least 2^255, so that
// it is above every key block (below 2^255) and every text block (below 2^251).
bool server_key_usable(const uint8_t server_key[SERVER_KEY_SIZE]);

// Message 4 as the client sends it, with the session key it carries. Wiped when destroyed.
struct LoginMessage {
  uint8_t key[SESSION_KEY_SIZE];
  uint8_t bytes[AUTH_STR_SIZE];
  size_t size;  // bytes to send
  LoginMessage() = default;
  LoginMessage(const LoginMessage&) = delete;
  LoginMessage& operator=(const LoginMessage&) = delete;
  ~LoginMessage();
};

enum class HandshakeStatus {
  accepted,          // the verdict was "K"
  refused,           // the verdict was another byte
  login_too_long,    // the login text has more than 209 characters (nothing was sent)
  bad_login_text,    // the login text holds a zero byte (nothing was sent)
  bad_server_key,    // the server's key fails server_key_usable (only "~ssl~" was sent)
  no_random,         // the system's secure generator failed (only "~ssl~" was sent)
  transport_failed,  // a send or receive failed
};

// Builds message 4 from the server key, the login text and the password, with the given random
// words (tests pass fixed ones; build_login_message takes them from the system). Returns
// accepted when built, else login_too_long, bad_login_text, bad_server_key or no_random.
HandshakeStatus build_login_message_from(LoginMessage& out, const uint8_t server_key[SERVER_KEY_SIZE],
                                         std::string_view login_text, std::string_view password,
                                         const uint32_t words[8]);
HandshakeStatus build_login_message(LoginMessage& out, const uint8_t server_key[SERVER_KEY_SIZE],
                                    std::string_view login_text, std::string_view password);

// The raw transport a handshake driver runs on (no cipher). send_all sends every byte or
// returns false; recv_exact fills n bytes or returns false when the peer closed or the
// connection broke. Either may instead throw; the exception passes through the driver.
struct HandshakeIo {
  std::function<bool(const uint8_t*, size_t)> send_all;
  std::function<bool(uint8_t*, size_t)> recv_exact;
};

// The client side, from "~ssl~" to the verdict. The login text is checked before anything is
// sent. server_key receives the 64 key bytes. On accepted both handles hold the channel's
// states with the receive keystream one byte on (the verdict); on any other result they are
// empty.
HandshakeStatus client_handshake(const HandshakeIo& io, std::string_view login_text,
                                 std::string_view password, uint8_t server_key[SERVER_KEY_SIZE],
                                 TuringHandle& recv_cipher, TuringHandle& send_cipher);

// ---- Server side ----

// The server's RSA key: 256-bit modulus above 2^255, public exponent 65537. Wiped when
// destroyed.
struct ServerRsaKey {
  uint8_t public_key[SERVER_KEY_SIZE];  // exponent block, modulus block: message 2 and 3
  Digit m[RSA_DIGITS];
  Digit d[RSA_DIGITS];  // private exponent
  ServerRsaKey() = default;
  ServerRsaKey(const ServerRsaKey&) = delete;
  ServerRsaKey& operator=(const ServerRsaKey&) = delete;
  ~ServerRsaKey();
};

// Makes a fresh key from two 128-bit primes. Returns false if the system's generator fails.
bool server_key_generate(ServerRsaKey& key);

// out = in^d mod m: one block of message 4 back in the clear.
void server_decrypt_block(const ServerRsaKey& key, const uint8_t in[RSA_BLOCK], uint8_t out[RSA_BLOCK]);

// Takes one decrypted text block of message 4, appending its text to text. Returns 1 when it
// was a full block (more follow), 0 when it was the final block, -1 when it is neither (a zero
// byte among a full block's text, no terminator, or a non-zero byte after the terminator).
int take_text_block(const uint8_t block[RSA_BLOCK], std::string& text);

enum class ServerHandshakeStatus {
  ok,                // login_text and both states are set; the verdict is the caller's
  malformed,         // message 4 does not decrypt to a key and a spread login text
  transport_failed,  // a send or receive failed
};

// The server side after the 5 bytes "~ssl~" have been read: sends the public key, reads and
// decrypts message 4 (at most 8 blocks), and sets up both keystreams from the session key.
ServerHandshakeStatus server_handshake(const HandshakeIo& io, const ServerRsaKey& key,
                                       std::string& login_text, TuringHandle& recv_cipher,
                                       TuringHandle& send_cipher);

// Sends the verdict byte ("K" to accept, any other byte refuses) through the send keystream.
bool server_send_verdict(const HandshakeIo& io, TuringState& send_cipher, char verdict);

}  // namespace vorn::crypto
