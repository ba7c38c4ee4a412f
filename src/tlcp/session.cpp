// Sessions: record I/O on the socket, bounded in time and size, and the public calls for the data
// phase (write, read, close). The handshakes themselves are in handshake.cpp.
//
// Every wait goes through poll() with what is left of the handshake's deadline (or the read
// time-out afterwards), so a peer that stalls cannot hold us; sends use MSG_DONTWAIT after poll
// says there is room, so a peer that stops reading cannot either. In non-blocking mode the data
// phase does not wait at all: a read or write that cannot go on returns WANT_READ or WANT_WRITE
// and keeps what it has (received bytes, sealed records not yet sent) for the next call.
#include "tlcp/tlcp_int.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace vorn::tlcp {

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// Raw send of all bytes, bounded by the session's time-out for lack of progress.
int session_timeout(const Session& s) { return s.timeout_ms > 0 ? s.timeout_ms : s.ctx->timeout_ms; }

bool send_all(Session& s, const uint8_t* p, size_t n, std::string* why, int limit_override = 0) {
  const int limit = limit_override > 0 ? limit_override : session_timeout(s);
  int64_t deadline =
      s.state == SessionState::handshaking && limit_override == 0 ? s.deadline_ms : now_ms() + limit;
  while (n > 0) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) {
      *why = "timeout";
      return false;
    }
    pollfd pfd{s.fd, POLLOUT, 0};
    const int r = poll(&pfd, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *why = strerror(errno);
      return false;
    }
    if (r == 0) continue;  // the loop's deadline check ends it
    const ssize_t w = send(s.fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (w <= 0) {
      *why = w < 0 ? strerror(errno) : "connection closed";
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
    if (s.state != SessionState::handshaking || limit_override > 0) deadline = now_ms() + limit;
  }
  return true;
}

