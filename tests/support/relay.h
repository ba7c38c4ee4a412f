// A recording loopback relay for tests: listens on 127.0.0.1 (a port of its own), forwards every
// connection it accepts to 127.0.0.1:target, and keeps the bytes of each direction, so that a
// test can see what crossed the network (which transport a connection used, what went in clear).
// Given a cut, it also loses each connection in the middle: once that many bytes have gone from
// the client towards the server, it closes both sockets without reading what is still queued (the
// client gets a reset), whatever runs inside the connection. Header-only.
//
//   testsupport::Relay relay(srv.port());          // Relay(srv.port(), 4 << 20): cut after 4 MiB
//   ... connect to relay.port ...
//   relay.wait_ended(1);                            // the first connection is over
//   std::vector<testsupport::Relay::Link> seen = relay.links();  // in the order of accepting
//
// Every wait is bounded; the destructor ends the forwarding and joins every thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::testsupport {

class Relay {
 public:
  struct Link {
    std::string from_client, from_server;
    bool ended = false;  // both sockets closed: nothing more will be recorded
  };

  explicit Relay(uint16_t target, size_t cut = std::numeric_limits<size_t>::max())
      : target_(target), cut_(cut) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Relay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : forwarders_) t.join();
    if (listener_ >= 0) ::close(listener_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // What every accepted connection carried so far.
  std::vector<Link> links() {
    std::lock_guard<std::mutex> g(m_);
    return std::vector<Link>(links_.begin(), links_.end());
  }

  // Waits (bounded) until `count` connections have been accepted and every one has ended. True
  // when they did; links() then holds all they carried.
  bool wait_ended(size_t count, int ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      {
        std::lock_guard<std::mutex> g(m_);
        if (links_.size() >= count &&
            std::all_of(links_.begin(), links_.end(), [](const Link& l) { return l.ended; }))
          return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  uint16_t port = 0;  // 0 when the relay could not listen

 private:
  static sockaddr_in loopback(uint16_t p) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(p);
    return a;
  }

  void accept_loop() {
    while (!stop_) {
      pollfd lp{listener_, POLLIN, 0};
      if (::poll(&lp, 1, 20) != 1) continue;
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Link* link;
      {
        std::lock_guard<std::mutex> g(m_);
        link = &links_.emplace_back();
      }
      forwarders_.emplace_back([this, c, link] { forward(c, link); });
    }
  }

  void forward(int c, Link* link) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(target_);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) pump(c, s, link);
    ::close(c);
    ::close(s);
    std::lock_guard<std::mutex> g(m_);
    link->ended = true;
  }

  // Moves bytes both ways until a side closes, the relay stops, or the cut is reached.
  void pump(int c, int s, Link* link) {
    char buf[65536];
    size_t up = 0;  // bytes passed from the client to the server
    for (bool open = true; open && !stop_;) {
      pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const size_t room = i == 0 ? std::min(sizeof buf, cut_ - up) : sizeof buf;
        ssize_t r = ::recv(p[i].fd, buf, room, 0);
        if (r <= 0) {
          open = false;
          break;
        }
        {
          std::lock_guard<std::mutex> g(m_);
          (i == 0 ? link->from_client : link->from_server).append(buf, static_cast<size_t>(r));
        }
        if (::send(p[1 - i].fd, buf, static_cast<size_t>(r), MSG_NOSIGNAL) != r) open = false;
        if (i == 0 && (up += static_cast<size_t>(r)) >= cut_) open = false;
      }
    }
  }

  uint16_t target_;
  size_t cut_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::list<Link> links_;  // a list: a forwarder keeps a pointer to its own entry
  std::thread acceptor_;
  std::vector<std::thread> forwarders_;  // touched only by the acceptor, then by the destructor
};

}  // namespace vorn::testsupport
