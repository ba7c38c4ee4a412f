// The server side of the "~ssl~" handshake: the server's RSA key, the private-key decryption of
// message 4, and the de-spreading of the login text. Only the key generation uses OpenSSL (for
// its prime search); the decryption runs on this library's own arithmetic.
#include <openssl/bn.h>

#include <cstring>
#include <memory>

#include "crypto/channel.h"
#include "crypto/handshake.h"

namespace vorn::crypto {

// Both digit arrays are cleared when the key goes away; public_key is left alone because
// server_handshake sends it as it is.
ServerRsaKey::~ServerRsaKey() {
  secure_wipe(d, sizeof d);
  secure_wipe(m, sizeof m);
}

namespace {

struct BnFree {
  // The clearing form of free, because p, q, phi and d would each give away the private key if
  // left in freed memory.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

constexpr unsigned long PUBLIC_EXPONENT = 65537;

}  // namespace

// Nothing is written to key until every step that can return false has passed, so a false result,
// also after 1000 unsuitable prime pairs, leaves it as it was.
bool server_key_generate(ServerRsaKey& key) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p(BN_new()), q(BN_new()), n(BN_new()), e(BN_new()), d(BN_new()), p1(BN_new()), q1(BN_new()),
      phi(BN_new()), g(BN_new());
  if (!ctx || !p || !q || !n || !e || !d || !p1 || !q1 || !phi || !g) return false;
  if (!BN_set_word(e.get(), PUBLIC_EXPONENT)) return false;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // Primes of 128 bits come with their top two bits set, so the product is above 2^255.
    if (!BN_generate_prime_ex2(p.get(), 128, 0, nullptr, nullptr, nullptr, ctx.get()) ||
        !BN_generate_prime_ex2(q.get(), 128, 0, nullptr, nullptr, nullptr, ctx.get()))
      return false;
    // With p equal to q, (p-1)(q-1) would not be phi of n, and the exponent derived from it would
    // not decrypt.
    if (BN_cmp(p.get(), q.get()) == 0) continue;
    if (!BN_mul(n.get(), p.get(), q.get(), ctx.get())) return false;
    if (BN_num_bits(n.get()) != 256) continue;
    if (!BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one()) ||
        !BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) || !BN_gcd(g.get(), e.get(), phi.get(), ctx.get()))
      return false;
    // An inverse of e modulo phi exists only when the two share no factor. As 65537 is prime, this
    // retries just when it divides p-1 or q-1.
    if (!BN_is_one(g.get())) continue;
    if (!BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get())) return false;
    uint8_t buf[RSA_BLOCK];
    // Padded with zeros to the full block, so 65537 goes out as the bytes 1, 0, 1 and then 29
    // zeros.
    BN_bn2lebinpad(e.get(), key.public_key, RSA_BLOCK);
    BN_bn2lebinpad(n.get(), key.public_key + RSA_BLOCK, RSA_BLOCK);
    block_to_digits(key.m, key.public_key + RSA_BLOCK);
    BN_bn2lebinpad(d.get(), buf, RSA_BLOCK);
    block_to_digits(key.d, buf);
    secure_wipe(buf, sizeof buf);
    return true;
  }
  return false;
}

// Computes in^d mod m. The result is below the modulus, so only a block whose number was below it
// comes back unchanged. The input is read completely before out is written.
void server_decrypt_block(const ServerRsaKey& key, const uint8_t in[RSA_BLOCK], uint8_t out[RSA_BLOCK]) {
  Digit c[RSA_DIGITS], x[RSA_DIGITS];
  block_to_digits(c, in);
  big_mod_exp(x, c, key.d, key.m, RSA_DIGITS);
  digits_to_block(out, x);
  secure_wipe(x, sizeof x);
}

// Returns 1 for a full block with more to follow, 0 for the final one, -1 for a malformed one,
// which leaves text untouched. "abc" and 29 zeros appends 3 characters and returns 0; a text of
// exactly 30 characters needs an all-zero block after it to end.
int take_text_block(const uint8_t block[RSA_BLOCK], std::string& text) {
  const uint8_t* end = static_cast<const uint8_t*>(std::memchr(block, 0, 30));
  if (!end) {
    if (block[30] != SPREAD_FILL || block[31] != SPREAD_FILL) return -1;
    text.append(reinterpret_cast<const char*>(block), 30);
    return 1;
  }
  // The zeros must run to the end of the block, bytes 30 and 31 included.
  for (const uint8_t* p = end; p < block + RSA_BLOCK; ++p)
    if (*p != 0) return -1;
  text.append(reinterpret_cast<const char*>(block), static_cast<size_t>(end - block));
  return 0;
}

// The ciphers are set only when the result is ok; on any other result both handles are empty and
// login_text is cleared.
ServerHandshakeStatus server_handshake(const HandshakeIo& io, const ServerRsaKey& key,
                                       std::string& login_text, TuringHandle& recv_cipher,
                                       TuringHandle& send_cipher) {
  recv_cipher.reset();
  send_cipher.reset();
  login_text.clear();
  if (!io.send_all(key.public_key, SERVER_KEY_SIZE)) return ServerHandshakeStatus::transport_failed;
  uint8_t in[RSA_BLOCK], session_key[RSA_BLOCK], block[RSA_BLOCK];
  if (!io.recv_exact(in, RSA_BLOCK)) return ServerHandshakeStatus::transport_failed;
  server_decrypt_block(key, in, session_key);
  // At most 7 text blocks fit in the client's 256 bytes; the last must be the final one.
  constexpr int MAX_TEXT_BLOCKS = static_cast<int>(AUTH_STR_SIZE / RSA_BLOCK) - 1;
  // Stays malformed both when a block is rejected and when seven full blocks pass without a final
  // one. The longest accepted text is thus 6 * 30 + 29 = 209 bytes.
  ServerHandshakeStatus st = ServerHandshakeStatus::malformed;
  for (int i = 0; i < MAX_TEXT_BLOCKS; ++i) {
    if (!io.recv_exact(in, RSA_BLOCK)) {
      st = ServerHandshakeStatus::transport_failed;
      break;
    }
    server_decrypt_block(key, in, block);
    int r = take_text_block(block, login_text);
    if (r < 0) break;
    if (r == 0) {
      st = ServerHandshakeStatus::ok;
      break;
    }
  }
  secure_wipe(block, sizeof block);
  if (st == ServerHandshakeStatus::ok) {
    channel_init(recv_cipher, send_cipher, session_key, SESSION_KEY_SIZE);
  } else {
    // Wiped before clear(), which only resets the length and would leave the characters in the
    // buffer.
    secure_wipe(login_text.data(), login_text.size());
    login_text.clear();
  }
  secure_wipe(session_key, sizeof session_key);
  return st;
}

// Needs the send cipher of a handshake that returned ok. The byte is encrypted in place, and the
// result tells only whether it was sent.
bool server_send_verdict(const HandshakeIo& io, TuringState& send_cipher, char verdict) {
  uint8_t b = static_cast<uint8_t>(verdict);
  channel_encrypt(send_cipher, &b, 1);
  return io.send_all(&b, 1);
}

}  // namespace vorn::crypto
