// The SM2 key-exchange protocol that ECDHE-SM2-SM4-CBC-SM3 uses for its pre-master secret. Stock
// OpenSSL 3 has no operation for it, so it is built from EC point and BN arithmetic on the SM2
// curve. The server is the initiator A, the client the responder B; each side uses its own
// encryption key pair and ephemeral key and the peer's encryption public key and ephemeral point:
//
//   x'(Q) = 2^127 + (x(Q) mod 2^127)
//   t     = (d + x'(R) * r) mod n
//   V     = [t] (P' + [x'(R')] R')                       (cofactor 1; V must not be infinity)
//   PMS   = KDF(xV || yV || Z_A || Z_B, 48)              Z over each side's encryption key
//   KDF(z, k) = SM3(z || 00000001) || SM3(z || 00000002) || ... truncated to k
#include "tlcp/tlcp_int.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <memory>

namespace vorn::tlcp {

namespace {

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

const EC_GROUP* sm2_group() {
  static EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
  return g;
}

bool point_from(ByteView enc, Point& p, BN_CTX* ctx) {
  p.reset(EC_POINT_new(sm2_group()));
  // oct2point checks that the point lies on the curve; the point at infinity is refused here.
  return p && enc.size() == 65 && enc[0] == 4 &&
         EC_POINT_oct2point(sm2_group(), p.get(), enc.data(), enc.size(), ctx) == 1 &&
         !EC_POINT_is_at_infinity(sm2_group(), p.get());
}

bool public_point(EVP_PKEY* key, Point& p, BN_CTX* ctx) {
  uint8_t buf[80];
  size_t len = 0;
  return EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len) == 1 &&
         point_from(ByteView(buf, len), p, ctx);
}

bool put_coords(const EC_POINT* p, Bytes& out, BN_CTX* ctx) {
  Bn x(BN_new()), y(BN_new());
  if (!x || !y || EC_POINT_get_affine_coordinates(sm2_group(), p, x.get(), y.get(), ctx) != 1) return false;
  const size_t at = out.size();
  out.resize(at + 64);
  return BN_bn2binpad(x.get(), out.data() + at, 32) == 32 &&
         BN_bn2binpad(y.get(), out.data() + at + 32, 32) == 32;
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) for the key's public point.
bool user_hash(const EC_POINT* pub, Digest& z, BN_CTX* ctx) {
  Bn p(BN_new()), a(BN_new()), b(BN_new());
  if (!p || !a || !b || EC_GROUP_get_curve(sm2_group(), p.get(), a.get(), b.get(), ctx) != 1) return false;
  Bytes m;
  const size_t id_len = strlen(SM2_ID);
  put_u16(m, static_cast<uint16_t>(id_len * 8));
  put_bytes(m, ByteView(reinterpret_cast<const uint8_t*>(SM2_ID), id_len));
  m.resize(m.size() + 64);
  if (BN_bn2binpad(a.get(), m.data() + m.size() - 64, 32) != 32 ||
      BN_bn2binpad(b.get(), m.data() + m.size() - 32, 32) != 32)
    return false;
  if (!put_coords(EC_GROUP_get0_generator(sm2_group()), m, ctx) || !put_coords(pub, m, ctx)) return false;
  z = sm3(m);
  return true;
}

// x'(Q) = 2^127 + (x(Q) mod 2^127)
bool x_bar(const EC_POINT* q, BIGNUM* out, BN_CTX* ctx) {
  return EC_POINT_get_affine_coordinates(sm2_group(), q, out, nullptr, ctx) == 1 &&
         BN_mask_bits(out, 127) == 1 && BN_set_bit(out, 127) == 1;
}

}  // namespace

bool sm2kx_ephemeral(Bytes& priv, Bytes& pub) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn r(BN_new()), one(BN_new());
  Point R(EC_POINT_new(sm2_group()));
  const BIGNUM* n = EC_GROUP_get0_order(sm2_group());
  if (!ctx || !r || !one || !R || !BN_one(one.get())) return false;
  // r uniform in [1, n-1]
  do {
    if (BN_priv_rand_range(r.get(), n) != 1) return false;
  } while (BN_is_zero(r.get()));
  priv.assign(32, 0);
  pub.assign(65, 0);
  return BN_bn2binpad(r.get(), priv.data(), 32) == 32 &&
         EC_POINT_mul(sm2_group(), R.get(), r.get(), nullptr, nullptr, ctx.get()) == 1 &&
         EC_POINT_point2oct(sm2_group(), R.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(), 65, ctx.get()) ==
             65;
}

