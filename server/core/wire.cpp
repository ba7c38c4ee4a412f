// Receive buffer and response writer of a session (see wire.h).
#include "core/wire.h"

#include <poll.h>

#include <cerrno>

namespace vorn::server {

int Reader::wait_input(int timeout_ms, int extra_fd, bool* extra_ready) {
  if (extra_ready) *extra_ready = false;
  if (buffered() > 0 || (tr->pending && tr->pending())) return 1;
  pollfd p[3];
  int n = 0;
  p[n++] = {tr->fd, POLLIN, 0};
  int stop_i = -1, extra_i = -1;
  if (stop_fd >= 0) {
    stop_i = n;
    p[n++] = {stop_fd, POLLIN, 0};
  }
  if (extra_fd >= 0) {
    extra_i = n;
    p[n++] = {extra_fd, POLLIN, 0};
  }
  while (true) {
    int r = ::poll(p, static_cast<nfds_t>(n), timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    if (stop_i >= 0 && (p[stop_i].revents & POLLIN)) return -1;
    if (extra_ready && extra_i >= 0 && (p[extra_i].revents & POLLIN)) *extra_ready = true;
    return 1;
  }
}

void Reader::read_exact(void* dst, size_t n, int timeout_ms) {
  char* d = static_cast<char*>(dst);
  while (n > 0) {
    if (buffered() == 0) {
      int w = wait_input(timeout_ms);
      if (w == 0) throw SessionLost{"timed out in the middle of a request"};
      if (w < 0) throw SessionLost{"server stopping"};
      // A large item (a load batch) goes straight to its place: the buffer is empty, so the
      // order is kept, and the bytes are not copied a second time.
      const bool direct = n >= BUF_SIZE;
      ssize_t r = direct ? tr->read(d, n) : tr->read(buf.get(), BUF_SIZE);
      if (r == 0) throw SessionLost{"client closed the connection"};
      if (r < 0) throw SessionLost{"receive failed"};
      if (direct) {
        d += r;
        n -= static_cast<size_t>(r);
        continue;
      }
      pos = 0;
      end = static_cast<size_t>(r);
    }
    size_t k = std::min(n, buffered());
    std::memcpy(d, buf.get() + pos, k);
    pos += k;
    d += k;
    n -= k;
  }
}

void Reader::read_append(std::string& dst, size_t n, int timeout_ms) {
  while (n > 0) {
    if (buffered() == 0) {
      char b;
      read_exact(&b, 1, timeout_ms);  // waits and refills the buffer
      dst.push_back(b);
      --n;
      continue;
    }
    size_t k = std::min(n, buffered());
    dst.append(buf.get() + pos, k);
    pos += k;
    n -= k;
  }
}

void Reader::skip(uint64_t n, int timeout_ms) {
  char scratch[8192];
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch));
    read_exact(scratch, k, timeout_ms);
    n -= k;
  }
}

bool Reader::peek_now(uint8_t& b) {
  if (buffered() == 0) {
    if (wait_input(0) != 1) return false;
    ssize_t r = tr->read(buf.get(), BUF_SIZE);
    if (r <= 0) throw SessionLost{"client closed the connection"};
    pos = 0;
    end = static_cast<size_t>(r);
  }
  b = static_cast<uint8_t>(buf[pos]);
  return true;
}

Reader::Peer Reader::watch() const {
  pollfd p[2] = {{stop_fd, POLLIN, 0}, {tr->fd, POLLRDHUP, 0}};  // a negative fd is ignored
  if (::poll(p, 2, 0) <= 0) return Peer::PRESENT;
  if (p[0].revents & POLLIN) return Peer::STOPPING;
  // The end of the client's stream, or a reset: nobody waits for the answer any more. Bytes the
  // client sent before it closed (a cancel) do not hide its end, as a peek at them would.
  if (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) return Peer::GONE;
  return Peer::PRESENT;
}

namespace {

// Writes n bytes through the transport in slices of at most SEND_SLICE.
bool send_sliced(Transport& tr, const char* p, size_t n) {
  while (n > 0) {
    const size_t k = std::min(n, SEND_SLICE);
    if (!tr.write(p, k)) return false;
    p += k;
    n -= k;
  }
  return true;
}

}  // namespace

void Writer::flush() {
  piece = FIRST_SEND_BYTES;
  if (out.empty()) return;
  if (limit >= 0) {
    if (static_cast<int64_t>(out.size()) >= limit) {
      send_sliced(*tr, out.data(), static_cast<size_t>(limit));
      written += static_cast<uint64_t>(limit);
      out.clear();
      tr->close();
      throw SessionLost{"fault injection: connection cut after the chosen response bytes"};
    }
    limit -= static_cast<int64_t>(out.size());
  }
  if (!send_sliced(*tr, out.data(), out.size())) {
    out.clear();
    throw SessionLost{"send failed"};
  }
  written += out.size();
  out.clear();
  if (out.capacity() > KEPT_CAPACITY) {
    std::string().swap(out);
    out.reserve(SEND_BYTES + 4096);
  }
}

void pause_unless_stopping(int stop_fd, int ms) {
  if (ms <= 0) return;
  pollfd p{stop_fd, POLLIN, 0};
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    if (::poll(&p, 1, static_cast<int>(left)) > 0)
      throw SessionLost{"server stopping"};  // a negative fd is ignored
  }
}

int ms_until(std::chrono::steady_clock::time_point deadline) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
               .count();
  return d <= 0 ? 0 : static_cast<int>(std::min<int64_t>(d, 1 << 30));
}

void fail_request(Writer& wr, const std::string& text, const char* why) {
  wr.message(result::TAG_ERROR, text);
  wr.tag(result::TAG_END);
  wr.flush();
  throw SessionLost{why};
}

}  // namespace vorn::server
