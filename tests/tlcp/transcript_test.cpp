// Recorded sessions of a real NTLS peer, checked with the engine's own code: from the transcript
// and the vectors' keys we decrypt the pre-master secret (ECC) or redo the SM2 key exchange
// (ECDHE, where the client's ephemeral key was recorded; otherwise the master secret comes from
// the peer's key log), derive the master secret (compared with the peer's key log), verify both certificate
// chains, the ServerKeyExchange and CertificateVerify signatures and both Finished messages, and decrypt
// every protected record to the application data the peer sent. The certificates are checked at a fixed time
// inside their validity.
#include "test_util.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <ctime>

using namespace vorn::tlcp;
using namespace tlcp_test;

namespace {

// Replays recorded sessions record by record through the engine's parsers, key derivation and
// ciphers. load_transcript yields the records in order; the test opens those of a direction that
// has switched to encryption, joins handshake fragments into messages and passes them to one
// handler. The handler collects randoms, suite, certificates and master secret, which later
// messages and the cipher setup depend on, so the recorded order must be kept. Flags and counters
// set on the way are compared at the end with what the vector promises, so a step that was
// silently skipped also fails.
struct Rec {
  bool c2s;
  uint8_t type;
  Bytes frag;
};

// The file holds pairs of words, a direction and one whole record in hex. The 5-byte header is
// type, version 1.1 and a big-endian length: 01 2c means 300, so the record must have 305 bytes.
// Only the part after the header is kept.
std::vector<Rec> load_transcript(const std::string& dir) {
  std::istringstream in(read_file(dir + "/transcript.hex"));
  std::vector<Rec> out;
  std::string who, h;
  while (in >> who >> h) {
    Bytes r = unhex(h);
    EXPECT_GE(r.size(), 5u);
    EXPECT_EQ(r[1], 1);
    EXPECT_EQ(r[2], 1);
    EXPECT_EQ(r.size(), 5u + (size_t{r[3]} << 8 | r[4]));
    out.push_back({who == "C>S", r[0], Bytes(r.begin() + 5, r.end())});
  }
  return out;
}

// The strings of a JSON array member ("client_sends": ["...", ...]), with \n and \" escapes.
std::vector<std::string> json_strings(const std::string& json, const std::string& key) {
  std::vector<std::string> out;
  size_t p = json.find("\"" + key + "\"");
  if (p == std::string::npos) return out;
  p = json.find('[', p);
  // The first ']' ends the array, so the strings themselves must not contain one.
  const size_t end = json.find(']', p);
  // p stands on the '[' or on the last closing quote, so the next quote opens a string. When none
  // is left, find gives npos, which is not below end, and the loop stops.
  while ((p = json.find('"', p + 1)) < end) {
    std::string s;
    for (++p; json[p] != '"'; ++p) {
      if (json[p] == '\\') {
        ++p;
        // Only n is translated. Any other escaped character stands for itself, which covers the
        // quote and the backslash.
        s += json[p] == 'n' ? '\n' : json[p];
      } else {
        s += json[p];
      }
    }
    out.push_back(s);
  }
  return out;
}

// The master secret of "CLIENT_RANDOM <client random> <master secret>" for this client random.
std::string keylog_master(const std::string& path, const std::string& client_random_hex) {
  std::istringstream in(read_file(path));
  std::string tag, cr, ms;
  while (in >> tag) {
    // Other lines are skipped word by word until the tag turns up again. The random is compared as
    // text, so it must be lowercase like the output of hex. With no match the result is empty.
    if (tag == "CLIENT_RANDOM" && in >> cr >> ms && cr == client_random_hex) return ms;
  }
  return "";
}

// The caller owns the key and frees it with EVP_PKEY_free. A missing file is recorded as a failure
// and gives null.
EVP_PKEY* load_key(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  EXPECT_NE(f, nullptr) << path;
  if (!f) return nullptr;
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  return k;
}

// Noon of the given day. tm counts years from 1900 and months from 0, so 2026, 12, 21 becomes 126,
// 11, 21. timegm ignores the local time zone, so the result is the same on every machine.
time_t at_utc(int y, int mo, int d) {
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = 12;
  return timegm(&t);
}

// name is the directory below the vectors as well as the source of the test's name. keylog is a
// file in that directory.
struct Vector {
  const char* name;
  uint16_t suite;
  bool client_auth;
  const char* keylog;
};

// A hex member of a flat JSON object ("key": "hex").
std::string json_hex(const std::string& json, const std::string& key) {
  size_t p = json.find("\"" + key + "\"");
  if (p == std::string::npos) return "";
  // Goes past the colon first, so the quote found is the one opening the value and not the one
  // closing the key.
  p = json.find('"', json.find(':', p));
  return json.substr(p + 1, json.find('"', p + 1) - p - 1);
}

// GoogleTest finds this by argument type and prints the name in place of the struct's raw bytes.
// It has to stay in Vector's namespace.
void PrintTo(const Vector& v, std::ostream* os) { *os << v.name; }

class RecordedSession : public ::testing::TestWithParam<Vector> {};

TEST_P(RecordedSession, EveryCheckPassesWithTheEngineCode) {
  const Vector& v = GetParam();
  const std::string dir = vectors_dir() + "/" + v.name;
  const std::string pki = vectors_dir() + "/pki";
  const std::vector<Rec> recs = load_transcript(dir);
  ASSERT_FALSE(recs.empty());

  ContextPtr trust = context_new(Role::client);
  ASSERT_TRUE(context_load_ca(*trust, pki + "/ca.crt"));
  // Fixed, so the test does not begin to fail when the certificates expire.
  const time_t when = at_utc(2026, 12, 21);
  EVP_PKEY* srv_enc_key = load_key(pki + "/srv-enc.key");
  ASSERT_NE(srv_enc_key, nullptr);

  Transcript th;
  HandshakeAssembler in[2];
  RecordCipher read[2];  // [1] = client's writes, [0] = server's writes
  // Kept per direction because each side switches to encryption at its own ChangeCipherSpec, while
  // the other may still send plain records.
  bool protected_dir[2] = {false, false};
  std::array<uint8_t, 32> cr{}, sr{};
  uint16_t suite = 0;
  // Filled at ClientKeyExchange. It must be there before the first ChangeCipherSpec and before any
  // Finished.
  Bytes master;
  std::vector<Bytes> server_der, client_der;
  std::vector<X509*> server_certs, client_certs;
  std::string data[2];
  int empty_records[2] = {0, 0}, finished_ok = 0, alerts[2] = {0, 0};
  bool ske_ok = false, cv_ok = false, saw_request = false, recomputed_exchange = false;
  Bytes server_point;

  // msg is a whole handshake message whose first 4 bytes are type and length. A fatal assertion in
  // here leaves only the lambda; the record loop goes on with the next message.
  auto handle = [&](const Bytes& msg, bool c2s) {
    const uint8_t t = msg[0];
    const ByteView body = ByteView(msg).subspan(4);
    if (t == HT_FINISHED) {
      // Checked before th.add, since a Finished covers the messages before it and not itself. The
      // one sent second therefore covers the first.
      const Bytes expect = prf_sm3(master, c2s ? "client finished" : "server finished", th.peek(), 12);
      EXPECT_EQ(hex(body), hex(expect)) << (c2s ? "client" : "server") << " Finished";
      finished_ok += hex(body) == hex(expect);
    }
    if (t == HT_CERTIFICATE_VERIFY) {
      Bytes sig;
      ASSERT_TRUE(parse_vec16_body(body, sig));
      ASSERT_GE(client_certs.size(), 2u);
      // Again the hash before this message is added: the signature covers the handshake up to, but
      // not including, CertificateVerify.
      const Digest hash = th.peek();
      cv_ok = sm2_verify(X509_get0_pubkey(client_certs[0]), hash, sig);
      // The signature is over the hash as a message, not over the raw handshake bytes.
      EXPECT_FALSE(sm2_verify(X509_get0_pubkey(client_certs[0]), ByteView(hash).first(31), sig));
    }
    // Adding comes after the two checks above and before the switch, so the hash grows in the
    // recorded order, whatever the message type.
    th.add(msg);
    switch (t) {
      case HT_CLIENT_HELLO: {
        ClientHello ch;
        ASSERT_TRUE(parse_client_hello(body, ch));
        EXPECT_EQ(ch.version, VERSION);
        cr = ch.random;
        break;
      }
      case HT_SERVER_HELLO: {
        ServerHello sh;
        ASSERT_TRUE(parse_server_hello(body, sh));
        EXPECT_EQ(sh.version, VERSION);
        sr = sh.random;
        suite = sh.suite;
        break;
      }
      case HT_CERTIFICATE: {
        // The raw DER is kept beside the parsed certificates because the ECC ServerKeyExchange
        // signature covers the encryption certificate's bytes.
        std::vector<Bytes>& der = c2s ? client_der : server_der;
        std::vector<X509*>& certs = c2s ? client_certs : server_certs;
        ASSERT_TRUE(parse_certificate_list(body, der));
        ASSERT_EQ(parse_peer_certs(der, certs).error, Error::none);
        // The host address is checked only for the server's chain; a client's chain gets an empty
        // name.
        const VerifyResult r = verify_peer_certs(trust->trust, certs, !c2s, c2s ? "" : "127.0.0.1", when);
        EXPECT_EQ(r.error, Error::none) << r.text;
        // Past the certificates' 30 days the same chain is refused as expired.
        EXPECT_EQ(verify_peer_certs(trust->trust, certs, !c2s, "", at_utc(2027, 2, 20)).error,
                  Error::cert_expired);
        break;
      }
      case HT_SERVER_KEY_EXCHANGE: {
        Bytes sig;
        if (suite == ECDHE_SM4_CBC_SM3) {
          ByteView params;
          ASSERT_TRUE(parse_ecdhe_server_key_exchange(body, params, server_point, sig));
          // In this suite the signature covers client random, server random and the parameters as
          // sent, in that order. server_point is kept for redoing the exchange at
          // ClientKeyExchange.
          Bytes m(cr.begin(), cr.end());
          m.insert(m.end(), sr.begin(), sr.end());
          m.insert(m.end(), params.begin(), params.end());
          ske_ok = sm2_verify(X509_get0_pubkey(server_certs[0]), m, sig);
          break;
        }
        ASSERT_TRUE(parse_vec16_body(body, sig));
        ASSERT_EQ(server_certs.size(), 3u);
        // Certificate 0 holds the signing key and checks the signature; certificate 1 is the
        // encryption certificate that is signed over. Mixing up the two indexes breaks the check.
        ske_ok =
            sm2_verify(X509_get0_pubkey(server_certs[0]), ecc_ske_signed_message(cr, sr, server_der[1]), sig);
        // Without the length in front of the encryption certificate the signature fails.
        Bytes bare(cr.begin(), cr.end());
        bare.insert(bare.end(), sr.begin(), sr.end());
        bare.insert(bare.end(), server_der[1].begin(), server_der[1].end());
        EXPECT_FALSE(sm2_verify(X509_get0_pubkey(server_certs[0]), bare, sig));
        break;
      }
      case HT_CERTIFICATE_REQUEST: {
        CertificateRequest req;
        ASSERT_TRUE(parse_certificate_request(body, req));
        EXPECT_EQ(hex(req.types), "0140");
        saw_request = true;
        break;
      }
      case HT_CLIENT_KEY_EXCHANGE: {
        Bytes enc, pms;
        if (suite == ECDHE_SM4_CBC_SM3) {
          Bytes client_point;
          ASSERT_TRUE(parse_ecdhe_client_key_exchange(body, client_point));
          const std::string ms_hex = keylog_master(dir + "/" + v.keylog, hex(cr));
          // 96 hex digits are the 48 bytes of a master secret. This also catches the empty string
          // keylog_master gives when the random is not in the log.
          ASSERT_EQ(ms_hex.size(), 96u);
          master = unhex(ms_hex);
          // Where the client's ephemeral key was recorded, the SM2 key exchange is redone as the
          // client: it must give the recorded pre-master secret and the peer's master secret.
          std::ifstream secrets(dir + "/pyclient-secrets.json");
          // Whether the file exists decides if this part runs. The check on recomputed_exchange
          // after the loop makes sure it ran for the one vector that has it.
          if (secrets) {
            const std::string json = read_file(dir + "/pyclient-secrets.json");
            const Bytes eph = unhex(json_hex(json, "client_ephemeral_key"));
            Bytes eph_pub;
            ASSERT_TRUE(sm2kx_public_of(eph, eph_pub));
            // The recorded private value must give the very point the client sent; otherwise the
            // shared secret below would belong to another session.
            EXPECT_EQ(hex(eph_pub), hex(client_point));
            EVP_PKEY* cli_enc_key = load_key(pki + "/cli-enc.key");
            // The exchange mixes long-term and ephemeral keys: the client's encryption key and
            // ephemeral pair with the server's encryption certificate and ephemeral point.
            ASSERT_TRUE(sm2kx_shared(cli_enc_key, eph, eph_pub, X509_get0_pubkey(server_certs[1]),
                                     server_point, false, pms));
            EVP_PKEY_free(cli_enc_key);
            EXPECT_EQ(hex(pms), json_hex(json, "pre_master_secret"));
            Bytes seed(cr.begin(), cr.end());
            seed.insert(seed.end(), sr.begin(), sr.end());
            EXPECT_EQ(hex(prf_sm3(pms, "master secret", seed, 48)), ms_hex);
            recomputed_exchange = true;
          }
          break;
        }
        ASSERT_TRUE(parse_vec16_body(body, enc));
        ASSERT_TRUE(sm2_decrypt(srv_enc_key, enc, pms));
        ASSERT_EQ(pms.size(), 48u);
        // The 48-byte pre-master secret starts with the protocol version, 1.1, followed by 46
        // random bytes.
        EXPECT_EQ(pms[0], 1);
        EXPECT_EQ(pms[1], 1);
        Bytes seed(cr.begin(), cr.end());
        seed.insert(seed.end(), sr.begin(), sr.end());
        master = prf_sm3(pms, "master secret", seed, 48);
        // Here the master secret is computed and the key log only confirms it, while the ECDHE
        // branch takes it from the log.
        EXPECT_EQ(hex(master), keylog_master(dir + "/" + v.keylog, hex(cr)));
        break;
      }
      case HT_NEW_SESSION_TICKET: EXPECT_TRUE(parse_new_session_ticket(body)); break;
      default: break;
    }
  };

  for (const Rec& r : recs) {
    // Same indexing as the arrays above: 1 for what the client wrote, 0 for the server.
    const int d = r.c2s ? 1 : 0;
    Bytes plain;
    if (protected_dir[d]) {
      // Records of a direction must be opened in order and without gaps, because the sequence
      // number is part of what protects them.
      ASSERT_EQ(record_open(read[d], r.type, r.frag, plain), Error::none)
          << (r.c2s ? "C>S" : "S>C") << " record of type " << int(r.type) << " seq " << read[d].seq;
    } else {
      plain = r.frag;
    }
    switch (r.type) {
      case CT_HANDSHAKE:
        // A record may hold part of a message or several messages, so the assembler is emptied
        // after each one. It is kept per direction so that the two streams do not mix.
        ASSERT_TRUE(in[d].add(plain));
        while (auto m = in[d].next()) handle(*m, r.c2s);
        break;
      case CT_CCS: {
        ASSERT_EQ(plain, Bytes{1});
        ASSERT_EQ(master.size(), 48u);
        // Server random first, the reverse of the master secret's seed. With the other order the
        // keys would be wrong and the next record would not open.
        Bytes kseed(sr.begin(), sr.end());
        kseed.insert(kseed.end(), cr.begin(), cr.end());
        const Bytes kb = prf_sm3(master, "key expansion", kseed, key_block_length(suite));
        // Both directions derive the same key block; r.c2s tells which writer's keys this cipher
        // takes.
        ASSERT_TRUE(cipher_init(read[d], suite, kb, r.c2s, false));
        protected_dir[d] = true;
        break;
      }
      case CT_APPDATA:
        // An empty record adds nothing to the data but is still opened and counted.
        if (plain.empty()) ++empty_records[d];
        data[d].append(plain.begin(), plain.end());
        break;
      case CT_ALERT:
        EXPECT_EQ(hex(plain), "0100");  // close_notify
        ++alerts[d];
        break;
      default: FAIL() << "record type " << int(r.type);
    }
  }

  EXPECT_EQ(suite, v.suite);
  // If the secrets file were lost, the exchange would be skipped without a word; this turns that
  // into a failure. It also fails if another vector gains such a file.
  EXPECT_EQ(recomputed_exchange, std::string(v.name) == "py-ecdhe-clientauth");
  EXPECT_TRUE(ske_ok);
  EXPECT_EQ(saw_request, v.client_auth);
  // Stays false when no CertificateVerify came, so a vector without client authentication must not
  // contain a valid one.
  EXPECT_EQ(cv_ok, v.client_auth);
  // One Finished from each side, both matching.
  EXPECT_EQ(finished_ok, 2);
  const std::string json = read_file(dir + "/vector.json");
  std::string want_c, want_s;
  // The strings are joined because how the data was cut into records is not part of the
  // comparison.
  for (const std::string& s : json_strings(json, "client_sends")) want_c += s;
  for (const std::string& s : json_strings(json, "server_sends")) want_s += s;
  EXPECT_EQ(data[1], want_c);
  EXPECT_EQ(data[0], want_s);
  EXPECT_EQ(alerts[0], 1);
  EXPECT_EQ(alerts[1], 1);
  // The peer's own client precedes each write with an empty record; the from-scratch client does not.
  if (std::string(v.name).rfind("py-", 0) != 0) { EXPECT_GT(empty_records[1], 0); }
  EXPECT_GT(empty_records[0], 0);

  // parse_peer_certs left these certificates to the test, which frees them once nothing uses their
  // public keys any more.
  for (X509* x : server_certs) X509_free(x);
  for (X509* x : client_certs) X509_free(x);
  EVP_PKEY_free(srv_enc_key);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, RecordedSession,
    ::testing::Values(Vector{"ecc-clientauth", ECC_SM4_CBC_SM3, true, "keylog.txt"},
                      Vector{"ecc-noauth", ECC_SM4_CBC_SM3, false, "keylog.txt"},
                      Vector{"ecc-gcm-clientauth", ECC_SM4_GCM_SM3, true, "keylog.txt"},
                      Vector{"py-ecc-clientauth", ECC_SM4_CBC_SM3, true, "server-keylog.txt"},
                      Vector{"ecdhe-clientauth", ECDHE_SM4_CBC_SM3, true, "keylog.txt"},
                      Vector{"py-ecdhe-clientauth", ECDHE_SM4_CBC_SM3, true, "server-keylog.txt"}),
    [](const ::testing::TestParamInfo<Vector>& i) {
      std::string n = i.param.name;
      // GoogleTest does not accept '-' in a parameter name, so "ecc-gcm-clientauth" becomes
      // "ecc_gcm_clientauth". Names must stay distinct after this.
      for (char& c : n) c = c == '-' ? '_' : c;
      return n;
    });

}  // namespace
