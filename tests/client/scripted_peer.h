// A scripted peer for client tests: a tiny server on 127.0.0.1 (port chosen by the system) that
// accepts connections on a thread of its own and runs a script on each accepted socket: read what
// the client sends, answer with canned bytes, close. Every wait is bounded, so a test whose client
// misbehaves fails instead of hanging. Header-only.
//
//   ScriptedPeer peer([](PeerSocket& s) {
//     std::string login = s.read_until("version = '202'");
//     s.send("K");
//     s.send(Response().tag('K').bytes());
//   });
//   Connection* c = connect_server(nullptr, "127.0.0.1", peer.port(), ...);
//   peer.join();                  // waits (bounded) for the script(s) to finish
//
// Also here: Response, a builder for server response bytes (tags, big-endian int32, texts, rows),
// statement_request, the bytes of a client request, and PairedConnection, a Connection on one end
// of a socket pair.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/connection.h"
#include "client/internal.h"
#include "client/wire.h"
#include "result/protocol.h"
#include "platform/net.h"

namespace vorn::testpeer {

constexpr int WAIT_MS = 10000;  // the longest any single peer wait may take

// One accepted (or paired) socket with bounded reads. Reads record everything received in `got`.
struct PeerSocket {
  int fd = -1;
  std::string got;
  bool closed_by_client = false;  // a read saw the client's end of stream

  // Waits up to ms for bytes; appends what one recv gives. False on time-out or end of stream.
  bool read_some(int ms = WAIT_MS) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[65536];
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) {
      closed_by_client = true;
      return false;
    }
    got.append(buf, static_cast<size_t>(r));
    return true;
  }
  // Reads until `got` holds at least n bytes from offset `from`; returns those n bytes (or fewer on
  // time-out or end of stream) and removes nothing.
  std::string read_exact(size_t n, size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (got.size() < from + n && std::chrono::steady_clock::now() < deadline)
      if (!read_some(50) && closed_by_client) break;
    return got.substr(from, n);
  }
  // Reads until `got` contains marker; returns everything up to and including it ("" on time-out).
  std::string read_until(const std::string& marker) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    size_t at;
    while ((at = got.find(marker)) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      if (!read_some(50) && closed_by_client) break;
    return at == std::string::npos ? std::string() : got.substr(0, at + marker.size());
  }
  // Waits (bounded) until the client closes its end; true when it did. Collects what arrives.
  bool wait_for_close(int ms = WAIT_MS) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!closed_by_client && std::chrono::steady_clock::now() < deadline) read_some(50);
    return closed_by_client;
  }
  // Collects whatever arrives within ms (no error when nothing does).
  void drain(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!closed_by_client && std::chrono::steady_clock::now() < deadline) read_some(20);
  }
  bool send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t w = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~PeerSocket() { close(); }
};

// Listens on 127.0.0.1:0 and runs `script` on each of the next `connections` accepted sockets.
class ScriptedPeer {
 public:
  using Script = std::function<void(PeerSocket&)>;

  explicit ScriptedPeer(Script script, int connections = 1) : script_(std::move(script)) {
    listener_ = platform::tcp_listen(platform::loopback_address(), 0, 8);
    port_ = platform::local_port(listener_);
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        int fd = platform::tcp_accept(listener_, WAIT_MS);
        if (fd < 0) break;
        accepted_.fetch_add(1);
        PeerSocket s;
        s.fd = fd;
        script_(s);
        transcripts_.push_back(s.got);
      }
    });
  }
  ~ScriptedPeer() {
    join();
    platform::sock_close(listener_);
  }
  uint16_t port() const { return port_; }
  // Waits for the scripts to finish (each of their waits is bounded).
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  int accepted() const { return accepted_.load(); }
  // What the client sent on each connection, after join().
  const std::vector<std::string>& transcripts() const { return transcripts_; }

 private:
  Script script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::vector<std::string> transcripts_;
  std::thread thread_;
};

// Server response bytes, built item by item.
class Response {
 public:
  Response& tag(char t) {
    b_ += t;
    return *this;
  }
  Response& i32(int32_t v) {
    char x[4];
    result::store_be(x, v);
    b_.append(x, 4);
    return *this;
  }
  Response& i16(int16_t v) {
    char x[2];
    result::store_be(x, v);
    b_.append(x, 2);
    return *this;
  }
  Response& raw(const std::string& s) {
    b_ += s;
    return *this;
  }
  Response& text(const std::string& s) {
    i32(static_cast<int32_t>(s.size()));
    b_ += s;
    return *this;
  }
  // "A" and a column list of (name, type) with precision -1 and flags 0.
  Response& columns(const std::vector<std::pair<std::string, int32_t>>& cols) {
    tag('A').i32(static_cast<int32_t>(cols.size()));
    for (auto& [name, type] : cols) text(name).i32(type).i32(-1).i32(0);
    return *this;
  }
  // "R" and the given values, each framed by its length.
  Response& row(const std::vector<std::string>& values) {
    tag('R');
    for (auto& v : values) text(v);
    return *this;
  }
  const std::string& bytes() const { return b_; }
  size_t size() const { return b_.size(); }

 private:
  std::string b_;
};

// Big-endian bytes of an integer, for row values.
template <typename T>
std::string be(T v) {
  std::string s(sizeof(T), '\0');
  result::store_be(s.data(), v);
  return s;
}

// The head of a statement request as the client sends it: "?", the text's length, the text and its
// zero byte. The parameter count (an int32) follows it on the wire.
inline std::string statement_request(const std::string& text) {
  std::string s = "?";
  s.append(be<int32_t>(static_cast<int32_t>(text.size()))).append(text).push_back('\0');
  return s;
}

// A Connection on one end of a fresh socket pair (plain transport, receive buffer on, as after a
// login; the session's options as given), with the other end given to the test as a PeerSocket.
struct PairedConnection {
  client::Connection* c = nullptr;
  PeerSocket peer;
  explicit PairedConnection(const client::ConnectOptions& options = {}) {
    platform::net_startup();
    platform::Socket pair[2];
    if (!platform::socket_pair(pair)) return;
    c = client::connection_on_socket(pair[0], options);
    peer.fd = pair[1];
  }
  ~PairedConnection() { client::close_connection(c); }
  PairedConnection(const PairedConnection&) = delete;
  PairedConnection& operator=(const PairedConnection&) = delete;
};

}  // namespace vorn::testpeer
