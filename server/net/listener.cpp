// The listener (see listener.h): the session threads, the queue of connections waiting for their
// login, and what the listener does when connections crowd in or descriptors run short.
#include "net/listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <memory>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "net/admission.h"
#include "net/connection.h"
#include "net/server.h"

namespace vorn::server {
namespace {

using Clock = std::chrono::steady_clock;

struct Worker {
  std::thread t;
  std::shared_ptr<Connection> conn;
  std::shared_ptr<std::atomic<bool>> done;
};

void reap(std::list<Worker>& workers, bool all) {
  for (auto it = workers.begin(); it != workers.end();) {
    if (all || it->done->load()) {
      it->t.join();
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
}

// Starts the session thread of an accepted connection and queues it as waiting for its login; a
// connection no thread can be made for is turned away with a refusal byte. wake is written when
// the thread ends, so that the listener reaps it and looks at its limits again.
void start_session(Server& sv, std::list<Worker>& workers, WaitingQueue& waiting, platform::Socket fd,
                   int wake) {
  // Keep-alive probes end the session of a client whose machine vanished without a word.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  Worker w;
  w.conn = admit(sv, fd);
  w.done = std::make_shared<std::atomic<bool>>(false);
  try {
    w.t = std::thread([&sv, conn = w.conn, done = w.done, wake] {
      run_session(sv, *conn);
      done->store(true);
      char b = 'w';
      (void)!::write(wake, &b, 1);  // non-blocking: a full pipe wakes the listener all the same
    });
  } catch (const std::system_error&) {
    connection_done(*w.conn, [fd] {
      platform::sock_send(fd, &vorn::result::LOGIN_REFUSED, 1);
      platform::sock_close(fd);
    });
    return;
  }
  waiting.add(w.conn);
  workers.push_back(std::move(w));
}

// True when the process holding the lifeline is gone (its pipe reached its end).
bool lifeline_cut(int& lifeline, short revents) {
  if (revents & POLLNVAL) lifeline = -1;  // not open: nothing to watch
  if (lifeline < 0 || !(revents & (POLLIN | POLLHUP | POLLERR))) return false;
  char b;
  return ::read(lifeline, &b, 1) <= 0;
}

// The listener: the session threads, the queue of waiting connections, and what it does when
// connections crowd in or descriptors run short.
struct Listener {
  Listener(Server& server, platform::Socket l, const int w[2]) : sv(server), lfd(l), wake{w[0], w[1]} {}
  Server& sv;
  platform::Socket lfd;
  int wake[2];
  std::list<Worker> workers;
  WaitingQueue waiting;
  // Not accepting before this: descriptors ran short, or every waiting connection is too young
  // to be closed. A connection that ends clears it.
  Clock::time_point paused_until{};
  // Counted for the log line, written at most once per LOG_EVERY.
  uint64_t evicted = 0, starved = 0;
  Clock::time_point next_log = Clock::now();
};

constexpr std::chrono::seconds LOG_EVERY{10};
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};
constexpr int ACCEPT_BURST = 64;

void report_crowding(Listener& l) {
  if ((l.evicted == 0 && l.starved == 0) || Clock::now() < l.next_log) return;
  if (l.evicted)
    log_line(l.sv.cfg,
             "closed " + std::to_string(l.evicted) + " waiting connections to make room for newer logins");
  if (l.starved)
    log_line(l.sv.cfg, std::to_string(l.starved) +
                           " accepts failed for want of descriptors; waiting logins were "
                           "closed to free them");
  l.evicted = l.starved = 0;
  l.next_log = Clock::now() + LOG_EVERY;
}

// Accepts one connection and returns true; false when there was none, or no room for it yet.
// At the waiting limit the oldest waiting connection is closed first, unless it is younger than
// LOGIN_GRACE: then accepting waits until it is not (a flood is taken at most --max-pending
// connections per LOGIN_GRACE, and a real client always has that long to send its login).
// When accept fails for want of descriptors (or kernel memory), trying again at once would fail
// again as fast as the processor allows: instead the oldest waiting connections are closed, as
// many as a session needs descriptors, and accepting pauses until a connection has ended or
// ACCEPT_PAUSE has passed.
bool accept_one(Listener& l) {
  if (l.sv.waiting_logins.load() >= l.sv.cfg.max_pending) {
    Clock::time_point young_until;
    if (!l.waiting.evict_oldest(LOGIN_GRACE, young_until)) {
      l.paused_until = young_until;
      return false;
    }
    ++l.evicted;
  }
  errno = 0;
  platform::Socket fd = platform::tcp_accept(l.lfd, 0);
  if (fd != platform::INVALID_SOCKET) {
    start_session(l.sv, l.workers, l.waiting, fd, l.wake[1]);
    return true;
  }
  if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) return false;
  ++l.starved;
  Clock::time_point unused;
  for (int k = 0; k < DESCRIPTORS_PER_SESSION && l.waiting.evict_oldest({}, unused); ++k) ++l.evicted;
  l.paused_until = Clock::now() + ACCEPT_PAUSE;
  return false;
}

// True while one more connection keeps vornd within its limits (admission.h). Session threads are
// counted until they are joined, not until their connection is done: a thread that closed its
// connection still exists while it ends, and under a flood on a busy machine enough of those
// pile up to pass the limits the counts promise.
bool has_room(Listener& l) {
  reap(l.workers, false);
  const int threads = static_cast<int>(l.workers.size());
  const int in_session = l.sv.active_sessions.load();
  return threads < l.sv.cfg.max_pending + l.sv.cfg.max_sessions + CLOSING_SLACK &&
         threads - in_session < l.sv.cfg.max_pending + CLOSING_SLACK;  // waiting, logging in, closing
}

}  // namespace

// The listener does not listen while the connections still closing would take it past its limits
// (admission.h), nor while accepting is paused.
void serve_connections(Server& sv, platform::Socket lfd, int lifeline, const int wake[2], int stop_write) {
  Listener l(sv, lfd, wake);
  while (true) {
    bool room = has_room(l);
    bool listening = room && Clock::now() >= l.paused_until;
    pollfd p[4] = {{listening ? lfd : -1, POLLIN, 0},
                   {sv.stop_fd, POLLIN, 0},
                   {wake[0], POLLIN, 0},
                   {lifeline, POLLIN, 0}};
    int wait_ms = 100;
    if (listening) {
      wait_ms = 1000;
    } else if (room) {  // paused: until the pause ends, or a connection ends first
      auto left = std::chrono::ceil<std::chrono::milliseconds>(l.paused_until - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 1, 100));
    }
    int r = ::poll(p, lifeline >= 0 ? 4 : 3, wait_ms);
    if (p[2].revents & POLLIN) {
      char sink[256];
      while (::read(wake[0], sink, sizeof sink) > 0) {}
      l.paused_until = {};  // a connection ended: its descriptors and its place are free again
    }
    reap(l.workers, false);
    report_crowding(l);
    if (r < 0 && errno == EINTR) continue;
    if (p[1].revents & POLLIN) break;
    if (lifeline >= 0 && lifeline_cut(lifeline, p[3].revents)) {
      log_line(sv.cfg, "the process holding the lifeline is gone: stopping");
      char b = 's';
      (void)!::write(stop_write, &b, 1);  // sessions see the stop as after SIGTERM
      break;
    }
    // What the queue holds is taken in one go (up to a bound, so that a stop is not kept
    // waiting): one poll per connection would make a flood's queue drain slower.
    if (r > 0 && (p[0].revents & POLLIN))
      for (int k = 0; k < ACCEPT_BURST && has_room(l) && accept_one(l); ++k) {}
  }
  platform::sock_close(lfd);
  reap(l.workers, false);
  log_line(sv.cfg, "stopping: " + std::to_string(l.workers.size()) + " sessions to end");
  // A session may be blocked sending rows to a client that does not read: shutting its socket
  // down makes every such wait fail at once, and the session ends (rolling back what is open).
  for (auto& w : l.workers) stop_connection(*w.conn);
  reap(l.workers, true);
}

}  // namespace vorn::server
