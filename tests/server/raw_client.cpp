/*
 * Speaks vornd's wire protocol from the client's side: it builds login and statement requests as
 * bytes and takes responses apart into tagged messages. A connection is opened first, then secured
 * if wanted, then logged in, and only then carries statements. Sending and exact reading each
 * choose between the secure session and the bare socket in one place, so the protocol code above
 * them is the same for both. A failed step leaves the socket open until close or the destructor.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/net.h"
#include "result/protocol.h"

namespace vorn::testraw {

// The string is given its length because the bytes hold zeros: be32(8) is 00 00 00 08.
std::string be32(int32_t v) {
  char b[4];
  result::store_be(b, v);
  return std::string(b, 4);
}
std::string be16(int16_t v) {
  char b[2];
  result::store_be(b, v);
  return std::string(b, 2);
}

std::string login_text(const std::string& db, const std::string& user, const std::string& pw, bool ac) {
  return "login database = " + db + " user='" + user + "' password='" + pw + "' auto_commit = '" +
         (ac ? "on" : "off") + "' version = '202'";
}

RawClient::~RawClient() {
  sec.reset();  // before the socket goes: the session gives it back in blocking mode
  if (fd >= 0) ::close(fd);
}

bool RawClient::start_secure(secure::Kind kind, SSL_CTX* tls, const tlcp::Context* ntls, char& reply,
                             std::string& why) {
  reply = 0;
  std::string r;
  // sec is still empty, so preamble and answer cross the bare socket. Exactly one byte is read:
  // what follows belongs to the handshake.
  if (!send_all(kind == secure::Kind::tls ? "~tls~" : "gmssl") || !read_exact(r, 1, 10000))
    return why = "no answer to the preamble", false;
  reply = r[0];
  if (reply != 'K') return why = "preamble refused", false;
  secure::SessionPtr s = kind == secure::Kind::tls ? secure::client_tls(tls, fd, "127.0.0.1")
                                                   : secure::client_tlcp(*ntls, fd, "127.0.0.1");
  if (!s) return why = "no session", false;
  if (!secure::handshake(*s, 10000)) {
    why = secure::last_error_text(*s);
    return false;
  }
  sec = std::move(s);
  return true;
}

bool RawClient::connect(uint16_t port) { return connect_from(port, "127.0.0.1"); }

bool RawClient::connect_from(uint16_t port, const char* source) {
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
    return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

void RawClient::close() {
  sec.reset();
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool RawClient::send_all(const std::string& b) {
  if (sec) return secure::write(*sec, b.data(), b.size()) == static_cast<long>(b.size());
  return vorn::platform::sock_send_all(fd, b.data(), b.size());
}

void RawClient::shutdown_write() { ::shutdown(fd, SHUT_WR); }

// One deadline covers all n bytes: with 10000 ms, a first piece after 3000 leaves 7000 for the
// rest. n = 0 succeeds without a read, which empty texts rely on; on false, out holds what came.
bool RawClient::read_exact(std::string& out, size_t n, int timeout_ms) {
  out.clear();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < n) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count());
    // A used-up deadline must not reach poll, which waits without limit on a negative timeout.
    if (left <= 0) return false;
    char buf[65536];
    ssize_t r = 0;
    if (sec) {
      secure::set_timeouts(*sec, left, left);
      // Asks for no more than is missing: nothing is kept between calls, so further bytes would be
      // lost to the next message.
      r = secure::read(*sec, buf, std::min(sizeof buf, n - out.size()));
    } else {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) return false;
      r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    }
    if (r <= 0) return false;
    out.append(buf, static_cast<size_t>(r));
  }
  return true;
}

bool RawClient::closed_within(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count());
    if (left <= 0) return false;
    char buf[4096];
    if (sec) {
      secure::set_timeouts(*sec, left, 0);
      if (secure::read(*sec, buf, sizeof buf) > 0) continue;
      // A secure read that fails for another reason than the deadline counts as closed.
      return secure::last_error(*sec) != secure::Failure::timeout;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return true;
  }
}

char RawClient::login(const std::string& db, const std::string& user, const std::string& pw, bool ac) {
  std::string text = login_text(db, user, pw, ac);
  if (sec) text.resize(256, '\0');  // the secure modes' login block
  if (!send_all(text)) return 0;
  std::string r;
  return read_exact(r, 1, 10000) ? r[0] : 0;
}

// The length leaves out the zero byte after the text: "select 1" goes out as "?", the length 8,
// the text, a zero byte and a parameter count of 0, 18 bytes in all.
bool RawClient::send_statement(const std::string& text) {
  // Appended piece by piece: g++ 12 sees a false overlap (-Wrestrict) in the chain of operator+.
  std::string req = "?";
  req += be32(static_cast<int32_t>(text.size()));
  req += text;
  req.push_back('\0');
  req += be32(0);
  return send_all(req);
}

// timeout_ms bounds each read, not the whole response. The closing "K" is stored as well, so a
// complete response is never empty.
bool RawClient::read_response(std::vector<Message>& out, int timeout_ms) {
  out.clear();
  std::string b;
  auto i32 = [&](int32_t& v) {
    if (!read_exact(b, 4, timeout_ms)) return false;
    v = result::load_be<int32_t>(b.data());
    return true;
  };
  auto text = [&](std::string& t) {
    int32_t n;
    // Checked before the cast, where a negative length would become a huge size; the cap is 64
    // MiB.
    if (!i32(n) || n < 0 || n > (64 << 20)) return false;
    return read_exact(t, static_cast<size_t>(n), timeout_ms);
  };
  while (true) {
    if (!read_exact(b, 1, timeout_ms)) return false;
    Message m;
    m.tag = b[0];
    switch (m.tag) {
      case 'K': out.push_back(m); return true;
      case 'E':
      case 'W':
      case 'M':
      case 'F':
      case 'I':
        if (!text(m.text)) return false;
        break;
      case 'U':
      case 'D':
        if (!i32(m.count)) return false;
        break;
      case 'O': {
        int32_t a, n;
        if (!i32(a) || !i32(n)) return false;
        if (n > 0 && !read_exact(m.text, static_cast<size_t>(n), timeout_ms)) return false;
        break;
      }
      // Stored at once, not at the loop's end, so that the rows that follow can be added to it. Of
      // the three numbers per column only the first, the type, is kept.
      case 'A': {
        int32_t c;
        if (!i32(c)) return false;
        for (int k = 0; k < c; ++k) {
          std::string name;
          int32_t t, p, f;
          if (!text(name) || !i32(t) || !i32(p) || !i32(f)) return false;
          m.columns.push_back(name);
          m.types.push_back(t);
        }
        out.push_back(m);
        continue;
      }
      // A row carries no field count: the columns of the "A" just before tell how many texts to
      // read.
      case 'R': {
        if (out.empty() || out.back().tag != 'A') return false;
        std::vector<std::string> row;
        for (size_t k = 0; k < out.back().columns.size(); ++k) {
          std::string v;
          if (!text(v)) return false;
          row.push_back(v);
        }
        out.back().rows.push_back(row);
        continue;
      }
      default: return false;
    }
    out.push_back(m);
  }
}

// An "E" from the server still sets ok to true; false means that no complete response came.
std::vector<Message> RawClient::run(const std::string& text, bool* ok) {
  std::vector<Message> r;
  bool good = send_statement(text) && read_response(r);
  if (ok) *ok = good;
  return r;
}

}  // namespace vorn::testraw