bool sm2kx_public_of(ByteView priv, Bytes& pub) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn r(BN_bin2bn(priv.data(), static_cast<int>(priv.size()), nullptr));
  Point R(EC_POINT_new(sm2_group()));
  pub.assign(65, 0);
  return ctx && r && R && EC_POINT_mul(sm2_group(), R.get(), r.get(), nullptr, nullptr, ctx.get()) == 1 &&
         EC_POINT_point2oct(sm2_group(), R.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(), 65, ctx.get()) ==
             65;
}

bool sm2kx_shared(EVP_PKEY* own_key, ByteView own_eph_priv, ByteView own_eph_pub, EVP_PKEY* peer_key,
                  ByteView peer_eph_pub, bool own_is_server, Bytes& pms) {
  std::unique_ptr<BN_CTX, BnCtxFree> bctx(BN_CTX_new());
  BN_CTX* ctx = bctx.get();
  BIGNUM* dp = nullptr;
  if (!ctx || EVP_PKEY_get_bn_param(own_key, OSSL_PKEY_PARAM_PRIV_KEY, &dp) != 1) return false;
  Bn d(dp);
  Bn r(BN_bin2bn(own_eph_priv.data(), static_cast<int>(own_eph_priv.size()), nullptr));
  Bn xr(BN_new()), xpeer(BN_new()), t(BN_new());
  Point own_R, peer_R, own_P, peer_P;
  if (!r || !xr || !xpeer || !t || !point_from(own_eph_pub, own_R, ctx) ||
      !point_from(peer_eph_pub, peer_R, ctx) || !public_point(own_key, own_P, ctx) ||
      !public_point(peer_key, peer_P, ctx))
    return false;
  const BIGNUM* n = EC_GROUP_get0_order(sm2_group());
  if (!x_bar(own_R.get(), xr.get(), ctx) || !x_bar(peer_R.get(), xpeer.get(), ctx) ||
      BN_mod_mul(t.get(), xr.get(), r.get(), n, ctx) != 1 ||
      BN_mod_add(t.get(), d.get(), t.get(), n, ctx) != 1)
    return false;
  Point sum(EC_POINT_new(sm2_group())), v(EC_POINT_new(sm2_group()));
  if (!sum || !v || EC_POINT_mul(sm2_group(), sum.get(), nullptr, peer_R.get(), xpeer.get(), ctx) != 1 ||
      EC_POINT_add(sm2_group(), sum.get(), peer_P.get(), sum.get(), ctx) != 1 ||
      EC_POINT_mul(sm2_group(), v.get(), nullptr, sum.get(), t.get(), ctx) != 1 ||
      EC_POINT_is_at_infinity(sm2_group(), v.get()))
    return false;
  Digest za, zb;
  const EC_POINT* server_P = own_is_server ? own_P.get() : peer_P.get();
  const EC_POINT* client_P = own_is_server ? peer_P.get() : own_P.get();
  Bytes z;
  if (!put_coords(v.get(), z, ctx) || !user_hash(server_P, za, ctx) || !user_hash(client_P, zb, ctx))
    return false;
  put_bytes(z, za);
  put_bytes(z, zb);
  pms.clear();
  for (uint32_t counter = 1; pms.size() < 48; ++counter) {
    Bytes block = z;
    put_u16(block, static_cast<uint16_t>(counter >> 16));
    put_u16(block, static_cast<uint16_t>(counter));
    const Digest h = sm3(block);
    OPENSSL_cleanse(block.data(), block.size());
    pms.insert(pms.end(), h.begin(), h.end());
  }
  pms.resize(48);
  OPENSSL_cleanse(z.data(), z.size());
  return true;
}

}  // namespace vorn::tlcp
