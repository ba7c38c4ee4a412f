// The wire primitives on a real socket pair, byte for byte: the send buffer's three rules, the
// reads, the receive buffer, the cipher hooks' order, and what a broken transport does.
#include "client/wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "client/internal.h"  // the send and receive buffers, the cipher hooks
#include "result/result.h"
#include "scripted_peer.h"

using namespace vorn;
using namespace vorn::client;
using testpeer::PairedConnection;

namespace {

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : s) {
    out += d[ch >> 4];
    out += d[ch & 15];
  }
  return out;
}

// Counts the system sends and receives made while alive (through the platform's fault seam).
std::atomic<int> g_sends{0}, g_recvs{0};
long counting_send(platform::Socket s, const void* b, size_t n) {
  g_sends++;
  return platform::system_net_calls().send(s, b, n);
}
long counting_recv(platform::Socket s, void* b, size_t n) {
  g_recvs++;
  return platform::system_net_calls().recv(s, b, n);
}
struct CountCalls {
  platform::NetCallsOverride o{[] {
    platform::NetCalls calls = platform::system_net_calls();
    calls.send = counting_send;
    calls.recv = counting_recv;
    return calls;
  }()};
  CountCalls() { g_sends = g_recvs = 0; }
};

// Queues n bytes of 'a' without any send: in pieces small enough to be buffered. Returns them.
std::string fill_send_buffer(Connection* c, size_t n) {
  std::string bytes(n, 'a');
  for (size_t off = 0; off < n; off += DIRECT_SEND_OVER)
    put_bytes(c, bytes.data() + off, std::min(DIRECT_SEND_OVER, n - off));
  return bytes;
}

}  // namespace

TEST(WireSend, TwoInt32ThenFlushAreEightBigEndianBytes) {
  PairedConnection p;
  ASSERT_NE(p.c, nullptr);
  put_int32(p.c, 1);
  put_int32(p.c, 256);
  EXPECT_EQ(p.c->send_fill, 8);
  flush_send(p.c);
  EXPECT_EQ(p.c->send_fill, 0);
  EXPECT_EQ(hex(p.peer.read_exact(8)), "0000000100000100");
}

TEST(WireSend, Int16IsTwoBigEndianBytes) {
  PairedConnection p;
  put_int16(p.c, 34);
  put_int16(p.c, -2);
  flush_send(p.c);
  EXPECT_EQ(hex(p.peer.read_exact(4)), "0022fffe");
}

// The three rules of put_bytes, observed as send calls and buffer fill.
TEST(WireSend, BufferingRules) {
  struct Case {
    const char* name;
    size_t before;  // bytes already buffered
    size_t n;       // bytes put
    int sends;      // system sends made by put_bytes
    int fill_after;
  };
  const Case cases[] = {
      {"2048 bytes are buffered", 0, 2048, 0, 2048},
      {"2049 bytes go out directly", 0, 2049, 1, 0},
      {"2049 bytes after a filled buffer: buffer first, then the bytes", 10, 2049, 2, 0},
      {"8100 + 100: the 8100 go out, the 100 stay alone", 8100, 100, 1, 100},
      {"8000 + 191 still fits below 8192", 8000, 191, 0, 8191},
      {"8000 + 192 reaches 8192 and writes the buffer", 8000, 192, 1, 192},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PairedConnection p;
    std::string first = fill_send_buffer(p.c, k.before), second(k.n, 'b');
    ASSERT_EQ(p.c->send_fill, static_cast<int32_t>(k.before));
    std::thread reader([&] { p.peer.read_exact(k.before + k.n - static_cast<size_t>(k.fill_after)); });
    {
      CountCalls count;
      put_bytes(p.c, second.data(), second.size());
      EXPECT_EQ(g_sends.load(), k.sends);
    }
    EXPECT_EQ(p.c->send_fill, k.fill_after);
    flush_send(p.c);
    reader.join();
    EXPECT_EQ(p.peer.read_exact(k.before + k.n), first + second) << "bytes keep the order of the calls";
  }
}

