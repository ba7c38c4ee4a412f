// The backend-independent half of a secure session: the socket's non-blocking mode, the lock, and
// the loops that call a backend without waiting and wait with poll() outside the lock.
//
// Why this shape: the bulk loader writes on one thread while another reads. A lock held across a
// blocking read would keep the writer out for as long as the server has nothing to say, and the
// server says nothing until it has read what the writer cannot send: a deadlock. So the lock
// covers only calls that return at once, and each thread waits on its own.
#include "secure/internal.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace vorn::secure {

namespace {

// A thread waiting for the other direction's readiness (a reader whose backend must write, a
// writer whose backend must read) may see its wait satisfied by the other thread's call without
// the socket changing again; it looks again after this long instead of sleeping for ever.
constexpr int CROSS_WAIT_MS = 20;

int64_t deadline_after(int ms) { return ms > 0 ? now_ms() + ms : -1; }

}  // namespace

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

void fail(Session& s, Failure f, std::string text) {
  if (s.failure.load() != Failure::none) return;
  s.failure_text = std::move(text);
  s.failure.store(f);
}

const char* failure_name(Failure f) {
  switch (f) {
    case Failure::none: return "none";
    case Failure::untrusted: return "untrusted";
    case Failure::revoked: return "revoked";
    case Failure::wrong_address: return "wrong_address";
    case Failure::timeout: return "timeout";
    case Failure::closed: return "closed";
    case Failure::other: return "other";
  }
  return "?";
}

SessionPtr make_session(const Backend& b, int fd, bool server) {
  if (fd < 0) return nullptr;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return nullptr;
  SessionPtr s(new Session);
  s->backend = &b;
  s->fd = fd;
  s->saved_flags = flags;
  s->server = server;
  return s;
}

bool wait_for(Session& s, short events, int64_t deadline_ms) {
  for (;;) {
    int wait = -1;
    if (deadline_ms >= 0) {
      const int64_t left = deadline_ms - now_ms();
      if (left <= 0) {
        std::lock_guard g(s.lock);
        fail(s, Failure::timeout, "the peer did not answer in time");
        return false;
      }
      wait = static_cast<int>(left);
    }
    pollfd pfd{s.fd, events, 0};
    const int r = poll(&pfd, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      std::lock_guard g(s.lock);
      fail(s, Failure::other, std::string("poll: ") + strerror(errno));
      return false;
    }
    if (r > 0) return true;  // readiness, hang-up or error: the next backend call tells which
  }
}

namespace {

// Waits as one backend call asked: in the caller's own direction until the deadline; in the other
// direction only for a short slice (see CROSS_WAIT_MS).
bool wait_as_asked(Session& s, Io io, short own, int64_t deadline_ms) {
  const short events = io == Io::want_read ? POLLIN : POLLOUT;
  if (events == own) return wait_for(s, events, deadline_ms);
  const int64_t slice = now_ms() + CROSS_WAIT_MS;
  if (deadline_ms >= 0 && deadline_ms <= slice) return wait_for(s, events, deadline_ms);
  pollfd pfd{s.fd, events, 0};
  (void)poll(&pfd, 1, CROSS_WAIT_MS);  // EINTR or not: we call the backend again either way
  return true;
}

}  // namespace

void SessionDeleter::operator()(Session* s) const { free_session(s); }

void free_session(Session* s) {
  if (s == nullptr) return;
  if (s->backend != nullptr) s->backend->release(*s);
  if (s->saved_flags >= 0) fcntl(s->fd, F_SETFL, s->saved_flags);
  delete s;
}

Kind kind(const Session& s) { return s.backend->kind; }

bool handshake(Session& s, int timeout_ms) {
  if (s.failure != Failure::none) return false;
  return s.backend->handshake(s, now_ms() + (timeout_ms > 0 ? timeout_ms : 1));
}

void set_timeouts(Session& s, int read_ms, int write_ms) {
  std::lock_guard g(s.lock);
  s.read_ms = read_ms > 0 ? read_ms : 0;
  s.write_ms = write_ms > 0 ? write_ms : 0;
}

long read(Session& s, void* data, size_t n) {
  if (n == 0) return 0;
  int64_t deadline = -1;
  {
    std::lock_guard g(s.lock);
    deadline = deadline_after(s.read_ms);
  }
  for (;;) {
    IoResult r;
    {
      std::lock_guard g(s.lock);
      if (s.failure != Failure::none) return -1;
      r = s.backend->read(s, data, n);
    }
    if (r.io == Io::done) return r.n;
    if (r.io == Io::failed) return -1;
    if (!wait_as_asked(s, r.io, POLLIN, deadline)) return -1;
  }
}

long write(Session& s, const void* data, size_t n) {
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  int write_ms = 0;
  {
    std::lock_guard g(s.lock);
    write_ms = s.write_ms;
  }
  int64_t deadline = deadline_after(write_ms);
  while (done < n) {
    IoResult r;
    {
      std::lock_guard g(s.lock);
      if (s.failure != Failure::none) return -1;
      r = s.backend->write(s, p + done, n - done);
    }
    if (r.io == Io::done) {
      done += static_cast<size_t>(r.n);
      deadline = deadline_after(write_ms);  // the bound is on a peer that takes nothing
      continue;
    }
    if (r.io == Io::failed) return -1;
    if (!wait_as_asked(s, r.io, POLLOUT, deadline)) return -1;
  }
  return static_cast<long>(n);
}

bool pending(Session& s) {
  std::lock_guard g(s.lock);
  return s.failure == Failure::none && s.backend->pending(s);
}

void close(Session& s) {
  std::lock_guard g(s.lock);
  if (s.failure == Failure::none) s.backend->close(s);
}

Failure last_error(const Session& s) { return s.failure.load(); }

const std::string& last_error_text(const Session& s) {
  static const std::string none;
  return s.failure.load() == Failure::none ? none : s.failure_text;
}
std::string protocol_name(const Session& s) { return s.backend->protocol(s); }
std::string cipher_name(const Session& s) { return s.backend->cipher(s); }
bool peer_authenticated(const Session& s) { return s.backend->peer_authenticated(s); }

}  // namespace vorn::secure
