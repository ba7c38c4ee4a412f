// The seam between the engine and the libraries that compute SM3 and SM4: one table of calls, one
// entry per operation, each entry filled from the back end that runs it faster on this machine.
//
//   OpenSSL 3 (backend_openssl.cpp, backend_openssl_gcm.cpp): every build. It has SM4 in ECB,
//             CBC and CTR modes but no SM4-GCM, so its GCM is SM4-CTR with a GHASH of our own.
//   libgcrypt (backend_gcrypt.cpp): Linux builds with VORN_TLCP_GCRYPT (on by default there).
//             Its SM4 runs 16 blocks at once on AES-NI and AVX2 and its GHASH on PCLMUL, so
//             every mode that can work on many blocks at once (GCM, CBC decryption) is several
//             times OpenSSL's; CBC encryption chains block by block in both.
//
// SM2, the key-exchange KDF and the signatures' SM3 stay on OpenSSL: they run a few times per
// handshake, not per record. Keyed states belong to the back end that made them: a record cipher
// keeps the table it was set up with, so a later change of the choice never mixes them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace vorn::tlcp {

using ByteView = std::span<const uint8_t>;
using Digest = std::array<uint8_t, 32>;

// Opaque keyed states, each defined by the back end that makes it.
struct GcmKey;
struct CbcKey;
struct MacKey;
struct Sm3State;

// SM4-GCM with a 12-byte nonce and a 16-byte tag. `in` and `out` are the same buffer or do not
// overlap. `open` checks the tag and fails when it does not fit; on failure `out` holds nothing
// the caller may use.
struct GcmOps {
  const char* backend;
  GcmKey* (*make)(const uint8_t key[16]);  // nullptr when the library refuses
  void (*free)(GcmKey*);
  bool (*seal)(GcmKey*, const uint8_t nonce[12], ByteView aad, const uint8_t* in, size_t n, uint8_t* out,
               uint8_t tag[16]);
  bool (*open)(GcmKey*, const uint8_t nonce[12], ByteView aad, const uint8_t* in, size_t n, uint8_t* out,
               const uint8_t tag[16]);
};

// SM4-CBC in one direction, without padding, in place; n is a multiple of 16.
struct CbcOps {
  const char* backend;
  CbcKey* (*make)(const uint8_t key[16]);
  void (*free)(CbcKey*);
  bool (*run)(CbcKey*, const uint8_t iv[16], uint8_t* data, size_t n);
};

// HMAC-SM3 under one key for any number of messages, each the concatenation of its parts. The
// back ends abort when the library fails: nothing sound can follow a MAC that was not computed.
struct MacOps {
  const char* backend;
  MacKey* (*make)(ByteView key);
  void (*free)(MacKey*);
  Digest (*mac)(MacKey*, std::initializer_list<ByteView> parts);
};

// SM3 in one piece, and incrementally (the handshake hash: `peek` gives the hash so far and the
// state goes on). Failures abort, as for the MAC.
struct Sm3Ops {
  const char* backend;
  Digest (*digest)(ByteView data);
  Sm3State* (*start)();
  void (*free)(Sm3State*);
  void (*add)(Sm3State*, ByteView data);
  Digest (*peek)(const Sm3State*);
};

struct CryptoOps {
  GcmOps gcm;
  CbcOps cbc_encrypt;
  CbcOps cbc_decrypt;
  MacOps hmac_sm3;
  Sm3Ops sm3;
};

// Every operation from one back end. gcrypt_ops is nullptr in a build without libgcrypt and when
// the library found at run time is older than the one the build needs.
const CryptoOps& openssl_ops();
const CryptoOps* gcrypt_ops();

// The table new record ciphers and handshake hashes use: per operation the faster back end,
// unless use_backend put every operation on one.
const CryptoOps& crypto_ops();

// "openssl" or "gcrypt" puts every operation on that back end, "best" goes back to the choice per
// operation. False, and nothing changes, for another name or a back end this build lacks. For
// the tests, the benchmarks and vorn-tlcp; sessions already set up keep what they have.
bool use_backend(std::string_view name);

}  // namespace vorn::tlcp