TEST(WireSend, PartialWritesStillDeliverEveryByteInOrder) {
  PairedConnection p;
  platform::NetCalls calls = platform::system_net_calls();
  calls.send = [](platform::Socket s, const void* b, size_t n) {
    return platform::system_net_calls().send(s, b, n < 3 ? n : 3);  // at most 3 bytes per call
  };
  platform::NetCallsOverride o(calls);
  std::string big(5000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::thread reader([&] { p.peer.read_exact(4 + 5000 + 4); });  // tiny sends fill a socket buffer fast
  put_int32(p.c, 7);
  put_bytes(p.c, big.data(), big.size());
  put_bytes(p.c, "tail", 4);
  flush_send(p.c);
  reader.join();
  EXPECT_EQ(p.peer.got, std::string("\0\0\0\7", 4) + big + "tail");
}

TEST(WireSend, FailedDirectSendIsTransportFailureAndClosesTheSocket) {
  PairedConnection p;
  p.peer.close();
  std::string big(4096, 'x');
  EXPECT_THROW(put_bytes(p.c, big.data(), big.size()), TransportFailure);
  EXPECT_FALSE(connection_open(p.c));
}

// Once a write failed, nothing more may go out: the bytes after it would reach the server without
// the bytes before them.
TEST(WireSend, NothingIsWrittenAfterAFailedWrite) {
  struct Case {
    const char* name;
    size_t before;  // bytes buffered before the put
    size_t n;       // the put whose first write fails
  };
  const Case cases[] = {
      {"the buffer ahead of a large item", 10, 4096},
      {"a large item alone", 0, 4096},
      {"the buffer a small item does not fit", 8100, 100},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PairedConnection p;
    fill_send_buffer(p.c, k.before);
    std::string second(k.n, 'b');
    ASSERT_EQ(p.c->send_fill, static_cast<int32_t>(k.before));
    static std::atomic<int> failures_left;
    failures_left = 1;
    platform::NetCalls calls = platform::system_net_calls();
    calls.send = [](platform::Socket s, const void* b, size_t n) -> long {
      if (failures_left-- > 0) {
        errno = EIO;
        return -1;
      }
      return platform::system_net_calls().send(s, b, n);
    };
    platform::NetCallsOverride o(calls);
    EXPECT_THROW(put_bytes(p.c, second.data(), second.size()), TransportFailure);
    EXPECT_FALSE(connection_open(p.c));
    p.peer.drain(30);
    EXPECT_TRUE(p.peer.got.empty()) << p.peer.got.size() << " bytes went out after the failed write";
  }
}

TEST(WireSend, FailedFlushDoesNotThrowButTheNextReadFails) {
  PairedConnection p;
  p.peer.close();
  put_int32(p.c, 1);  // buffered: counts as success
  EXPECT_NO_THROW(flush_send(p.c));
  EXPECT_FALSE(connection_open(p.c)) << "a half-sent request must not leave us waiting for an answer";
  EXPECT_THROW(read_byte(p.c), TransportFailure);
}

TEST(WireSend, SendStatementLayout) {
  PairedConnection p;
  send_statement(p.c, "select 1;");
  std::string expected =
      "?" + testpeer::be<int32_t>(9) + std::string("select 1;\0", 10) + testpeer::be<int32_t>(0);
  EXPECT_EQ(p.peer.read_exact(expected.size()), expected);
}

TEST(WireRead, Int32AndStrings) {
  PairedConnection p;
  p.peer.send(testpeer::Response().i32(-2).i32(0x01020304).text("").text("hello").bytes());
  EXPECT_EQ(read_int32(p.c), -2);
  EXPECT_EQ(read_int32(p.c), 0x01020304);
  result::ResultSet* r = result::result_new();
  int32_t n = -1;
  char* empty = read_string(p.c, r, &n);
  EXPECT_EQ(n, 0);
  EXPECT_STREQ(empty, "");
  char* five = read_string(p.c, r, &n);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(std::string(five, 6), std::string("hello\0", 6));
  result::result_free(r);
}

TEST(WireRead, PeerClosingInTheMiddleOfATextIsATransportFailure) {
  PairedConnection p;
  p.peer.send(testpeer::be<int32_t>(10) + "abc");
  p.peer.close();
  result::ResultSet* r = result::result_new();
  EXPECT_THROW(read_string(p.c, r), TransportFailure);
  EXPECT_FALSE(connection_open(p.c));
  result::result_free(r);
}

// Lengths the client will not hold are failures before any allocation.
TEST(WireRead, ImpossibleLengthsAreTransportFailures) {
  const int32_t lengths[] = {-1, INT32_MIN, result::MAX_WIRE_LENGTH_DEFAULT + 1, INT32_MAX};
  for (int32_t len : lengths) {
    SCOPED_TRACE(len);
    PairedConnection p;
    p.peer.send(testpeer::be<int32_t>(len) + "abc");
    result::ResultSet* r = result::result_new();
    EXPECT_THROW(read_string(p.c, r), TransportFailure);
    EXPECT_EQ(result::result_footprint(r).bytes, 0u) << "nothing may be allocated for a rejected length";
    result::result_free(r);
  }
}

TEST(WireRead, ReadSomeReturnsBufferedBytesFirstAndNeverThrows) {
  PairedConnection p;
  p.peer.send("T" + std::string("0123456789"));
  EXPECT_EQ(read_byte(p.c), 'T');  // the buffered read took everything that had arrived
  char buf[64];
  long n = read_some(p.c, buf, 4);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  n = read_some(p.c, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "456789");
  p.peer.close();
  EXPECT_LE(read_some(p.c, buf, sizeof buf), 0);
}

// A large response costs a few receives, not one per item.
TEST(WireRead, ReceiveBufferServesSmallReads) {
  PairedConnection p;
  testpeer::Response resp;
  for (int i = 0; i < 20000; ++i) resp.i32(i);  // 80,000 bytes
  std::thread writer([&] { p.peer.send(resp.bytes()); });
  CountCalls count;
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(read_int32(p.c), i);
  writer.join();
  EXPECT_LT(g_recvs.load(), 100);
}

TEST(WireRead, OneByteReceivesAreReassembled) {
  PairedConnection p;
  platform::NetCalls calls = platform::system_net_calls();
  calls.recv = [](platform::Socket s, void* b, size_t) { return platform::system_net_calls().recv(s, b, 1); };
  platform::NetCallsOverride o(calls);
  std::string big(40000, 'q');
  p.peer.send(testpeer::Response().i32(77).text("abcdef").bytes());
  std::thread writer([&] { p.peer.send(big); });
  EXPECT_EQ(read_int32(p.c), 77);
  result::ResultSet* r = result::result_new();
  EXPECT_STREQ(read_string(p.c, r), "abcdef");
  std::string got(big.size(), '\0');
  read_exact(p.c, got.data(), got.size());  // large enough to bypass the buffer
  writer.join();
  EXPECT_EQ(got, big);
  result::result_free(r);
}

// The own channel's hooks see every byte exactly once, in stream order, whatever the buffering.
namespace {
// A keystream stand-in: byte i of a direction is XORed with (i * 7 + 1) mod 256.
struct Stream {
  size_t pos = 0;
};
Stream g_send_stream, g_recv_stream;
void xor_stream(Stream& s, unsigned char* b, size_t n) {
  for (size_t i = 0; i < n; ++i, ++s.pos) b[i] ^= static_cast<unsigned char>(s.pos * 7 + 1);
}
void test_encipher(Connection*, unsigned char* b, size_t n) { xor_stream(g_send_stream, b, n); }
void test_decipher(Connection*, unsigned char* b, size_t n) { xor_stream(g_recv_stream, b, n); }
std::string apply_stream(std::string s, size_t from) {
  Stream st{from};
  xor_stream(st, reinterpret_cast<unsigned char*>(s.data()), s.size());
  return s;
}
}  // namespace

TEST(WireCipher, SendSideEnciphersInCallOrderAndLeavesCallerBytesAlone) {
  PairedConnection p;
  g_send_stream = {};
  p.c->channel_encrypted = 1;
  p.c->encipher = test_encipher;
  std::string small = "small", big(3000, 'B'), big_copy = big;
  put_bytes(p.c, small.data(), small.size());
  put_bytes(p.c, big.data(), big.size());
  put_int32(p.c, 5);
  flush_send(p.c);
  EXPECT_EQ(big, big_copy) << "a large item is enciphered in a private copy";
  std::string plain = small + big + testpeer::be<int32_t>(5);
  EXPECT_EQ(p.peer.read_exact(plain.size()), apply_stream(plain, 0));
}

TEST(WireCipher, ReceiveSideDeciphersInArrivalOrder) {
  PairedConnection p;
  g_recv_stream = {};
  p.c->channel_encrypted = 1;
  p.c->decipher = test_decipher;
  std::string plain = testpeer::Response()
                          .tag('X')
                          .i32(12345)
                          .text("deciphered")
                          .raw(std::string(40000, 'z'))
                          .raw("end")
                          .bytes();
  std::thread writer([&] { p.peer.send(apply_stream(plain, 0)); });
  EXPECT_EQ(read_byte(p.c), 'X');
  EXPECT_EQ(read_int32(p.c), 12345);
  result::ResultSet* r = result::result_new();
  EXPECT_STREQ(read_string(p.c, r), "deciphered");
  std::string big(40000, '\0');
  read_exact(p.c, big.data(), big.size());
  EXPECT_EQ(big, std::string(40000, 'z'));
  char tail[3];
  long got = 0;
  while (got < 3) {
    long k = read_some(p.c, tail + got, 3 - static_cast<size_t>(got));
    ASSERT_GT(k, 0);
    got += k;
  }
  writer.join();
  EXPECT_EQ(std::string(tail, 3), "end");
  EXPECT_EQ(g_recv_stream.pos, plain.size()) << "every received byte deciphered exactly once";
  result::result_free(r);
}

TEST(WireCipher, TlsModeNeverAppliesTheOwnChannelHooks) {
  PairedConnection p;
  g_send_stream = {};
  p.c->channel_encrypted = 1;
  p.c->use_tls = 1;
  p.c->encipher = test_encipher;
  put_bytes(p.c, "abc", 3);
  flush_send(p.c);
  EXPECT_EQ(p.peer.read_exact(3), "abc");
  EXPECT_EQ(g_send_stream.pos, 0u);
}

// Before the login succeeded (the LOGIN phase) there is no receive buffer: a read takes exactly
// its own bytes, so a handshake never swallows bytes that belong to what comes after it.
TEST(WireLogin, UnbufferedReadsTakeOnlyTheirOwnBytes) {
  PairedConnection p;
  delete[] p.c->recv_buffer;
  p.c->recv_buffer = nullptr;
  p.c->phase = WirePhase::LOGIN;
  p.peer.send("0123456789");
  char first[4];
  read_exact_raw(p.c, first, 4);
  EXPECT_EQ(std::string(first, 4), "0123");
  enable_receive_buffer(p.c);
  char rest[6];
  EXPECT_EQ(read_exact(p.c, rest, 6), 6u);
  EXPECT_EQ(std::string(rest, 6), "456789");
}

TEST(WireLogin, WriteRawFailureThrows) {
  PairedConnection p;
  p.peer.close();
  // The first send may still succeed into the socket buffer; a closed peer makes a later one fail.
  EXPECT_THROW(
      {
        for (int i = 0; i < 100; ++i) write_raw(p.c, "0123456789", 10);
      },
      TransportFailure);
}
