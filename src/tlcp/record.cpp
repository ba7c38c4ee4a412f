// Record protection, without I/O: the key block split by suite and direction, and the seal and
// open of one record's fragment.
//
//   CBC (0xE013): fragment = IV(16, fresh) || SM4-CBC(plain || HMAC-SM3 || padding), MAC-then-
//                 encrypt; MAC over seq(8) || type || 01 01 || u16(len) || plain; padding n+1
//                 bytes of value n (we send the minimum, accept any valid length up to 255).
//   GCM (0xE053): fragment = explicit nonce(8) || SM4-GCM ciphertext || tag(16); nonce = salt(4)
//                 || explicit; explicit = the record's sequence number; additional data as the
//                 CBC MAC header.
#include "tlcp/tlcp_int.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

namespace vorn::tlcp {

namespace {

// Frees the keyed states through the table that made them.
void release(RecordCipher& rc) {
  if (rc.ops != nullptr) {
    if (rc.gcm != nullptr) rc.ops->gcm.free(rc.gcm);
    if (rc.cbc != nullptr) (rc.encrypt ? rc.ops->cbc_encrypt : rc.ops->cbc_decrypt).free(rc.cbc);
    if (rc.mac != nullptr) rc.ops->hmac_sm3.free(rc.mac);
  }
  rc.ops = nullptr;
  rc.gcm = nullptr;
  rc.cbc = nullptr;
  rc.mac = nullptr;
  rc.suite = 0;
  rc.seq = 0;
  OPENSSL_cleanse(rc.salt.data(), rc.salt.size());
}

}  // namespace

RecordCipher::~RecordCipher() { release(*this); }

void cipher_move(RecordCipher& dst, RecordCipher& src) {
  release(dst);
  dst.suite = src.suite;
  dst.seq = src.seq;
  dst.encrypt = src.encrypt;
  dst.salt = src.salt;
  dst.ops = src.ops;
  dst.gcm = src.gcm;
  dst.cbc = src.cbc;
  dst.mac = src.mac;
  src.ops = nullptr;
  src.gcm = nullptr;
  src.cbc = nullptr;
  src.mac = nullptr;
  release(src);
}

size_t key_block_length(uint16_t suite) { return suite == ECC_SM4_GCM_SM3 ? 40 : 128; }

bool cipher_init(RecordCipher& rc, uint16_t suite, ByteView kb, bool client_write, bool encrypt) {
  if (kb.size() < key_block_length(suite)) return false;
  release(rc);
  if (suite == ECDHE_SM4_CBC_SM3) suite = ECC_SM4_CBC_SM3;  // the same record protection
  if (suite != ECC_SM4_CBC_SM3 && suite != ECC_SM4_GCM_SM3) return false;
  rc.ops = &crypto_ops();
  rc.encrypt = encrypt;
  const size_t side = client_write ? 0 : 1;
  if (suite == ECC_SM4_CBC_SM3) {
    rc.mac = rc.ops->hmac_sm3.make(kb.subspan(32 * side, 32));
    rc.cbc = (encrypt ? rc.ops->cbc_encrypt : rc.ops->cbc_decrypt).make(kb.data() + 64 + 16 * side);
    if (rc.cbc == nullptr) return release(rc), false;
  } else {
    memcpy(rc.salt.data(), kb.data() + 32 + 4 * side, 4);
    rc.gcm = rc.ops->gcm.make(kb.data() + 16 * side);
    if (rc.gcm == nullptr) return release(rc), false;
  }
  rc.suite = suite;
  return true;
}

namespace {

// seq(8) || type || version || u16(length): the CBC MAC's header and GCM's additional data.
std::array<uint8_t, 13> record_header_for_mac(uint64_t seq, uint8_t type, size_t len) {
  std::array<uint8_t, 13> h{};
  for (int i = 7; i >= 0; --i, seq >>= 8) h[i] = static_cast<uint8_t>(seq);
  h[8] = type;
  h[9] = VERSION >> 8;
  h[10] = VERSION & 0xFF;
  h[11] = static_cast<uint8_t>(len >> 8);
  h[12] = static_cast<uint8_t>(len);
  return h;
}

}  // namespace

size_t sealed_size(const RecordCipher& rc, size_t n) {
  if (rc.suite == ECC_SM4_CBC_SM3) return 16 + ((n + 32) / 16 + 1) * 16;
  if (rc.suite == ECC_SM4_GCM_SM3) return 8 + n + 16;
  return n;
}

bool record_seal(RecordCipher& rc, uint8_t type, ByteView plain, Bytes& out) {
  if (plain.size() > MAX_PLAINTEXT) return false;
  const size_t at = out.size();
  if (rc.suite == 0) {
    out.insert(out.end(), plain.begin(), plain.end());
    return true;
  }
  const auto hdr = record_header_for_mac(rc.seq, type, plain.size());
  if (rc.suite == ECC_SM4_CBC_SM3) {
    const size_t body = plain.size() + 32;
    const size_t pad = 15 - body % 16;  // pad + 1 bytes of value pad make a whole block
    out.resize(at + 16 + body + pad + 1);
    uint8_t* p = out.data() + at;
    random_bytes(p, 16);
    if (!plain.empty()) memcpy(p + 16, plain.data(), plain.size());
    const Digest mac = rc.ops->hmac_sm3.mac(rc.mac, {hdr, plain});
    memcpy(p + 16 + plain.size(), mac.data(), 32);
    memset(p + 16 + body, static_cast<int>(pad), pad + 1);
    if (!rc.ops->cbc_encrypt.run(rc.cbc, p, p + 16, body + pad + 1)) return false;
  } else {
    out.resize(at + 8 + plain.size() + 16);
    uint8_t* p = out.data() + at;
    memcpy(p, hdr.data(), 8);  // the explicit nonce is the sequence number
    uint8_t iv[12];
    memcpy(iv, rc.salt.data(), 4);
    memcpy(iv + 4, p, 8);
    if (!rc.ops->gcm.seal(rc.gcm, iv, hdr, plain.data(), plain.size(), p + 8, p + 8 + plain.size()))
      return false;
  }
  ++rc.seq;
  return true;
}

Error record_open(RecordCipher& rc, uint8_t type, ByteView frag, Bytes& plain) {
  plain.clear();
  if (frag.size() > MAX_FRAGMENT) return Error::record_overflow;
  if (rc.suite == 0) {
    if (frag.size() > MAX_PLAINTEXT) return Error::record_overflow;
    plain.assign(frag.begin(), frag.end());
    return Error::none;
  }
  if (rc.suite == ECC_SM4_CBC_SM3) {
    // The smallest record is an IV and one empty plaintext's MAC with 16 bytes of padding.
    if (frag.size() < 16 + 48 || (frag.size() - 16) % 16 != 0) return Error::bad_record_mac;
    const size_t n = frag.size() - 16;
    plain.assign(frag.begin() + 16, frag.end());
    if (!rc.ops->cbc_decrypt.run(rc.cbc, frag.data(), plain.data(), n)) return Error::internal;
    // Padding check; on a bad padding the MAC is still computed (over the unpadded length), and
    // on a good one as many bytes again are hashed as the padding took away, so that the time
    // taken says little about the padding. This narrows the timing difference; it is not the
    // exact constant-time MAC of the large TLS libraries.
    const size_t pad = plain[n - 1];
    bool pad_ok = pad + 1 + 32 <= n;
    if (pad_ok)
      for (size_t i = n - 1 - pad; i < n; ++i) pad_ok &= plain[i] == pad;
    const size_t len = pad_ok ? n - 32 - pad - 1 : n - 32;
    const auto hdr = record_header_for_mac(rc.seq, type, len);
    const Digest mac = rc.ops->hmac_sm3.mac(rc.mac, {hdr, ByteView(plain.data(), len)});
    if (pad_ok) {
      const Digest dummy = rc.ops->sm3.digest(ByteView(plain.data() + len, pad + 1));
      volatile uint8_t sink = dummy[0];
      (void)sink;
    }
    const bool mac_ok = CRYPTO_memcmp(mac.data(), plain.data() + len, 32) == 0;
    if (!pad_ok || !mac_ok) {
      plain.clear();
      return Error::bad_record_mac;
    }
    if (len > MAX_PLAINTEXT) {
      plain.clear();
      return Error::record_overflow;
    }
    plain.resize(len);
  } else {
    if (frag.size() < 24) return Error::bad_record_mac;
    const size_t len = frag.size() - 24;
    if (len > MAX_PLAINTEXT) return Error::record_overflow;
    uint8_t iv[12];
    memcpy(iv, rc.salt.data(), 4);
    memcpy(iv + 4, frag.data(), 8);
    const auto hdr = record_header_for_mac(rc.seq, type, len);
    plain.resize(len);
    if (!rc.ops->gcm.open(rc.gcm, iv, hdr, frag.data() + 8, len, plain.data(), frag.data() + 8 + len)) {
      plain.clear();
      return Error::bad_record_mac;
    }
  }
  ++rc.seq;
  return Error::none;
}

}  // namespace vorn::tlcp
