// Bulk transfer through the NTLS engine over 127.0.0.1, one direction, 1 MiB per write, for both
// suites; beside it the rates that bound it: SM4-CBC encryption alone (OpenSSL 3.0), one record's
// protection without I/O, and plain TCP on loopback with the same writes. The engine's cost is
// the gap between its transfer rate and its record rate. Also: full handshakes per second.
//
// The recorded sessions' PKI is used with a fixed verification time, so the benchmark needs
// nothing made beforehand.
#include "tlcp/tlcp_int.h"
#include "../tests/tlcp/test_util.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace vorn::tlcp;
using tlcp_test::tcp_pair;

namespace {

// Transfers and handshakes run over a connected socket pair, with the sending or client side in
// the timed thread and its peer in a second one, because both ends must make progress at once. The
// bulk benchmark completes its handshake before the loop and times only writes, whereas the
// handshake benchmark builds new sockets and sessions on every pass. Each peer thread borrows
// sockets or sessions owned by the benchmark function, so it is joined before they are closed or
// destroyed. The two cipher benchmarks need no peer and work on memory alone.
constexpr size_t CHUNK = 1 << 20;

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

void BM_Sm4CbcAlone(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t key[16] = {1}, iv[16] = {2};
  EVP_EncryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, key, iv);
  // The buffer is a whole number of blocks, 16384 / 16 = 1024, so no padding or final call is
  // needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes buf(16384);
  int n = 0;
  for (auto _ : state) {
    // Encrypts in place, which needs input and output to start at the same address. The context is
    // not reset, so the CBC chain runs on from pass to pass.
    EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(buf.size()));
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
  EVP_CIPHER_CTX_free(ctx);
}
BENCHMARK(BM_Sm4CbcAlone);

// One record's protection without I/O: SM4 plus HMAC-SM3 (CBC) or GHASH (GCM) and our framing.
void BM_RecordSeal(benchmark::State& state) {
  const uint16_t suite = static_cast<uint16_t>(state.range(0));
  RecordCipher rc;
  Bytes kb(128, 7), plain(MAX_PLAINTEXT, 'x'), out;
  cipher_init(rc, suite, kb, true, true);
  out.reserve(MAX_FRAGMENT);
  for (auto _ : state) {
    // Emptied so that records do not pile up in out; clear() keeps the storage, so once it is
    // large enough later passes do not reallocate it.
    out.clear();
    record_seal(rc, CT_APPDATA, plain, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
  state.SetLabel(suite_name(suite));
}
BENCHMARK(BM_RecordSeal)->Arg(ECC_SM4_CBC_SM3)->Arg(ECC_SM4_GCM_SM3);

void BM_PlainTcpLoopback(benchmark::State& state) {
  auto [c, s] = tcp_pair();
  // The init-capture gives the thread its own copy of the descriptor; a structured binding cannot
  // be captured by name before C++20.
  std::thread sink([s = s] {
    Bytes buf(CHUNK);
    while (recv(s, buf.data(), buf.size(), 0) > 0) {}
  });
  Bytes data(CHUNK, 'x');
  for (auto _ : state) {
    // send may accept only part of the data: if it takes 400000 bytes, the next call starts there
    // with 648576 left.
    size_t off = 0;
    while (off < data.size()) off += static_cast<size_t>(send(c, data.data() + off, data.size() - off, 0));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CHUNK));
  // Ending the stream makes the sink's recv return 0. Without it the join would wait forever.
  shutdown(c, SHUT_WR);
  sink.join();
  close(c);
  close(s);
}
// Wall time is used because the timed thread's CPU time would leave out its blocked waits and the
// sink's work.
BENCHMARK(BM_PlainTcpLoopback)->UseRealTime();

void BM_EngineBulkTransfer(benchmark::State& state) {
  const uint16_t suite = static_cast<uint16_t>(state.range(0));
  ContextPtr cctx = make(Role::client, suite), sctx = make(Role::server, suite);
  auto [c, s] = tcp_pair();
  SessionPtr cs = session_new(*cctx), ss = session_new(*sctx);
  session_set_fd(*cs, c);
  session_set_fd(*ss, s);
  session_set_peer_name(*cs, "127.0.0.1");
  std::atomic<bool> accepted{false};
  // The thread takes a raw pointer while ss keeps ownership, so each way out of this function has
  // to join first.
  std::thread sink([&, ss = ss.get()] {
    accepted = session_accept(*ss);
    Bytes buf(CHUNK);
    while (accepted && session_read(*ss, buf.data(), buf.size()) > 0) {}
  });
  if (!session_connect(*cs)) {
    state.SkipWithError(session_error_text(*cs).c_str());
    // Shutting down both directions releases a sink still blocked in its handshake. The join must
    // follow, since destroying a joinable thread ends the process.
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
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CHUNK));
  state.SetLabel(suite_name(suite));
  // Closing comes before the join because the sink keeps reading until session_read returns no
  // more data.
  session_close(*cs);
  sink.join();
  close(c);
  close(s);
}
BENCHMARK(BM_EngineBulkTransfer)->Arg(ECC_SM4_CBC_SM3)->Arg(ECC_SM4_GCM_SM3)->UseRealTime();

void BM_Handshake(benchmark::State& state) {
  const uint16_t suite = static_cast<uint16_t>(state.range(0));
  ContextPtr cctx = make(Role::client, suite), sctx = make(Role::server, suite);
  // Makes the server check the client's certificate too, so the time covers verification on both
  // sides.
  context_set_verify_peer(*sctx, true);
  for (auto _ : state) {
    // The timing includes making the socket pair, starting the thread and joining it, while the
    // two contexts are reused.
    auto [c, s] = tcp_pair();
    SessionPtr cs = session_new(*cctx), ss = session_new(*sctx);
    session_set_fd(*cs, c);
    session_set_fd(*ss, s);
    session_set_peer_name(*cs, "127.0.0.1");
    std::thread t([&, ss = ss.get()] { session_accept(*ss); });
    // The result is kept and tested only after the join and the closes, so a failed handshake
    // cleans up like a good one. The server's own result is not looked at.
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
BENCHMARK(BM_Handshake)
    ->Arg(ECC_SM4_CBC_SM3)
    ->Arg(ECDHE_SM4_CBC_SM3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