// Non-blocking send of what sendbuf still holds. Returns 1 when all of it is out (sendbuf is
// emptied), 0 when the socket takes no more now, -1 on failure (the session is failed then).
int send_some(Session& s) {
  while (s.sendpos < s.sendbuf.size()) {
    const ssize_t w =
        send(s.fd, s.sendbuf.data() + s.sendpos, s.sendbuf.size() - s.sendpos, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (w <= 0)
      return fail(s, Error::io, std::string("send: ") + (w < 0 ? strerror(errno) : "connection closed")), -1;
    s.sendpos += static_cast<size_t>(w);
  }
  s.sendbuf.clear();
  s.sendpos = 0;
  return 1;
}

// Receives more bytes into s.inbuf. Returns 1 on data, 0 on orderly TCP close, -1 on error
// (the session is failed then), -2 when a non-blocking session finds nothing to receive (s.blocked
// is set then, the session is not failed).
int fill(Session& s) {
  if (s.inpos > 0 && s.inpos == s.inbuf.size()) {
    s.inbuf.clear();
    s.inpos = 0;
  } else if (s.inpos > 65536) {
    s.inbuf.erase(s.inbuf.begin(), s.inbuf.begin() + static_cast<std::ptrdiff_t>(s.inpos));
    s.inpos = 0;
  }
  const bool handshaking = s.state == SessionState::handshaking;
  if (s.nonblocking && !handshaking) {
    for (;;) {
      const size_t old = s.inbuf.size();
      s.inbuf.resize(old + 65536);
      const ssize_t got = recv(s.fd, s.inbuf.data() + old, 65536, MSG_DONTWAIT);
      s.inbuf.resize(old + (got > 0 ? static_cast<size_t>(got) : 0));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        s.blocked = true;
        return -2;
      }
      if (got < 0) return fail(s, Error::io, std::string("recv: ") + strerror(errno)), -1;
      return got == 0 ? 0 : 1;
    }
  }
  for (;;) {
    int wait = -1;
    if (handshaking) {
      const int64_t left = s.deadline_ms - now_ms();
      if (left <= 0) return fail(s, Error::timeout, "the handshake did not complete in time"), -1;
      wait = static_cast<int>(left);
    } else if (s.read_timeout_ms > 0) {
      wait = s.read_timeout_ms;
    }
    pollfd pfd{s.fd, POLLIN, 0};
    const int r = poll(&pfd, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(s, Error::io, std::string("poll: ") + strerror(errno)), -1;
    if (r == 0) {
      if (handshaking) continue;  // the deadline check above reports it
      return fail(s, Error::timeout, "no data from the peer within the read time-out"), -1;
    }
    const size_t old = s.inbuf.size();
    s.inbuf.resize(old + 65536);
    const ssize_t got = recv(s.fd, s.inbuf.data() + old, 65536, 0);
    s.inbuf.resize(old + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return fail(s, Error::io, std::string("recv: ") + strerror(errno)), -1;
    return got == 0 ? 0 : 1;
  }
}

bool send_alert_raw(Session& s, uint8_t level, uint8_t code) {
  const uint8_t body[2] = {level, code};
  Bytes rec = {CT_ALERT, VERSION >> 8, VERSION & 0xFF, 0, 0};
  if (!record_seal(s.write_cipher, CT_ALERT, body, rec)) return false;
  const size_t len = rec.size() - 5;
  rec[3] = static_cast<uint8_t>(len >> 8);
  rec[4] = static_cast<uint8_t>(len);
  std::string why;
  // A peer that does not read does not get to hold us long for an alert.
  const int limit = std::min(session_timeout(s), 2000);
  // Records a non-blocking write sealed and could not send yet go first: an alert in the middle
  // of a record would be garbage to the peer.
  if (s.nonblocking && s.sendpos < s.sendbuf.size() &&
      !send_all(s, s.sendbuf.data() + s.sendpos, s.sendbuf.size() - s.sendpos, &why, limit))
    return false;
  s.sendbuf.clear();
  s.sendpos = 0;
  return send_all(s, rec.data(), rec.size(), &why, limit);
}

}  // namespace

bool fail(Session& s, Error e, std::string text, uint8_t alert) {
  if (s.error == Error::none) {
    s.error = e;
    s.error_text = std::move(text);
  }
  const bool was_failed = s.state == SessionState::failed;
  s.state = SessionState::failed;
  if (alert != 0 && !was_failed && s.fd >= 0) {
    // Best effort: the peer learns why, and we never wait long for it.
    send_alert_raw(s, 2, alert);
    s.close_sent = true;
  }
  return false;
}

bool queue_record(Session& s, uint8_t type, ByteView plain) {
  while (true) {
    const size_t n = plain.size() < MAX_PLAINTEXT ? plain.size() : MAX_PLAINTEXT;
    const size_t at = s.sendbuf.size();
    s.sendbuf.insert(s.sendbuf.end(), {type, VERSION >> 8, VERSION & 0xFF, 0, 0});
    if (!record_seal(s.write_cipher, type, plain.first(n), s.sendbuf))
      return fail(s, Error::internal, "cannot protect a record", AL_INTERNAL_ERROR);
    const size_t len = s.sendbuf.size() - at - 5;
    s.sendbuf[at + 3] = static_cast<uint8_t>(len >> 8);
    s.sendbuf[at + 4] = static_cast<uint8_t>(len);
    plain = plain.subspan(n);
    if (plain.empty()) return true;
  }
}

bool flush_records(Session& s) {
  std::string why;
  const bool ok = send_all(s, s.sendbuf.data() + s.sendpos, s.sendbuf.size() - s.sendpos, &why);
  s.sendbuf.clear();
  s.sendpos = 0;
  if (!ok) return fail(s, why == "timeout" ? Error::timeout : Error::io, "send: " + why);
  return true;
}

bool send_record(Session& s, uint8_t type, ByteView plain) {
  return queue_record(s, type, plain) && flush_records(s);
}

bool read_record(Session& s, uint8_t& type, Bytes& plain) {
  for (;;) {
    const size_t avail = s.inbuf.size() - s.inpos;
    if (avail >= 5) {
      const uint8_t* h = s.inbuf.data() + s.inpos;
      const uint16_t version = static_cast<uint16_t>(h[1] << 8 | h[2]);
      const size_t len = size_t{h[3]} << 8 | h[4];
      if (h[0] < CT_CCS || h[0] > CT_APPDATA)
        return fail(s, Error::decode,
                    "the peer does not speak TLCP (record type " + std::to_string(h[0]) + ")",
                    AL_UNEXPECTED_MESSAGE);
      if (version != VERSION) {
        char v[16];
        snprintf(v, sizeof v, "%02x %02x", h[1], h[2]);
        return fail(s, Error::protocol_version,
                    std::string("the peer sent a record of version ") + v + ", not NTLSv1.1 (01 01)",
                    AL_PROTOCOL_VERSION);
      }
      if (len > MAX_FRAGMENT)
        return fail(s, Error::record_overflow, "the peer sent a record of " + std::to_string(len) + " bytes",
                    AL_RECORD_OVERFLOW);
      if (avail >= 5 + len) {
        type = h[0];
        const Error e = record_open(s.read_cipher, type, ByteView(h + 5, len), plain);
        s.inpos += 5 + len;
        if (e == Error::bad_record_mac)
          return fail(s, e, "a record from the peer failed its integrity check", AL_BAD_RECORD_MAC);
        if (e == Error::record_overflow)
          return fail(s, e, "a record from the peer holds more than 16384 bytes", AL_RECORD_OVERFLOW);
        if (e != Error::none) return fail(s, e, "cannot remove a record's protection", AL_INTERNAL_ERROR);
        return true;
      }
    }
    const int r = fill(s);
    if (r < 0) return false;  // failed, or (-2) nothing to receive without waiting
    if (r == 0)
      return fail(s, Error::closed,
                  s.inbuf.size() == s.inpos ? "the peer closed the connection"
                                            : "the peer closed the connection inside a record");
  }
}

void activate_write(Session& s) { cipher_move(s.write_cipher, s.pending_write); }
void activate_read(Session& s) { cipher_move(s.read_cipher, s.pending_read); }

// ---- public calls ----

void SessionDeleter::operator()(Session* s) const { session_free(s); }
void session_free(Session* s) {
  if (s) OPENSSL_cleanse(s->appbuf.data(), s->appbuf.size());  // data the peer sent and nobody read
  delete s;
}

SessionPtr session_new(const Context& ctx) {
  if (ctx.role == Role::server && (ctx.sign_cert == nullptr || ctx.sign_key == nullptr ||
                                   ctx.enc_cert == nullptr || ctx.enc_key == nullptr))
    return nullptr;
  if ((ctx.role == Role::client || ctx.verify_peer) && ctx.trust.cas.empty()) return nullptr;
  SessionPtr s(new Session);
  s->ctx = &ctx;
  return s;
}

bool session_set_fd(Session& s, int fd) {
  if (fd < 0 || s.state != SessionState::fresh) return false;
  s.fd = fd;
  return true;
}

void session_set_peer_name(Session& s, const std::string& host) { s.peer_name = host; }
void session_set_read_timeout_ms(Session& s, int ms) { s.read_timeout_ms = ms > 0 ? ms : 0; }
void session_set_timeout_ms(Session& s, int ms) { s.timeout_ms = ms > 0 ? ms : 0; }
void session_set_nonblocking(Session& s, bool on) { s.nonblocking = on; }

namespace {

bool start(Session& s, Role role) {
  if (s.state != SessionState::fresh || s.fd < 0 || s.ctx->role != role)
    return fail(
        s, Error::state,
        s.fd < 0 ? "the session is not bound to a socket" : "the session cannot start a handshake now");
  s.state = SessionState::handshaking;
  s.deadline_ms = now_ms() + session_timeout(s);
  return true;
}

}  // namespace

bool session_connect(Session& s) {
  if (!start(s, Role::client)) return false;
  if (!client_handshake(s)) return false;
  s.state = SessionState::open;
  return true;
}

bool session_accept(Session& s) {
  if (!start(s, Role::server)) return false;
  if (!server_handshake(s)) return false;
  s.state = SessionState::open;
  return true;
}

long session_write(Session& s, const void* data, size_t n) {
  if (s.nonblocking && n == 0 && s.send_queued == 0 &&
      (s.state == SessionState::open || s.state == SessionState::closed)) {
    const int r = send_some(s);  // what an earlier call left queued (a close_notify, say)
    return r < 0 ? -1 : r == 0 ? WANT_WRITE : 0;
  }
  if (s.state != SessionState::open) {
    if (s.state != SessionState::failed) fail(s, Error::state, "the session is not open");
    return -1;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  // Several records per send() so that bulk transfer is not one system call per 16 KiB.
  constexpr size_t BATCH = 4 * MAX_PLAINTEXT;
  if (s.nonblocking) {
    // Seal one batch, then send what the socket takes; the rest goes out on the next calls, which
    // report the batch written once it is all on the socket (the data they pass is not used).
    if (s.send_queued == 0) {
      if (n == 0) return 0;
      const size_t chunk = n < BATCH ? n : BATCH;
      if (!queue_record(s, CT_APPDATA, ByteView(p, chunk))) return -1;
      s.send_queued = chunk;
    }
    const int r = send_some(s);
    if (r < 0) return -1;
    if (r == 0) return WANT_WRITE;
    const size_t k = s.send_queued;
    s.send_queued = 0;
    return static_cast<long>(k);
  }
  while (done < n) {
    const size_t chunk = n - done < BATCH ? n - done : BATCH;
    if (!queue_record(s, CT_APPDATA, ByteView(p + done, chunk)) || !flush_records(s)) return -1;
    done += chunk;
  }
  return static_cast<long>(n);
}

// Post-handshake handshake messages: we do not renegotiate. A HelloRequest (client side) or a
// new ClientHello (server side) is answered with a warning, anything else ends the session.
static bool refuse_renegotiation(Session& s, ByteView payload) {
  if (!s.hs_in.add(payload))
    return fail(s, Error::record_overflow, "handshake message too long", AL_RECORD_OVERFLOW);
  while (auto msg = s.hs_in.next()) {
    const uint8_t t = (*msg)[0];
    const bool request = s.ctx->role == Role::client ? t == HT_HELLO_REQUEST : t == HT_CLIENT_HELLO;
    if (!request)
      return fail(s, Error::unexpected_message, "unexpected handshake message after the handshake",
                  AL_UNEXPECTED_MESSAGE);
    const uint8_t warn[2] = {1, AL_NO_RENEGOTIATION};
    if (!send_record(s, CT_ALERT, warn)) return false;
  }
  if (s.hs_in.oversized)
    return fail(s, Error::record_overflow, "handshake message too long", AL_RECORD_OVERFLOW);
  return true;
}

// Application data is wiped as soon as it has been read out: a record may hold a password (a
// login), and the buffer would keep it until a longer record overwrote it, or after the session.
static void wipe_read_data(Session& s) {
  if (s.apppos < s.appbuf.size()) return;
  OPENSSL_cleanse(s.appbuf.data(), s.appbuf.size());
  s.appbuf.clear();
  s.apppos = 0;
}

long session_read(Session& s, void* data, size_t n) {
  if (s.apppos < s.appbuf.size()) {
    const size_t k = std::min(n, s.appbuf.size() - s.apppos);
    memcpy(data, s.appbuf.data() + s.apppos, k);
    s.apppos += k;
    wipe_read_data(s);
    return static_cast<long>(k);
  }
  if (s.peer_closed) return 0;
  // After our own close_notify the peer may still send until its own: reading stays allowed.
  if (s.state != SessionState::open && s.state != SessionState::closed) {
    if (s.state != SessionState::failed) fail(s, Error::state, "the session is not open");
    return -1;
  }
  if (n == 0) return 0;
  int& empty = s.empty_records;
  for (;;) {
    uint8_t type = 0;
    s.appbuf.clear();
    s.apppos = 0;
    if (!read_record(s, type, s.appbuf)) {
      s.appbuf.clear();
      if (s.blocked) {
        s.blocked = false;
        return WANT_READ;
      }
      return -1;
    }
    if (type == CT_APPDATA) {
      if (s.appbuf.empty()) {
        // Peers send an empty record before each write; a stream of nothing else is an attack.
        if (++empty > MAX_EMPTY_RECORDS)
          return fail(s, Error::unexpected_message, "too many empty records in a row", AL_UNEXPECTED_MESSAGE),
                 -1;
        continue;
      }
      empty = 0;
      const size_t k = std::min(n, s.appbuf.size());
      memcpy(data, s.appbuf.data(), k);
      s.apppos = k;
      wipe_read_data(s);
      return static_cast<long>(k);
    }
    Bytes payload;
    payload.swap(s.appbuf);
    if (type == CT_ALERT) {
      if (payload.size() != 2)
        return fail(s, Error::decode, "malformed alert from the peer", AL_DECODE_ERROR), -1;
      if (payload[1] == AL_CLOSE_NOTIFY) {
        s.peer_closed = true;
        return 0;
      }
      if (payload[0] == 2)
        return fail(s, Error::peer_alert, std::string("the peer sent the alert ") + alert_name(payload[1])),
               -1;
      if (++empty > MAX_EMPTY_RECORDS)
        return fail(s, Error::unexpected_message, "too many warnings in a row", AL_UNEXPECTED_MESSAGE), -1;
      continue;  // other warnings carry nothing we act on
    }
    if (type == CT_HANDSHAKE) {
      if (!refuse_renegotiation(s, payload)) return -1;
      if (++empty > MAX_EMPTY_RECORDS)
        return fail(s, Error::unexpected_message, "too many handshake records after the handshake",
                    AL_UNEXPECTED_MESSAGE),
               -1;
      continue;
    }
    return fail(s, Error::unexpected_message, "unexpected ChangeCipherSpec after the handshake",
                AL_UNEXPECTED_MESSAGE),
           -1;
  }
}

void session_close(Session& s) {
  if (s.state == SessionState::open && !s.close_sent) {
    s.close_sent = true;
    const uint8_t body[2] = {1, AL_CLOSE_NOTIFY};
    if (s.nonblocking) {
      // Without waiting: behind any records still queued, and only as far as the socket takes it.
      if (queue_record(s, CT_ALERT, body)) send_some(s);
    } else {
      send_record(s, CT_ALERT, body);
    }
  }
  if (s.state != SessionState::failed) s.state = SessionState::closed;
}

bool session_pending(const Session& s) {
  return s.apppos < s.appbuf.size() ||
         ((s.state == SessionState::open || s.state == SessionState::closed) && s.inpos < s.inbuf.size());
}

Error session_error(const Session& s) { return s.error; }
const std::string& session_error_text(const Session& s) { return s.error_text; }
uint16_t session_suite(const Session& s) {
  return s.state == SessionState::open || s.state == SessionState::closed ? s.suite : 0;
}
uint16_t session_version(const Session& s) { return session_suite(s) != 0 ? VERSION : 0; }
bool session_peer_authenticated(const Session& s) { return s.peer_authenticated; }

}  // namespace vorn::tlcp
