// The own encrypted channel ("~ssl~") on vornd's side. After the five preamble bytes the server
// sends its RSA public key (made once per server start), reads the client's login message (the
// session key, then the login text spread over 32-byte blocks, each block enciphered with that
// public key) within the login deadline, decrypts both with the private key, and from then on
// runs the session through two Turing keystreams: every byte received is deciphered as it is read
// and every byte sent is enciphered as it is written, in stream order. The verdict the session
// writes next ("K" or a refusal byte) is thus the first byte of the send keystream. The handshake
// itself is crypto::server_handshake; the login text goes to the plain login parser as if it had
// arrived in the clear.
#include "net/transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "crypto/channel.h"
#include "crypto/handshake.h"
#include "net/server.h"
#include "platform/net.h"

namespace vorn::server {
namespace {

using Clock = std::chrono::steady_clock;

// Raw socket reads and writes of the handshake, each wait bounded by the login deadline.
crypto::HandshakeIo handshake_io(int fd, Clock::time_point deadline) {
  crypto::HandshakeIo io;
  io.send_all = [fd](const uint8_t* p, size_t n) { return platform::sock_send_all(fd, p, n); };
  io.recv_exact = [fd, deadline](uint8_t* p, size_t n) {
    while (n > 0) {
      pollfd pf{fd, POLLIN, 0};
      int left = ms_until(deadline);
      int r = left == 0 ? 0 : ::poll(&pf, 1, left);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      long got = platform::sock_recv(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  };
  return io;
}

// The two keystreams of one session and the scratch buffer writes are enciphered into (the
// caller's bytes stay as they are).
struct ChannelState {
  crypto::TuringHandle recv, send;
  std::vector<uint8_t> scratch;
};

}  // namespace

bool make_own_channel_key(Server& sv) {
  auto key = std::make_unique<crypto::ServerRsaKey>();
  if (!crypto::server_key_generate(*key)) return false;
  sv.own_channel_key = std::move(key);
  return true;
}

TransportStart own_channel_transport(int fd, const crypto::ServerRsaKey* key, Clock::time_point deadline,
                                     int send_timeout_ms) {
  TransportStart s;
  if (!key) {
    s.why = "own encrypted channel: no RSA key (the secure random generator failed)";
    return s;
  }
  auto st = std::make_shared<ChannelState>();
  std::string login_text;
  // The decrypted text holds the password: room for the longest one up front, so that no growth
  // leaves a copy behind in freed memory (the session wipes this one after parsing it).
  login_text.reserve(crypto::AUTH_STR_SIZE);
  switch (crypto::server_handshake(handshake_io(fd, deadline), *key, login_text, st->recv, st->send)) {
    case crypto::ServerHandshakeStatus::ok: break;
    case crypto::ServerHandshakeStatus::malformed:
      s.why = "own encrypted channel: the key and login blocks do not decrypt to a login";
      break;
    case crypto::ServerHandshakeStatus::transport_failed:
      s.why = "own encrypted channel: connection closed or too slow during the handshake";
      break;
  }
  if (!s.why.empty()) {
    // Without the session key no verdict can be enciphered, and a refusal byte sent in the clear
    // would decipher to "K" for one client in 256: end the stream instead, so that the client
    // sees the connection close (the caller's refusal byte then goes nowhere).
    ::shutdown(fd, SHUT_WR);  // the sending side only (platform's sock_shutdown ends both)
    return s;
  }

  Transport plain = plain_transport(fd, send_timeout_ms);
  Transport t = plain;
  t.read = [st, raw = plain.read](void* buf, size_t n) -> ssize_t {
    ssize_t r = raw(buf, n);
    if (r > 0) crypto::channel_decrypt(*st->recv, static_cast<uint8_t*>(buf), static_cast<size_t>(r));
    return r;
  };
  // The pieces of one write share its deadline: the send time-out bounds the whole write.
  t.write = [st, fd, send_timeout_ms](const void* buf, size_t n) -> bool {
    constexpr size_t PIECE = 65536;
    const auto deadline = Clock::now() + std::chrono::milliseconds(send_timeout_ms);
    auto* p = static_cast<const uint8_t*>(buf);
    while (n > 0) {
      size_t k = std::min(n, PIECE);
      st->scratch.resize(std::max(st->scratch.size(), k));
      crypto::channel_apply_copy(*st->send, st->scratch.data(), p, k);
      if (!send_by(fd, st->scratch.data(), k, deadline, send_timeout_ms)) return false;
      p += k;
      n -= k;
    }
    return true;
  };
  s.ok = true;
  s.transport = std::move(t);
  // The whole login text, already complete; the zero fill of the plain secure logins is absent.
  s.login_prefix = std::move(login_text);
  return s;
}

}  // namespace vorn::server
