// A connection's session (see connection.h): the transport and the login under the connection's
// admission, then the session's own steps.
#include "net/connection.h"

#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "net/admission.h"
#include "net/server.h"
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
  if (complete && authorise(s, req, why)) {
    counted = take_session_slot(sv);
    if (!counted) why = std::to_string(sv.cfg.max_sessions) + " sessions already (--max-sessions)";
  }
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
  Session s(sv.cfg, sv.faults, sv.debug, sv.stop_fd);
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
  if (counted) release_session_slot(sv);
  connection_done(conn, [&] { s.tr.close(); });
}

void run_session(Server& sv, int fd) {
  std::shared_ptr<Connection> conn = admit(sv, fd);
  run_session(sv, *conn);
}

}  // namespace vorn::server
