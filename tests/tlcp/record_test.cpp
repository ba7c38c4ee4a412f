// The back ends' operations against known answers and against each other, the PRF against
// OpenSSL's own TLS1-PRF KDF, and record protection: every padding length, MAC, tag and length
// failure, for both suites.
#include "test_util.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include <cstring>

using namespace vorn::tlcp;
using namespace tlcp_test;

namespace {

// Reference value for the Prf test, computed apart from prf_sm3. TLS1-PRF joins repeated seed
// parameters in the order they are given, so passing the label first and the seed second yields
// label || seed, the input of the TLS PRF. Swapping the two entries in params would change every
// output.
Bytes openssl_tls1_prf(ByteView secret, const std::string& label, ByteView seed, size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char md[] = "SM3";
  // The OSSL_PARAM constructors take non-const pointers and keep them without copying, so md and
  // ls are local writable copies that have to live until EVP_KDF_derive has returned.
  Bytes ls(label.begin(), label.end());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, ls.data(), ls.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<uint8_t*>(seed.data()), seed.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(n);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), n, params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// Compares prf_sm3 with the reference above on random secrets and seeds. SM3 gives 32 bytes per
// round, so outputs of 1, 12, 33, 40 and 48 bytes end inside a round while 64 and 128 end on its
// bound. The 100-byte secret is longer than SM3's 64-byte block, which makes HMAC hash the key
// first. An empty label and an empty seed are covered too.
TEST(Prf, MatchesOpenSslTls1PrfWithSm3) {
  struct Case {
    size_t secret_len;
    const char* label;
    size_t seed_len;
    size_t out_len;
  } cases[] = {
      {48, "master secret", 64, 48},   {48, "key expansion", 64, 128},
      {48, "key expansion", 64, 40},   {48, "client finished", 32, 12},
      {48, "server finished", 32, 12}, {1, "x", 0, 1},
      {100, "long secret", 7, 33},     {32, "", 64, 64},
  };
  for (const Case& c : cases) {
    Bytes secret(c.secret_len), seed(c.seed_len);
    random_bytes(secret.data(), secret.size());
    random_bytes(seed.data(), seed.size());
    EXPECT_EQ(hex(prf_sm3(secret, c.label, seed, c.out_len)),
              hex(openssl_tls1_prf(secret, c.label, seed, c.out_len)))
        << c.label << " " << c.out_len;
  }
}

// Known answers for the back end under test: SM3's two examples from its standard, SM4's block
// example (one CBC block under a zero IV is one plain SM4 block), and the SM4-GCM example of the
// TLS SM suites' definition (key, IV, AAD, plaintext, ciphertext, tag).
TEST(BackEnd, KnownAnswers) {
  const CryptoOps& ops = crypto_ops();
  // The second message is 16 times "abcd", 64 bytes: exactly one SM3 block, so the hash's own
  // padding has to go into a second block.
  const std::string abc = "abc", abcd16 = [] {
    std::string t;
    for (int i = 0; i < 16; ++i) t += "abcd";
    return t;
  }();
  auto bytes = [](const std::string& t) {
    return ByteView(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  };
  EXPECT_EQ(hex(ops.sm3.digest(bytes(abc))),
            "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  EXPECT_EQ(hex(ops.sm3.digest(bytes(abcd16))),
            "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");

  const Bytes key = unhex("0123456789abcdeffedcba9876543210");
  const uint8_t zero_iv[16] = {};
  // The SM4 example encrypts the key under itself, so the block starts as a copy of the key, and
  // decrypting must give the key back.
  Bytes block = key;
  CbcKey* enc = ops.cbc_encrypt.make(key.data());
  CbcKey* dec = ops.cbc_decrypt.make(key.data());
  ASSERT_NE(enc, nullptr);
  ASSERT_NE(dec, nullptr);
  // Runs in place. The IV is passed as const, so the decryption below can start from the same
  // zero_iv.
  ASSERT_TRUE(ops.cbc_encrypt.run(enc, zero_iv, block.data(), 16));
  EXPECT_EQ(hex(block), "681edf34d206965e86b3e94f536e4246");
  ASSERT_TRUE(ops.cbc_decrypt.run(dec, zero_iv, block.data(), 16));
  EXPECT_EQ(block, key);
  ops.cbc_encrypt.free(enc);
  ops.cbc_decrypt.free(dec);

  const Bytes iv = unhex("00001234567800000000abcd");
  const Bytes aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const Bytes plain = unhex(
      "aaaaaaaaaaaaaaaabbbbbbbbbbbbbbbbccccccccccccccccddddddddddddddddeeeeeeeeeeeeeeeeffffffffffffffff"
      "eeeeeeeeeeeeeeeeaaaaaaaaaaaaaaaa");
  GcmKey* g = ops.gcm.make(key.data());
  ASSERT_NE(g, nullptr);
  Bytes ct(plain.size()), back(plain.size());
  uint8_t tag[16];
  ASSERT_TRUE(ops.gcm.seal(g, iv.data(), aad, plain.data(), plain.size(), ct.data(), tag));
  EXPECT_EQ(hex(ct),
            "17f399f08c67d5ee19d0dc9969c4bb7d5fd46fd3756489069157b282bb200735d82710ca5c22f0ccfa7cbf93d496ac15"
            "a56834cbcf98c397b4024a2691233b8d");
  EXPECT_EQ(hex(ByteView(tag, 16)), "83de3541e4c2b58177e065a9bf7b62ec");
  ASSERT_TRUE(ops.gcm.open(g, iv.data(), aad, ct.data(), ct.size(), back.data(), tag));
  EXPECT_EQ(back, plain);
  // One flipped bit in the last tag byte must be enough for open to refuse; ciphertext, IV and AAD
  // are still the ones that opened above.
  tag[15] ^= 1;
  EXPECT_FALSE(ops.gcm.open(g, iv.data(), aad, ct.data(), ct.size(), back.data(), tag));
  ops.gcm.free(g);
}

// OpenSSL's and libgcrypt's operations give the same bytes for the same input, whole records and
// the odd sizes around block and record bounds; each opens what the other sealed; in place and
// apart alike.
TEST(BackEnds, EveryOperationAgreesBetweenOpenSslAndLibgcrypt) {
  const CryptoOps* g = gcrypt_ops();
  if (g == nullptr) GTEST_SKIP() << "this build has no libgcrypt";
  const CryptoOps* sides[2] = {&openssl_ops(), g};
  // 16384 is the longest plaintext a record may carry. 16384 + 48 is the same plus a 32-byte SM3
  // MAC and a full 16-byte block of padding, the most that minimal CBC padding can add.
  for (size_t n : {0, 1, 15, 16, 17, 255, 256, 4096, 16383, 16384, 16384 + 48}) {
    Bytes key(16), nonce(12), iv(16), aad(13), data(n);
    for (Bytes* b : {&key, &nonce, &iv, &aad, &data}) random_bytes(b->data(), b->size());
    Bytes sealed[2], tags[2];
    for (int i = 0; i < 2; ++i) {
      const GcmOps& gcm = sides[i]->gcm;
      GcmKey* k = gcm.make(key.data());
      sealed[i] = data;  // in place for one, apart for the other, turn about
      tags[i].resize(16);
      // sealed[i] already holds the plaintext, so it can serve as input and output at once. For
      // even n side 0 (OpenSSL) works in place and libgcrypt reads from data; for odd n they
      // change places, e.g. n = 17 gives 17 % 2 = 1, libgcrypt in place.
      const uint8_t* in = i == static_cast<int>(n % 2) ? sealed[i].data() : data.data();
      ASSERT_TRUE(gcm.seal(k, nonce.data(), aad, in, n, sealed[i].data(), tags[i].data()));
      gcm.free(k);
    }
    EXPECT_EQ(sealed[0], sealed[1]) << "GCM " << n;
    EXPECT_EQ(tags[0], tags[1]) << "GCM tag " << n;
    // Crosswise: side i opens what side 1 - i sealed, with the other's tag.
    for (int i = 0; i < 2; ++i) {
      const GcmOps& gcm = sides[i]->gcm;
      GcmKey* k = gcm.make(key.data());
      Bytes back(n);
      EXPECT_TRUE(gcm.open(k, nonce.data(), aad, sealed[1 - i].data(), n, back.data(), tags[1 - i].data()))
          << n;
      EXPECT_EQ(back, data) << "GCM open " << n;
      gcm.free(k);
    }

    // The CBC operations do no padding, so only whole blocks go in: 255 becomes 240, 17 becomes
    // 16, and 15 becomes 0, where run must still report success on no data.
    const size_t whole = n / 16 * 16;
    Bytes cbc[2];
    for (int i = 0; i < 2; ++i) {
      CbcKey* k = sides[i]->cbc_encrypt.make(key.data());
      cbc[i].assign(data.begin(), data.begin() + static_cast<ptrdiff_t>(whole));
      ASSERT_TRUE(sides[i]->cbc_encrypt.run(k, iv.data(), cbc[i].data(), whole));
      sides[i]->cbc_encrypt.free(k);
    }
    EXPECT_EQ(cbc[0], cbc[1]) << "CBC " << whole;
    for (int i = 0; i < 2; ++i) {
      CbcKey* k = sides[i]->cbc_decrypt.make(key.data());
      Bytes back = cbc[1 - i];
      ASSERT_TRUE(sides[i]->cbc_decrypt.run(k, iv.data(), back.data(), whole));
      EXPECT_EQ(back, Bytes(data.begin(), data.begin() + static_cast<ptrdiff_t>(whole)))
          << "CBC decrypt " << whole;
      sides[i]->cbc_decrypt.free(k);
    }

    Digest mac[2], hash[2], incremental[2];
    // The MAC key is the first min(n, 100) bytes of data, so its length runs from an empty key to
    // 100 bytes, past the 64-byte block where HMAC replaces the key by its hash.
    const Bytes mac_key(data.begin(), data.begin() + static_cast<ptrdiff_t>(std::min<size_t>(n, 100)));
    for (int i = 0; i < 2; ++i) {
      MacKey* k = sides[i]->hmac_sm3.make(mac_key);
      sides[i]->hmac_sm3.mac(k, {aad, data});  // the second MAC under one key starts afresh
      mac[i] = sides[i]->hmac_sm3.mac(k, {aad, data});
      sides[i]->hmac_sm3.free(k);
      hash[i] = sides[i]->sm3.digest(data);
      Sm3State* st = sides[i]->sm3.start();
      // The split at n / 3 seldom falls on a block bound: 256 gives 85 and 171 bytes, 17 gives 5
      // and 12. For n = 0 and n = 1 the first piece is empty.
      sides[i]->sm3.add(st, ByteView(data).first(n / 3));
      (void)sides[i]->sm3.peek(st);  // peeking leaves the hash going on
      sides[i]->sm3.add(st, ByteView(data).subspan(n / 3));
      incremental[i] = sides[i]->sm3.peek(st);
      sides[i]->sm3.free(st);
    }
    EXPECT_EQ(hex(mac[0]), hex(mac[1])) << "HMAC-SM3 " << n;
    EXPECT_EQ(hex(hash[0]), hex(hash[1])) << "SM3 " << n;
    EXPECT_EQ(hex(incremental[0]), hex(hash[0])) << "SM3 in pieces " << n;
    EXPECT_EQ(hex(incremental[1]), hex(hash[1])) << "SM3 in pieces " << n;
  }
}

// Names are matched exactly, including case. The choice made by use_backend is shared by whatever
// calls crypto_ops() in this process, so the last line puts back the back end under test; the
// checks before it are EXPECTs, not ASSERTs, so that a failure does not skip it.
TEST(BackEnds, OnlyKnownNamesChangeTheChoice) {
  for (const char* bad : {"", "OpenSSL", "libgcrypt", "none"}) EXPECT_FALSE(use_backend(bad)) << bad;
  EXPECT_TRUE(use_backend("openssl"));
  EXPECT_STREQ(crypto_ops().gcm.backend, "openssl");
  EXPECT_TRUE(use_backend("best"));
  const char* want = gcrypt_ops() != nullptr ? "gcrypt" : "openssl";
  EXPECT_STREQ(crypto_ops().gcm.backend, want);
  EXPECT_STREQ(crypto_ops().cbc_decrypt.backend, want);
  // CBC encryption stays with OpenSSL under "best" even where libgcrypt is present; GCM and CBC
  // decryption move.
  EXPECT_STREQ(crypto_ops().cbc_encrypt.backend, "openssl");
  EXPECT_EQ(use_backend("gcrypt"), gcrypt_ops() != nullptr);
  EXPECT_TRUE(use_backend(backend_under_test()));
}

// A pair of ciphers for one direction: the writer's seal, the reader's open.
struct Pair {
  RecordCipher w, r;
  // Both ends take the same key block and the same direction (the first true); only the last
  // argument differs, true for the end that seals and false for the end that opens. With a
  // different direction the reader would hold the other half of the keys.
  explicit Pair(uint16_t suite) {
    Bytes kb(key_block_length(suite));
    random_bytes(kb.data(), kb.size());
    EXPECT_TRUE(cipher_init(w, suite, kb, true, true));
    EXPECT_TRUE(cipher_init(r, suite, kb, true, false));
  }
};

// The parameter is the cipher suite; each TEST_P below runs once for every suite in the
// instantiation.
class RecordSuite : public ::testing::TestWithParam<uint16_t> {};

// One Pair serves all lengths, so each round also depends on writer and reader having advanced
// their sequence numbers together.
TEST_P(RecordSuite, RoundTripsEveryLengthWithMinimalPadding) {
  Pair p(GetParam());
  for (size_t n : {0, 1, 15, 16, 17, 31, 32, 47, 48, 1000, 16383, 16384}) {
    Bytes plain(n), frag, back;
    random_bytes(plain.data(), n);
    ASSERT_TRUE(record_seal(p.w, CT_APPDATA, plain, frag));
    EXPECT_EQ(frag.size(), sealed_size(p.w, n));
    // 16 bytes of IV, then plaintext, a 32-byte MAC and 1 to 16 bytes of padding rounded to
    // blocks. n = 15 gives 16 + 63 / 16 * 16 = 64 with a single padding byte; n = 16 gives 16 + 64
    // = 80 with a full block of padding.
    if (GetParam() == ECC_SM4_CBC_SM3) { EXPECT_EQ(frag.size(), 16 + (n + 32 + 16) / 16 * 16) << n; }
    ASSERT_EQ(record_open(p.r, CT_APPDATA, frag, back), Error::none) << n;
    EXPECT_EQ(back, plain);
  }
  Bytes frag;
  EXPECT_FALSE(record_seal(p.w, CT_APPDATA, Bytes(16385), frag));
}

// Whatever is wrong with the record, the reader gives the same error, hands out no plaintext and
// does not move its sequence number. The type is damaged outside the fragment: it is covered by
// the authentication, so a changed type must fail as well.
TEST_P(RecordSuite, EveryDamageIsABadRecordMac) {
  struct Case {
    const char* what;
    void (*damage)(Bytes& frag, uint8_t& type);
  } cases[] = {
      {"last byte", [](Bytes& f, uint8_t&) { f.back() ^= 1; }},
      {"first byte (IV or nonce)", [](Bytes& f, uint8_t&) { f[0] ^= 0x80; }},
      {"middle byte", [](Bytes& f, uint8_t&) { f[f.size() / 2] ^= 4; }},
      {"one block short",
       [](Bytes& f, uint8_t&) { f.erase(f.end() - std::min<ptrdiff_t>(16, std::ssize(f)), f.end()); }},
      {"one byte short", [](Bytes& f, uint8_t&) { f.pop_back(); }},
      {"one byte long", [](Bytes& f, uint8_t&) { f.push_back(0); }},
      {"empty", [](Bytes& f, uint8_t&) { f.clear(); }},
      {"other record type", [](Bytes&, uint8_t& t) { t = CT_HANDSHAKE; }},
  };
  for (const Case& c : cases) {
    Pair p(GetParam());
    Bytes plain(100, 'x'), frag, back;
    ASSERT_TRUE(record_seal(p.w, CT_APPDATA, plain, frag));
    uint8_t type = CT_APPDATA;
    c.damage(frag, type);
    EXPECT_EQ(record_open(p.r, type, frag, back), Error::bad_record_mac) << c.what;
    EXPECT_TRUE(back.empty()) << c.what;
    EXPECT_EQ(p.r.seq, 0u) << c.what;
  }
}

// The sequence number is not sent but goes into the authentication. The reader expects 0, so b
// (number 1) is refused without advancing it; a then opens and moves it to 1; a again fails
// against 1, and b now fits.
TEST_P(RecordSuite, ReplayedOrReorderedRecordsFail) {
  Pair p(GetParam());
  Bytes a, b, back;
  ASSERT_TRUE(record_seal(p.w, CT_APPDATA, Bytes(10, 'a'), a));
  ASSERT_TRUE(record_seal(p.w, CT_APPDATA, Bytes(10, 'b'), b));
  EXPECT_EQ(record_open(p.r, CT_APPDATA, b, back), Error::bad_record_mac);  // out of order
  ASSERT_EQ(record_open(p.r, CT_APPDATA, a, back), Error::none);
  EXPECT_EQ(record_open(p.r, CT_APPDATA, a, back), Error::bad_record_mac);  // replay
  EXPECT_EQ(record_open(p.r, CT_APPDATA, b, back), Error::none);
}

TEST_P(RecordSuite, OversizedFragmentIsRecordOverflow) {
  Pair p(GetParam());
  Bytes back;
  // The fragment is all zeros and could not authenticate, so getting record_overflow rather than
  // bad_record_mac shows that the length is checked first.
  EXPECT_EQ(record_open(p.r, CT_APPDATA, Bytes(MAX_FRAGMENT + 16), back), Error::record_overflow);
}

INSTANTIATE_TEST_SUITE_P(Suites, RecordSuite, ::testing::Values(ECC_SM4_CBC_SM3, ECC_SM4_GCM_SM3),
                         [](const ::testing::TestParamInfo<uint16_t>& i) {
                           // Test names must be unique within the instantiation: a third suite
                           // added to the values needs its own name here, or it would also be
                           // called "gcm".
                           return i.param == ECC_SM4_CBC_SM3 ? std::string("cbc") : std::string("gcm");
                         });

// CBC records built by hand, to reach padding forms our own sender never makes.
Bytes cbc_record(const Bytes& kb, uint64_t seq, ByteView plain, ByteView padding, bool good_mac = true) {
  // The MAC's 13-byte header: sequence number (8 bytes, big-endian), record type, version 1.1, and
  // the plaintext length without MAC or padding. A length of 16385 is 0x4001, stored as 0x40,
  // 0x01.
  uint8_t hdr[13] = {};
  for (int i = 7; i >= 0; --i, seq >>= 8) hdr[i] = static_cast<uint8_t>(seq);
  hdr[8] = CT_APPDATA, hdr[9] = 1, hdr[10] = 1;
  hdr[11] = static_cast<uint8_t>(plain.size() >> 8), hdr[12] = static_cast<uint8_t>(plain.size());
  // In the key block the two 32-byte MAC keys come first and the cipher keys follow, hence the MAC
  // key at 0 and the SM4 key at 64 below. These belong to the direction that cipher_init selects
  // with true as its fourth argument.
  Digest mac = hmac_sm3(ByteView(kb.data(), 32), {ByteView(hdr, 13), plain});
  if (!good_mac) mac[0] ^= 1;
  Bytes p(plain.begin(), plain.end());
  p.insert(p.end(), mac.begin(), mac.end());
  p.insert(p.end(), padding.begin(), padding.end());
  Bytes out(16 + p.size());
  random_bytes(out.data(), 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_sm4_cbc(), nullptr, kb.data() + 64, out.data());
  // p already carries its padding, so OpenSSL must not add its own. There is no final call either:
  // plaintext, MAC and padding must come to whole blocks, as 20 + 32 + 12 = 64, or the tail would
  // never be written.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EXPECT_EQ(EVP_EncryptUpdate(c, out.data() + 16, &len, p.data(), static_cast<int>(p.size())), 1);
  EVP_CIPHER_CTX_free(c);
  return out;
}

// The last padding byte holds the count of those before it, and all have the same value: 12 bytes
// of 11 are the shortest form here, and 252 bytes of 251 the longest that fits one byte and the
// block size.
TEST(CbcPadding, AnyValidLengthAcceptedAnyInvalidFormRefused) {
  Bytes kb(128);
  random_bytes(kb.data(), kb.size());
  const Bytes plain(20, 'p');  // 20 + 32 = 52: valid padding lengths are 11, 27, ..., 251 (+1)
  struct Case {
    const char* what;
    Bytes padding;
    bool good_mac;
    Error want;
  } cases[] = {
      {"minimal", Bytes(12, 11), true, Error::none},
      {"one block more", Bytes(28, 27), true, Error::none},
      {"longest", Bytes(252, 251), true, Error::none},
      {"one padding byte differs",
       [] {
         Bytes b(12, 11);
         // The length byte still says 11 and the MAC is right, so only a check of every padding
         // byte can refuse this record.
         b[3] = 10;
         return b;
       }(),
       true, Error::bad_record_mac},
      {"padding length past the MAC",
       [] {
         Bytes b(12, 11);
         // The record decrypts to 64 bytes, fewer than the 200 + 1 + 32 that this padding length
         // and a MAC would need.
         b.back() = 200;
         return b;
       }(),
       true, Error::bad_record_mac},
      {"bad MAC, good padding", Bytes(12, 11), false, Error::bad_record_mac},
  };
  for (const Case& c : cases) {
    RecordCipher r;
    // A new reader for each case expects sequence number 0, the number passed to cbc_record.
    ASSERT_TRUE(cipher_init(r, ECC_SM4_CBC_SM3, kb, true, false));
    Bytes back;
    EXPECT_EQ(record_open(r, CT_APPDATA, cbc_record(kb, 0, plain, c.padding, c.good_mac), back), c.want)
        << c.what;
    if (c.want == Error::none) { EXPECT_EQ(back, plain) << c.what; }
  }
}

TEST(CbcPadding, PlaintextOverTheLimitIsRecordOverflow) {
  Bytes kb(128);
  random_bytes(kb.data(), kb.size());
  RecordCipher r;
  ASSERT_TRUE(cipher_init(r, ECC_SM4_CBC_SM3, kb, true, false));
  const Bytes plain(16385, 'o');  // 16385 + 32 + 15 = 16432, a whole number of blocks
  Bytes back;
  EXPECT_EQ(record_open(r, CT_APPDATA, cbc_record(kb, 0, plain, Bytes(15, 14)), back),
            Error::record_overflow);
}

// The stream is 4 + 16 + 3004 = 3024 bytes, each message having a 4-byte header of type and 3-byte
// length. Cuts of 1 and 3 split a header, 4 ends right after one, and 5000 delivers all three
// messages in one add. The assembler returns messages with their header, hence 3004 for a body of
// 3000.
TEST(HandshakeAssembler, SplitsAndJoinsMessagesAcrossRecords) {
  Bytes stream;
  put_handshake(stream, HT_SERVER_HELLO_DONE, {});
  put_handshake(stream, HT_FINISHED, Bytes(12, 7));
  put_handshake(stream, HT_CERTIFICATE, Bytes(3000, 1));
  for (size_t cut : {1, 3, 4, 5, 16, 17, 1000, 5000}) {
    HandshakeAssembler a;
    std::vector<Bytes> got;
    for (size_t i = 0; i < stream.size(); i += cut) {
      ASSERT_TRUE(a.add(ByteView(stream).subspan(i, std::min(cut, stream.size() - i))));
      while (auto m = a.next()) got.push_back(*m);
    }
    ASSERT_EQ(got.size(), 3u) << cut;
    EXPECT_EQ(got[1], Bytes({HT_FINISHED, 0, 0, 12, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}));
    EXPECT_EQ(got[2].size(), 3004u);
    EXPECT_TRUE(a.empty());
  }
}

// The limit is met in two places. add refuses when the header at the front of the buffer announces
// too much; behind a whole message the header is reached only by next, which then returns nothing
// and sets oversized. An empty result alone can also mean that more bytes are needed, so oversized
// has to be looked at as well.
TEST(HandshakeAssembler, RefusesAnAnnouncedLengthOverTheLimit) {
  HandshakeAssembler a;
  Bytes first;
  put_handshake(first, HT_SERVER_HELLO_DONE, {});
  const Bytes huge = {HT_CERTIFICATE, 0x10, 0, 0};  // 1 MiB announced after a whole message
  first.insert(first.end(), huge.begin(), huge.end());
  EXPECT_TRUE(a.add(first));
  EXPECT_TRUE(a.next().has_value());
  EXPECT_FALSE(a.next().has_value());
  EXPECT_TRUE(a.oversized);
  HandshakeAssembler b;
  EXPECT_FALSE(b.add(huge));  // announced by the first header of the buffer
}

}  // namespace
