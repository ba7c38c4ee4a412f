// The "~ssl~" handshake: message 4 byte for byte, the session key, the server's parsing, and
// both drivers against each other over a real loopback TCP connection.
#include "crypto/handshake.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "crypto/channel.h"
#include "../support/tcp_pair.h"

namespace vorn::crypto {
namespace {

// ---- Message 4 ----

// One server key for the whole file: the prime search is the slow part.
const ServerRsaKey& test_key() {
  static ServerRsaKey* key = [] {
    auto* k = new ServerRsaKey;
    EXPECT_TRUE(server_key_generate(*k));
    return k;
  }();
  return *key;
}

const uint32_t WORDS[8] = {0x03020100, 0x07060504, 0x0B0A0908, 0x0F0E0D0C,
                           0x13121110, 0x17161514, 0x1B1A1918, 0xFF1E1D1C};

std::string text_of(size_t len) {
  std::string s;
  for (size_t i = 0; i < len; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// Decrypts every block of a message 4 with the private key.
std::vector<uint8_t> decrypt_all(const LoginMessage& msg) {
  std::vector<uint8_t> out(msg.size);
  for (size_t at = 0; at < msg.size; at += 32)
    server_decrypt_block(test_key(), msg.bytes + at, out.data() + at);
  return out;
}

TEST(LoginMessage, SizesAndLayoutByTextLength) {
  struct Case {
    size_t len, n, sent;
  };
  for (Case c : {Case{29, 30, 64}, Case{30, 33, 96}, Case{60, 65, 128}, Case{209, 222, 256}, Case{0, 1, 64},
                 Case{59, 62, 96}, Case{89, 94, 128}, Case{90, 97, 160}}) {
    SCOPED_TRACE(c.len);
    EXPECT_EQ(login_message_size(c.len), c.sent);
    LoginMessage msg;
    const std::string text = text_of(c.len);
    ASSERT_EQ(build_login_message_from(msg, test_key().public_key, text, "pw", WORDS),
              HandshakeStatus::accepted);
    ASSERT_EQ(msg.size, c.sent);
    const std::vector<uint8_t> plain = decrypt_all(msg);
    EXPECT_EQ(0, std::memcmp(plain.data(), msg.key, 32));  // the key block comes first
    // Every block: 30 text bytes and 07 07, the last the rest, the terminator and zeros.
    size_t t = 0;
    for (size_t at = 32; at < plain.size(); at += 32) {
      const bool last = at + 32 == plain.size();
      for (size_t i = 0; i < 30; ++i, ++t) {
        if (t < c.len) {
          ASSERT_EQ(plain[at + i], static_cast<uint8_t>(text[t])) << "text byte " << t;
        } else {
          ASSERT_TRUE(last) << "text ended before the last block";
          ASSERT_EQ(plain[at + i], 0) << "block at " << at << " byte " << i;
        }
      }
      if (last) {
        EXPECT_EQ(plain[at + 30], 0);
        EXPECT_EQ(plain[at + 31], 0);
      } else {
        EXPECT_EQ(plain[at + 30], SPREAD_FILL);
        EXPECT_EQ(plain[at + 31], SPREAD_FILL);
      }
    }
    EXPECT_GE(t, c.len + 1);  // room for the terminator
  }
}

TEST(LoginMessage, SpreadInPlace) {
  // 30 characters: a full block then a block holding only the terminator.
  uint8_t buf[96] = {};
  std::memcpy(buf, text_of(30).data(), 30);
  EXPECT_EQ(spread_login_text(buf, 30), 33u);
  EXPECT_EQ(0, std::memcmp(buf, text_of(30).data(), 30));
  EXPECT_EQ(buf[30], 0x07);
  EXPECT_EQ(buf[31], 0x07);
  for (int i = 32; i < 96; ++i) EXPECT_EQ(buf[i], 0) << i;
}

// Every length the channel can carry goes through the server's decryption and de-spreading
// back to the same text.
TEST(LoginMessage, EveryLengthRoundTripsThroughTheServer) {
  for (size_t len = 0; len <= LOGIN_TEXT_MAX_SSL; ++len) {
    LoginMessage msg;
    std::string text = text_of(len);
    if (len > 3) text[len / 2] = 0x07;  // the fill byte inside the text is just text
    ASSERT_EQ(build_login_message(msg, test_key().public_key, text, "secret"), HandshakeStatus::accepted);
    const std::vector<uint8_t> plain = decrypt_all(msg);
    std::string back;
    int r = 1;
    size_t at = 32;
    for (; r == 1 && at < plain.size(); at += 32) r = take_text_block(&plain[at], back);
    ASSERT_EQ(r, 0) << len;
    EXPECT_EQ(at, plain.size()) << len;
    EXPECT_EQ(back, text);
  }
}

TEST(LoginMessage, RefusedBeforeBuilding) {
  LoginMessage msg;
  EXPECT_EQ(build_login_message_from(msg, test_key().public_key, text_of(210), "p", WORDS),
            HandshakeStatus::login_too_long);
  EXPECT_EQ(build_login_message_from(msg, test_key().public_key, std::string("ab\0cd", 5), "p", WORDS),
            HandshakeStatus::bad_login_text);
  uint8_t bad[64];
  std::memcpy(bad, test_key().public_key, 64);
  bad[0] = 1, std::memset(bad + 1, 0, 31);  // exponent 1
  EXPECT_EQ(build_login_message_from(msg, bad, "x", "p", WORDS), HandshakeStatus::bad_server_key);
}

// ---- The session key and the server key check ----

TEST(SessionKey, PasswordMixing) {
  auto word_byte = [](size_t i) { return static_cast<uint8_t>(WORDS[i / 4] >> (8 * (i % 4))); };
  struct Case {
    std::string password;
    size_t used;
  };
  for (const Case& c : {Case{"abc", 3}, Case{std::string(40, 'x') + "yz", 32}, Case{"", 0},
                        Case{std::string("ab\0cd", 5), 2}, Case{std::string(32, 'q'), 32}}) {
    uint8_t key[32];
    make_session_key(key, WORDS, c.password);
    for (size_t i = 0; i < 32; ++i) {
      uint8_t want = word_byte(i);
      if (c.used) want ^= static_cast<uint8_t>(c.password[i % c.used]);
      if (i == 31) want &= 0x7F;
      ASSERT_EQ(key[i], want) << "password '" << c.password << "' byte " << i;
    }
  }
  // The empty password leaves the random bytes as they are, but for the cleared top bit.
  uint8_t key[32];
  make_session_key(key, WORDS, "");
  EXPECT_EQ(key[31], 0x7F);
  EXPECT_EQ(key[0], 0x00);
}

TEST(ServerKey, UsableKeys) {
  auto key = [](uint32_t e_low, uint32_t e_high, uint8_t m_top) {
    std::vector<uint8_t> k(64, 0);
    std::memcpy(k.data(), &e_low, 4);
    std::memcpy(k.data() + 28, &e_high, 4);
    k[32] = 0x01;
    k[63] = m_top;
    return k;
  };
  struct Case {
    uint32_t e_low, e_high;
    uint8_t m_top;
    bool usable;
  };
  for (Case c : {Case{0, 0, 0x80, false}, Case{1, 0, 0xC0, false}, Case{2, 0, 0x80, true},
                 Case{65537, 0, 0xFF, true}, Case{65537, 0, 0x7F, false}, Case{0, 1, 0x80, true},
                 Case{1, 1, 0x80, true}, Case{3, 0, 0x00, false}}) {
    EXPECT_EQ(server_key_usable(key(c.e_low, c.e_high, c.m_top).data()), c.usable)
        << c.e_low << " " << c.e_high << " " << int(c.m_top);
  }
}

TEST(ServerKey, FreshKeysAboveTwoToThe255) {
  ServerRsaKey a, b;
  ASSERT_TRUE(server_key_generate(a));
  ASSERT_TRUE(server_key_generate(b));
  EXPECT_NE(0, std::memcmp(a.public_key + 32, b.public_key + 32, 32));
  for (const ServerRsaKey* k : {&a, &b}) {
    EXPECT_TRUE(server_key_usable(k->public_key));
    EXPECT_EQ(k->public_key[0], 0x01);  // 65537
    EXPECT_EQ(k->public_key[1], 0x00);
    EXPECT_EQ(k->public_key[2], 0x01);
    EXPECT_GE(k->public_key[63], 0x80);
    EXPECT_EQ(k->public_key[32] & 1, 1);  // odd, so above 2^255 rather than equal to it
  }
}

TEST(ServerParse, TextBlocks) {
  auto block = [](std::string body) {
    std::vector<uint8_t> b(32, 0);
    std::memcpy(b.data(), body.data(), std::min<size_t>(32, body.size()));
    return b;
  };
  const std::string full = text_of(30) + "\x07\x07";
  struct Case {
    std::vector<uint8_t> b;
    int result;
    std::string text;
  };
  std::vector<Case> cases = {
      {block(full), 1, text_of(30)},
      {block(text_of(29)), 0, text_of(29)},
      {block(""), 0, ""},
      {block(text_of(30) + std::string("\x07\x08", 2)), -1, ""},  // not the fill
      {block(text_of(30) + std::string("\x00\x07", 2)), -1, ""},  // no terminator in the text part
      {block(text_of(5) + std::string("\0x", 2)), -1, ""},        // a byte after the terminator
      {block(text_of(29) + std::string("\0\0\x07", 3)), -1, ""},  // a fill byte after it
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string text;
    EXPECT_EQ(take_text_block(cases[i].b.data(), text), cases[i].result) << "case " << i;
    if (cases[i].result >= 0) { EXPECT_EQ(text, cases[i].text) << "case " << i; }
  }
}

// ---- The drivers over loopback TCP ----

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// A connected pair of loopback TCP sockets, receives bounded by 10 s.
void tcp_pair(Fd& a, Fd& b) {
  std::tie(a.fd, b.fd) = testsupport::tcp_pair();
  timeval tv{10, 0};
  for (int fd : {a.fd, b.fd}) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

HandshakeIo io_on(int fd, size_t* sent = nullptr) {
  HandshakeIo io;
  io.send_all = [fd, sent](const uint8_t* p, size_t n) {
    if (sent) *sent += n;
    while (n > 0) {
      ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
      if (w < 1) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  io.recv_exact = [fd](uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = recv(fd, p, n, 0);
      if (r < 1) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  };
  return io;
}

std::string recv_n(int fd, size_t n) {
  std::string s(n, '\0');
  EXPECT_TRUE(io_on(fd).recv_exact(reinterpret_cast<uint8_t*>(s.data()), n));
  return s;
}

// A server written from the message table with the lower-level calls, so that the test knows
// the session key and can check which keystream byte each byte of the stream used.
TEST(HandshakeDrivers, FirstBytesUseTheRightKeystreamPositions) {
  Fd cl, sv;
  tcp_pair(cl, sv);
  const std::string login = "login database = d user='u' password='p' auto_commit = 'on' version = '202'";
  uint8_t session_key[32];
  std::string got_text;
  // Sixteen bytes each way, so that a keystream one position off cannot pass by chance.
  const std::string reply = "Zsecond and on..", request = "?first and on...";
  std::string client_first;
  std::thread server([&] {
    EXPECT_EQ(recv_n(sv.fd, 5), "~ssl~");
    HandshakeIo io = io_on(sv.fd);
    io.send_all(test_key().public_key, 64);
    uint8_t in[32], block[32];
    ASSERT_TRUE(io.recv_exact(in, 32));
    server_decrypt_block(test_key(), in, session_key);
    for (int r = 1; r == 1;) {
      ASSERT_TRUE(io.recv_exact(in, 32));
      server_decrypt_block(test_key(), in, block);
      r = take_text_block(block, got_text);
      ASSERT_GE(r, 0);
    }
    // An independent cipher from the session key: its first block is keystream block 0.
    TuringHandle t = turing_new();
    turing_key(*t, session_key, 32);
    turing_iv(*t, nullptr, 0);
    uint8_t ks[TURING_BLOCK];
    turing_gen(*t, ks);
    std::string out = "K" + reply;
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ ks[i]);
    io.send_all(reinterpret_cast<const uint8_t*>(out.data()), out.size());
    client_first = recv_n(sv.fd, request.size());
    for (size_t i = 0; i < client_first.size(); ++i)
      client_first[i] = static_cast<char>(client_first[i] ^ ks[i]);
  });
  uint8_t server_key[64];
  TuringHandle recv, send;
  EXPECT_EQ(client_handshake(io_on(cl.fd), login, "p", server_key, recv, send), HandshakeStatus::accepted);
  ASSERT_TRUE(recv && send);
  EXPECT_EQ(0, std::memcmp(server_key, test_key().public_key, 64));
  EXPECT_EQ(recv->pos, 1);  // the verdict used receive position 0
  EXPECT_EQ(send->pos, 0);
  // The second byte received (the first after the verdict) uses receive position 1.
  std::string got = recv_n(cl.fd, reply.size());
  channel_decrypt(*recv, reinterpret_cast<uint8_t*>(got.data()), got.size());
  EXPECT_EQ(got, reply);
  // The first byte sent uses send position 0.
  std::string req = request;
  channel_encrypt(*send, reinterpret_cast<uint8_t*>(req.data()), req.size());
  io_on(cl.fd).send_all(reinterpret_cast<const uint8_t*>(req.data()), req.size());
  server.join();
  EXPECT_EQ(got_text, login);
  EXPECT_EQ(client_first, request);
}

// Both drivers against each other: an accepted login carries a long stream both ways, a refused
// one leaves the client with no states.
TEST(HandshakeDrivers, AcceptedAndRefused) {
  for (char verdict : {'K', 'E'}) {
    SCOPED_TRACE(verdict);
    Fd cl, sv;
    tcp_pair(cl, sv);
    const std::string login = text_of(209);
    std::string seen;
    std::vector<uint8_t> payload(3 * CHANNEL_REUSE + 11);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31);
    std::thread server([&] {
      EXPECT_EQ(recv_n(sv.fd, 5), "~ssl~");
      HandshakeIo io = io_on(sv.fd);
      TuringHandle r, s;
      ASSERT_EQ(server_handshake(io, test_key(), seen, r, s), ServerHandshakeStatus::ok);
      ASSERT_TRUE(server_send_verdict(io, *s, verdict));
      if (verdict != 'K') return;
      std::vector<uint8_t> in(payload.size());
      ASSERT_TRUE(io.recv_exact(in.data(), in.size()));
      channel_decrypt(*r, in.data(), in.size());
      EXPECT_EQ(in, payload);
      channel_encrypt(*s, in.data(), in.size());  // echo it back
      io.send_all(in.data(), in.size());
    });
    uint8_t server_key[64];
    TuringHandle recv, send;
    HandshakeStatus st = client_handshake(io_on(cl.fd), login, "pw", server_key, recv, send);
    if (verdict == 'K') {
      ASSERT_EQ(st, HandshakeStatus::accepted);
      std::vector<uint8_t> out(payload.size());
      channel_apply_copy(*send, out.data(), payload.data(), out.size());
      ASSERT_NE(out, payload);
      io_on(cl.fd).send_all(out.data(), out.size());
      ASSERT_TRUE(io_on(cl.fd).recv_exact(out.data(), out.size()));
      channel_decrypt(*recv, out.data(), out.size());
      EXPECT_EQ(out, payload);
    } else {
      EXPECT_EQ(st, HandshakeStatus::refused);
      EXPECT_FALSE(recv);
      EXPECT_FALSE(send);
    }
    server.join();
    EXPECT_EQ(seen, login);
  }
}

TEST(HandshakeDrivers, ClientRefusesBeforeSendingOrAfterABadKey) {
  // Too long: nothing at all reaches the transport.
  {
    size_t sent = 0;
    HandshakeIo io = io_on(-1, &sent);
    uint8_t key[64];
    TuringHandle r, s;
    EXPECT_EQ(client_handshake(io, text_of(210), "p", key, r, s), HandshakeStatus::login_too_long);
    EXPECT_EQ(sent, 0u);
  }
  // A server key with exponent 1: only the preamble went out.
  Fd cl, sv;
  tcp_pair(cl, sv);
  std::thread server([&] {
    EXPECT_EQ(recv_n(sv.fd, 5), "~ssl~");
    uint8_t key[64] = {1};
    key[63] = 0xC0;
    io_on(sv.fd).send_all(key, 64);
    uint8_t extra;
    EXPECT_LE(recv(sv.fd, &extra, 1, 0), 0);  // the client closes without sending more
  });
  size_t sent = 0;
  uint8_t key[64];
  TuringHandle r, s;
  EXPECT_EQ(client_handshake(io_on(cl.fd, &sent), "login", "p", key, r, s), HandshakeStatus::bad_server_key);
  EXPECT_EQ(sent, 5u);
  shutdown(cl.fd, SHUT_WR);
  server.join();
}

TEST(HandshakeDrivers, ServerRejectsMalformedAndTruncatedLogins) {
  struct Case {
    const char* why;
    int blocks;
    bool close_early;
    ServerHandshakeStatus want;
  };
  for (Case c : {Case{"eight garbage blocks", 8, false, ServerHandshakeStatus::malformed},
                 Case{"cut off after the key block", 1, true, ServerHandshakeStatus::transport_failed}}) {
    SCOPED_TRACE(c.why);
    Fd cl, sv;
    tcp_pair(cl, sv);
    std::thread client([&] {
      uint8_t key[64];
      ASSERT_TRUE(io_on(cl.fd).recv_exact(key, 64));
      // Blocks that decrypt to noise: never a valid spread text.
      std::vector<uint8_t> junk(32 * static_cast<size_t>(c.blocks), 0x5A);
      io_on(cl.fd).send_all(junk.data(), junk.size());
      if (c.close_early) shutdown(cl.fd, SHUT_WR);
    });
    std::string text = "stale";
    TuringHandle r, s;
    EXPECT_EQ(server_handshake(io_on(sv.fd), test_key(), text, r, s), c.want);
    EXPECT_TRUE(text.empty());
    EXPECT_FALSE(r);
    client.join();
  }
}

}  // namespace
}  // namespace vorn::crypto
