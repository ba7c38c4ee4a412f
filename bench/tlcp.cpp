// The NTLS engine's costs, from the inside out, each on every back end (openssl, gcrypt, and best:
// per operation the faster one, what the engine uses):
//
//   Op/NAME/BACKEND          one SM3/SM4 operation of the seam on 16 KiB, the size of a record
//   RecordSeal|RecordOpen/SUITE/BACKEND
//                            one record's protection without I/O: the operations plus our framing
//   Bulk/SUITE/BACKEND       the engine over 127.0.0.1, one direction, 1 MiB per write
//   PlainTcpLoopback         the same writes without the engine: what the transfer cannot beat
//   Handshake/SUITE          full handshakes, with client authentication
//
// The engine's cost is the gap between its transfer rate and its record rates. The recorded
// sessions' PKI is used with a fixed verification time, so the benchmark needs nothing made
// beforehand. bench/tlcp.sh runs the end-to-end figures with vorn-tlcp.
#include "../tests/tlcp/test_util.h"
#include "tlcp/tlcp_int.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

using namespace vorn::tlcp;
using tlcp_test::tcp_pair;

namespace {

constexpr size_t CHUNK = 1 << 20;
constexpr size_t PIECE = MAX_PLAINTEXT;

std::string pki(const std::string& name) {
  return std::string(VORN_SOURCE_DIR) + "/tests/tlcp/vectors/pki/" + name;
}

// The role picks the file prefix, so a client loads cli-sign.crt, cli-enc.key and so on. Loading
// stops at the first failure and throws, so a returned context has its CA and both certificate and
// key pairs.
ContextPtr make(Role role, uint16_t suite) {
  ContextPtr c = context_new(role);
  const std::string p = role == Role::client ? "cli-" : "srv-";
  if (!context_load_ca(*c, pki("ca.crt")) || !context_use_sign_cert(*c, pki(p + "sign.crt")) ||
      !context_use_sign_key(*c, pki(p + "sign.key")) || !context_use_enc_cert(*c, pki(p + "enc.crt")) ||
      !context_use_enc_key(*c, pki(p + "enc.key")))
    throw std::runtime_error("cannot load the PKI");
  // Offering a single suite leaves nothing else to negotiate, so the suite in the label is the one
  // measured.
  context_set_suites(*c, {suite});
  context_set_verify_time(*c, 1797854400);  // 2026-12-21 12:00 UTC
  return c;
}

const char* suite_word(uint16_t suite) { return suite == ECC_SM4_GCM_SM3 ? "GCM" : "CBC"; }

void bytes_done(benchmark::State& state, size_t per_iteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per_iteration));
}

// ---- one operation of the seam ----

void op_gcm(benchmark::State& state, const CryptoOps& ops, bool seal) {
  const uint8_t key[16] = {1}, nonce[12] = {2};
  const Bytes aad(13, 3);
  Bytes in(PIECE, 'x'), out(PIECE);
  uint8_t tag[16];
  GcmKey* k = ops.gcm.make(key);
  ops.gcm.seal(k, nonce, aad, in.data(), PIECE, out.data(), tag);
  if (!seal) in.swap(out);  // open what was sealed, so that every tag checks
  for (auto _ : state) {
    const bool ok = seal ? ops.gcm.seal(k, nonce, aad, in.data(), PIECE, out.data(), tag)
                         : ops.gcm.open(k, nonce, aad, in.data(), PIECE, out.data(), tag);
    if (!ok) state.SkipWithError("the operation failed");
    benchmark::DoNotOptimize(out.data());
  }
  ops.gcm.free(k);
  bytes_done(state, PIECE);
}

