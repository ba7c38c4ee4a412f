// Throughput of the own channel: enciphering and deciphering large buffers through the
// keystream hooks, in place and into a private copy (the send side's large-item path), and the
// generator alone. Bytes per second are reported per direction.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "crypto/channel.h"
#include "crypto/handshake.h"

namespace {

using namespace vorn::crypto;

// Channel and generator benchmarks key their states from this one constant and fill their buffers
// before the timed loop, so that only the cipher work is counted; the setup benchmark moves the
// keying into the loop to time just that. No state is rekeyed between passes, so each pass carries
// on from where the last one left it. The login benchmark stands apart and works with a generated
// RSA key.
const uint8_t KEY[32] = {0x3a, 0x11, 0x90, 0x07, 0xee, 0x42, 0x5c, 0x01, 0x99, 0x18, 0x27,
                         0x36, 0x45, 0x54, 0x63, 0x72, 0x81, 0x90, 0xa0, 0xb0, 0xc0, 0xd0,
                         0xe0, 0xf0, 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78};

// One body serves both directions: channel_init keys both handles, and send_side picks the one to
// time. The buffer is transformed in place, so from the second pass on the input is the previous
// pass's output.
void channel_in_place(benchmark::State& state, bool send_side) {
  TuringHandle recv, send;
  channel_init(recv, send, KEY, 32);
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)), 0x5a);
  TuringState& st = send_side ? *send : *recv;
  for (auto _ : state) {
    channel_apply(st, buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
    // DoNotOptimize lets the buffer's address escape and ClobberMemory makes its stores count as
    // observed; without the pair the compiler could drop the work.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ChannelEncrypt(benchmark::State& state) { channel_in_place(state, true); }
void BM_ChannelDecrypt(benchmark::State& state) { channel_in_place(state, false); }

void BM_ChannelEncryptCopy(benchmark::State& state) {
  TuringHandle recv, send;
  channel_init(recv, send, KEY, 32);
  // Declarators are initialised left to right, so in.size() is already valid when it sizes out.
  std::vector<uint8_t> in(static_cast<size_t>(state.range(0)), 0x5a), out(in.size());
  for (auto _ : state) {
    channel_apply_copy(*send, out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Small pieces as the wire layer hands them over (tags, integers, short values).
void BM_ChannelSmallPieces(benchmark::State& state) {
  TuringHandle recv, send;
  channel_init(recv, send, KEY, 32);
  std::vector<uint8_t> buf(1 << 20, 0x5a);
  const size_t piece = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    // Only whole pieces are processed. The piece size must be at least 1, since a zero would never
    // advance the offset.
    for (size_t at = 0; at + piece <= buf.size(); at += piece) channel_decrypt(*recv, &buf[at], piece);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  // Counts just the bytes the loop touched: pieces of 3 would give 1048576 / 3 * 3 = 1048575,
  // while 1, 4 and 64 leave no remainder.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(buf.size() / piece * piece));
}

void BM_TuringGen(benchmark::State& state) {
  TuringHandle s = turing_new();
  turing_key(*s, KEY, 32);
  turing_iv(*s, nullptr, 0);
  uint8_t out[TURING_BLOCK];
  for (auto _ : state) {
    turing_gen(*s, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * TURING_BLOCK);
}

void BM_ChannelSetup(benchmark::State& state) {
  for (auto _ : state) {
    TuringHandle recv, send;
    channel_init(recv, send, KEY, 32);
    benchmark::DoNotOptimize(recv.get());
  }
}

// The client's RSA work for one login (a 209-character login text: 8 blocks).
void BM_LoginMessage(benchmark::State& state) {
  static ServerRsaKey key;
  // The library may call this function several times to settle the pass count; the statics keep
  // key generation to one run, outside the timing.
  static const bool made = server_key_generate(key);
  if (!made) {
    state.SkipWithError("no server key");
    return;
  }
  const std::string text(LOGIN_TEXT_MAX_SSL, 'x');
  for (auto _ : state) {
    LoginMessage msg;
    benchmark::DoNotOptimize(build_login_message(msg, key.public_key, text, "password"));
  }
}

}  // namespace

BENCHMARK(BM_ChannelEncrypt)->Arg(1 << 16)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(BM_ChannelDecrypt)->Arg(1 << 16)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(BM_ChannelEncryptCopy)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(BM_ChannelSmallPieces)->Arg(1)->Arg(4)->Arg(64);
BENCHMARK(BM_TuringGen);
BENCHMARK(BM_ChannelSetup);
BENCHMARK(BM_LoginMessage);

BENCHMARK_MAIN();
