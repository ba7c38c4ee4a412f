// A TCP proxy for tests that must lose an answer the server has already acted on: it listens on
// 127.0.0.1 (a port of its own choosing), forwards every connection to the server given, and,
// when asked, lets the next request holding a marker text reach the server, then swallows the
// first bytes of the answer and cuts both sides. The server has run the statement by then (it
// answers only after running it); the client sees a connection lost before any answer.
// Header-only; no link dependency.
//
//   vorn::testsupport::FaultProxy proxy("127.0.0.1", srv.port());
//   proxy.lose_answer_to("LOSEME");   // once; call again for another
//   proxy.lose_answers_to({"LOSEME", "again"});  // each in turn: the second after the first is spent
//   proxy.refuse_new_connections(true);  // logins through the proxy fail until it is cleared
//   connect the client to 127.0.0.1:proxy.port() ...
//
// The marker is looked for in the plain bytes of the requests, so it works with the plain
// transport only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::testsupport {

class FaultProxy {
 public:
  FaultProxy(const std::string& host, uint16_t server_port) : server_port_(server_port) {
    ::inet_pton(AF_INET, host.c_str(), &server_addr_);
    if (::pipe(stop_) != 0) return;
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FaultProxy() {
    if (stop_[1] >= 0) { [[maybe_unused]] ssize_t w = ::write(stop_[1], "x", 1); }
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : pumps_) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (int fd : stop_)
      if (fd >= 0) ::close(fd);
  }
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // 0 when the proxy could not listen.
  uint16_t port() const { return port_; }

  // The answer to the next request (on any connection) whose bytes hold `marker` is swallowed
  // and that connection cut. One marker at a time; a new call replaces an unspent one.
  void lose_answer_to(std::string marker) { lose_answers_to({std::move(marker)}); }

  // As lose_answer_to for each marker in turn: a marker is looked for only in the requests after
  // the one before it was spent (a reconnection's replay, say). Replaces any unspent markers.
  void lose_answers_to(std::vector<std::string> markers) {
    std::lock_guard<std::mutex> g(mu_);
    markers_ = std::deque<std::string>(markers.begin(), markers.end());
  }

  // While set, new connections are accepted and closed at once (a login through the proxy fails).
  void refuse_new_connections(bool on) { refusing_.store(on); }

  // Every byte the clients sent to the server so far, all connections in arrival order.
  std::string requests() const {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

  // How many answers were swallowed so far.
  int answers_lost() const { return lost_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (refusing_.load()) {
        ::close(client);
        continue;
      }
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(server_port_);
      a.sin_addr = server_addr_;
      if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      pumps_.emplace_back([this, client, server] { pump(client, server); });
    }
  }

  // True when the current marker turns up in `window` (the tail of the requests so far); spends
  // it, and the next one is looked for from then on.
  bool spend_marker(std::string& window, const char* bytes, size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    requests_.append(bytes, n);
    if (markers_.empty()) {
      window.clear();
      return false;
    }
    const std::string& marker = markers_.front();
    if (window.find(marker) != std::string::npos) {
      markers_.pop_front();
      window.clear();
      return true;
    }
    if (window.size() > marker.size()) window.erase(0, window.size() - marker.size());
    return false;
  }

  static bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  void pump(int client, int server) {
    std::string window;
    bool losing = false;
    char buf[65536];
    for (;;) {
      pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) continue;
      if (p[2].revents) break;
      if (p[0].revents) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        window.append(buf, static_cast<size_t>(n));
        if (spend_marker(window, buf, static_cast<size_t>(n))) losing = true;
        if (!send_all(server, buf, static_cast<size_t>(n))) break;
      }
      if (p[1].revents) {
        ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (losing) {  // the server answered, so it has run the statement: the answer goes nowhere
          ++lost_;
          break;
        }
        if (!send_all(client, buf, static_cast<size_t>(n))) break;
      }
    }
    ::close(client);
    ::close(server);
  }

  uint16_t server_port_;
  in_addr server_addr_{};
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // touched by the acceptor thread only, joined after it ended
  mutable std::mutex mu_;
  std::deque<std::string> markers_;
  std::string requests_;
  std::atomic<int> lost_{0};
  std::atomic<bool> refusing_{false};
};

}  // namespace vorn::testsupport