void op_cbc(benchmark::State& state, const CbcOps& cbc) {
  const uint8_t key[16] = {1}, iv[16] = {2};
  Bytes buf(PIECE, 'x');
  CbcKey* k = cbc.make(key);
  for (auto _ : state) {
    cbc.run(k, iv, buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
  }
  cbc.free(k);
  bytes_done(state, PIECE);
}

void op_hmac(benchmark::State& state, const CryptoOps& ops) {
  const Bytes key(32, 9), hdr(13, 1), data(PIECE, 'x');
  MacKey* k = ops.hmac_sm3.make(key);
  for (auto _ : state) benchmark::DoNotOptimize(ops.hmac_sm3.mac(k, {hdr, data}));
  ops.hmac_sm3.free(k);
  bytes_done(state, PIECE);
}

void op_sm3(benchmark::State& state, const CryptoOps& ops) {
  const Bytes data(PIECE, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(ops.sm3.digest(data));
  bytes_done(state, PIECE);
}

// ---- one record, and the engine on a socket ----

void record(benchmark::State& state, uint16_t suite, bool seal) {
  RecordCipher w, r;
  Bytes kb(128, 7), plain(MAX_PLAINTEXT, 'x'), sealed, out;
  cipher_init(w, suite, kb, true, true);
  cipher_init(r, suite, kb, true, false);
  out.reserve(MAX_FRAGMENT);
  record_seal(w, CT_APPDATA, plain, sealed);
  for (auto _ : state) {
    if (seal) {
      out.clear();
      record_seal(w, CT_APPDATA, plain, out);
    } else {
      r.seq = 0;  // the same record again, as the first of its direction
      if (record_open(r, CT_APPDATA, sealed, out) != Error::none)
        state.SkipWithError("the record did not open");
    }
    benchmark::DoNotOptimize(out.data());
  }
  bytes_done(state, plain.size());
  state.SetLabel(suite_name(suite));
}

void bulk(benchmark::State& state, uint16_t suite) {
  ContextPtr cctx = make(Role::client, suite), sctx = make(Role::server, suite);
  auto [c, s] = tcp_pair();
  SessionPtr cs = session_new(*cctx), ss = session_new(*sctx);
  session_set_fd(*cs, c);
  session_set_fd(*ss, s);
  session_set_peer_name(*cs, "127.0.0.1");
  std::atomic<bool> accepted{false};
  std::thread sink([&, ss = ss.get()] {
    accepted = session_accept(*ss);
    Bytes buf(CHUNK);
    while (accepted && session_read(*ss, buf.data(), buf.size()) > 0) {}
  });
  if (!session_connect(*cs)) {
    state.SkipWithError(session_error_text(*cs).c_str());
    shutdown(c, SHUT_RDWR);
    sink.join();
    return;
  }
  Bytes data(CHUNK, 'x');
  for (auto _ : state) {
    if (session_write(*cs, data.data(), data.size()) < 0) {
      state.SkipWithError(session_error_text(*cs).c_str());
      break;
    }
  }
  bytes_done(state, CHUNK);
  state.SetLabel(suite_name(suite));
  session_close(*cs);
  sink.join();
  close(c);
  close(s);
}

void plain_tcp(benchmark::State& state) {
  auto [c, s] = tcp_pair();
  std::thread sink([s = s] {
    Bytes buf(CHUNK);
    while (recv(s, buf.data(), buf.size(), 0) > 0) {}
  });
  Bytes data(CHUNK, 'x');
  for (auto _ : state) {
    size_t off = 0;
    while (off < data.size()) off += static_cast<size_t>(send(c, data.data() + off, data.size() - off, 0));
  }
  bytes_done(state, CHUNK);
  shutdown(c, SHUT_WR);
  sink.join();
  close(c);
  close(s);
}

void handshake(benchmark::State& state, uint16_t suite) {
  ContextPtr cctx = make(Role::client, suite), sctx = make(Role::server, suite);
  context_set_verify_peer(*sctx, true);
  for (auto _ : state) {
    auto [c, s] = tcp_pair();
    SessionPtr cs = session_new(*cctx), ss = session_new(*sctx);
    session_set_fd(*cs, c);
    session_set_fd(*ss, s);
    session_set_peer_name(*cs, "127.0.0.1");
    std::thread t([&, ss = ss.get()] { session_accept(*ss); });
    const bool ok = session_connect(*cs);
    t.join();
    close(c);
    close(s);
    if (!ok) {
      state.SkipWithError(session_error_text(*cs).c_str());
      break;
    }
  }
}

// Runs `body` with every operation on `backend`: record ciphers and sessions take the table in
// force when they are set up.
benchmark::internal::Benchmark* on(const std::string& name, const std::string& backend,
                                   std::function<void(benchmark::State&)> body) {
  return benchmark::RegisterBenchmark(name.c_str(), [backend, body](benchmark::State& state) {
    use_backend(backend);
    body(state);
    use_backend("best");
  });
}

void register_all() {
  std::vector<std::string> backends = {"openssl"};
  if (gcrypt_ops() != nullptr) backends.push_back("gcrypt");
  for (const std::string& b : backends) {
    const CryptoOps& ops = b == "openssl" ? openssl_ops() : *gcrypt_ops();
    on("Op/Sm4GcmSeal/" + b, b, [&ops](benchmark::State& s) { op_gcm(s, ops, true); });
    on("Op/Sm4GcmOpen/" + b, b, [&ops](benchmark::State& s) { op_gcm(s, ops, false); });
    on("Op/Sm4CbcEncrypt/" + b, b, [&ops](benchmark::State& s) { op_cbc(s, ops.cbc_encrypt); });
    on("Op/Sm4CbcDecrypt/" + b, b, [&ops](benchmark::State& s) { op_cbc(s, ops.cbc_decrypt); });
    on("Op/HmacSm3/" + b, b, [&ops](benchmark::State& s) { op_hmac(s, ops); });
    on("Op/Sm3/" + b, b, [&ops](benchmark::State& s) { op_sm3(s, ops); });
  }
  backends.push_back("best");
  for (uint16_t suite : {ECC_SM4_GCM_SM3, ECC_SM4_CBC_SM3})
    for (const std::string& b : backends) {
      const std::string tail = std::string("/") + suite_word(suite) + "/" + b;
      on("RecordSeal" + tail, b, [suite](benchmark::State& s) { record(s, suite, true); });
      on("RecordOpen" + tail, b, [suite](benchmark::State& s) { record(s, suite, false); });
    }
  for (uint16_t suite : {ECC_SM4_GCM_SM3, ECC_SM4_CBC_SM3})
    for (const std::string& b : backends)
      on(std::string("Bulk/") + suite_word(suite) + "/" + b, b, [suite](benchmark::State& s) {
        bulk(s, suite);
      })->UseRealTime();
  benchmark::RegisterBenchmark("PlainTcpLoopback", plain_tcp)->UseRealTime();
  for (uint16_t suite : {ECC_SM4_CBC_SM3, ECDHE_SM4_CBC_SM3})
    benchmark::RegisterBenchmark((std::string("Handshake/") + suite_name(suite)).c_str(),
                                 [suite](benchmark::State& s) { handshake(s, suite); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
