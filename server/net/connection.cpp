// A connection's session (see connection.h): the transport and the login under the connection's
// admission, then the session's own steps.
#include "net/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "core/log.h"
#include "net/admission.h"
#include "net/server.h"
#include "net/throttle.h"
#include "net/transport.h"
#include "session/serve.h"
#include "session/state.h"

namespace vorn::server {
namespace {

using Clock = std::chrono::steady_clock;

// Reads the five bytes that choose the transport, within the login deadline.
void read_preamble(Session& s, char first5[5], Clock::time_point deadline) {
  size_t got = 0;
  while (got < 5) {
    int left = ms_until(deadline);
    int w = left == 0 ? 0 : s.rd.wait_input(left);
    if (w <= 0) throw SessionLost{w == 0 ? "no login in time" : "server stopping"};
    ssize_t r = s.tr.read(first5 + got, 5 - got);
    if (r <= 0) throw SessionLost{"connection closed before the login"};
    got += static_cast<size_t>(r);
  }
}

// Turns the connection away: one byte other than "K", then the end.
[[noreturn]] void refuse(Session& s, const char* why) {
  s.tr.write(&result::LOGIN_REFUSED, 1);
  throw SessionLost{why};
}

// The client's IPv4 address, host order; 0 for a socket without one (the fuzzer's socket pair).
uint32_t peer_address(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.sin_family != AF_INET) return 0;
  return ntohl(a.sin_addr.s_addr);
}

std::string dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// Waits for the turn the login throttle gives the attempt from address (a stop ends the wait);
// false with why when its turn would come after the login's deadline.
bool wait_for_turn(Server& sv, uint32_t address, Clock::time_point deadline, std::string& why) {
  const std::optional<Clock::time_point> turn = login_turn(sv.throttle, address, Clock::now(), deadline);
  if (!turn) {
    why = "too many failed logins from " + dotted(address) + ": no turn before the login's deadline";
    return false;
  }
  pause_unless_stopping(sv.stop_fd, ms_until(*turn));
  return true;
}

// The checks of a complete login: its turn, its verdict, a session slot. true holding a slot.
bool admit_login(Server& sv, Session& s, int fd, const LoginRequest& req, Clock::time_point deadline,
                 std::string& why) {
  const uint32_t address = peer_address(fd);
  if (!wait_for_turn(sv, address, deadline, why)) return false;
  switch (authorise(s, req, why)) {
    case Verdict::ACCEPTED: return take_session_slot(sv, req.user, why);
    case Verdict::WRONG_PASSWORD:
      if (login_failed(sv.throttle, address, Clock::now()))
        log_line(sv.cfg, std::to_string(FREE_FAILURES) + " failed logins from " + dotted(address) +
                             ": its attempts are now spaced " + std::to_string(ATTEMPT_SPACING.count()) +
                             " ms apart");
      return false;
    case Verdict::REFUSED: return false;
  }
  return false;
}

// From the accepted socket to an accepted login: the transport, the login text, its admission and
// its checks. Returns once "K" has gone, holding a session slot (counted); throws SessionLost
// otherwise (counted says whether a slot was taken all the same).
void log_in(Server& sv, Connection& conn, Session& s, bool& counted) {
  const auto deadline = Clock::now() + std::chrono::seconds(sv.cfg.login_timeout);
  char first5[5];
  read_preamble(s, first5, deadline);
  TransportStart ts = start_transport(sv, conn.fd, classify_preamble(first5), first5, deadline);
  // From here on the connection ends soon whatever comes, unless its client sends a login; one
  // that the listener closed to make room ends without a word in the log.
  if (!ts.ok) {
    if (!login_complete(conn)) throw SessionLost{"closed to make room for newer logins"};
    session_log(s, "refused: " + ts.why);
    refuse(s, "transport refused");
  }
  s.tr = ts.transport;
  LoginRequest req;
  std::string why;
  bool complete = read_login(s, ts.login_prefix, deadline, req, why);
  OPENSSL_cleanse(ts.login_prefix.data(), ts.login_prefix.size());
  // Once its whole login is here a connection is no longer one that may be closed to make room.
  if (!login_complete(conn)) throw SessionLost{"closed to make room for newer logins"};
  counted = complete && admit_login(sv, s, conn.fd, req, deadline, why);
  OPENSSL_cleanse(req.password.data(), req.password.size());
  req.password.clear();
  if (!counted) {
    session_log(s, "login refused (user '" + printable(req.user, 64) + "', database '" +
                       printable(req.database, 64) + "'): " + why);
    refuse(s, "login refused");
  }
  begin_session(s, std::move(req));
}

}  // namespace

void run_session(Server& sv, Connection& conn) {
  Session s(sv.cfg, sv.faults, sv.budget, sv.debug, sv.stop_fd);
  s.id = sv.next_session_id++;
  const int send_ms = sv.cfg.send_timeout * 1000;
  s.tr = plain_transport(conn.fd, send_ms);  // until the preamble has chosen the transport
  // A client that reads nothing makes a send wait: once a write has waited --send-timeout the send
  // fails, and the session ends like any other whose client went away.
  timeval tv{sv.cfg.send_timeout, 0};
  ::setsockopt(conn.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string why;
  bool logged_in = false, counted = false;
  try {
    log_in(sv, conn, s, counted);
    logged_in = true;
    serve(s);
  } catch (const SessionLost& e) { why = e.why; } catch (const std::exception& e) {
    // Out of memory or the like: this session ends, the server and the other sessions go on.
    why = std::string("internal error: ") + e.what();
  }
  if (logged_in) session_log(s, "ended: " + why);
  end_session(s);
  if (counted) release_session_slot(sv, s.login_user);
  connection_done(conn, [&] { s.tr.close(); });
}

void run_session(Server& sv, int fd) {
  std::shared_ptr<Connection> conn = admit(sv, fd);
  run_session(sv, *conn);
}

}  // namespace vorn::server
