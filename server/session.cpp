// A session's life: the login (bounded in size and time), the request loop with the idle limit,
// the debug pipe's output, and the release of everything at the end.
#include "session.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "admission.h"
#include "database.h"
#include "faults.h"
#include "session_statements.h"
#include "sql.h"

namespace vorn::server {
namespace {

constexpr size_t LOGIN_MAX = 4096;  // far above the client's login buffer
static_assert(LOGIN_MAX > result::LOGIN_BUFFER_SIZE);

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return d <= 0 ? 0 : static_cast<int>(std::min<int64_t>(d, 1 << 30));
}

// Reads bytes until the login text parses, within LOGIN_MAX bytes and the deadline. The text holds
// the password: it lives only in wiped memory (secret.h), and so does every piece read.
bool read_login(Session& s, const std::string& prefix, Clock::time_point deadline, LoginRequest& out,
                std::string& why) {
  SecretText text;
  text.reserve(LOGIN_MAX);
  text.append(prefix);
  char buf[512];
  struct Wipe {
    char* p;
    size_t n;
    ~Wipe() { OPENSSL_cleanse(p, n); }
  } wipe{buf, sizeof buf};
  while (true) {
    LoginParse p = parse_login(text, out, &why);
    if (p == LoginParse::COMPLETE) return true;
    if (p == LoginParse::MALFORMED) return false;
    if (text.size() >= LOGIN_MAX) {
      why = "login text too long";
      return false;
    }
    int left = ms_left(deadline);
    if (left == 0) {
      why = "login not complete in time";
      return false;
    }
    int w = s.rd.wait_input(left);
    if (w <= 0) {
      why = w == 0 ? "login not complete in time" : "server stopping";
      return false;
    }
    size_t want = std::min(sizeof buf, LOGIN_MAX - text.size());
    ssize_t r = s.tr.read(buf, want);
    if (r <= 0) {
      why = "connection closed during the login";
      return false;
    }
    text.append(buf, static_cast<size_t>(r));
  }
}

// The login verdict, checked in an order that gives nothing away: the reply is the same byte for
// every refusal; only the log says why.
bool authorise(Session& s, const LoginRequest& req, std::string& why) {
  if (refuse_login_fault(s.sv)) {
    why = "refused by --fault-refuse-logins";
    return false;
  }
  if (!check_password(s.sv.cfg, req.user, req.password)) {
    why = "unknown user or wrong password";
    return false;
  }
  if (!open_database(s, req.database, why)) return false;
  return true;
}

// Executes one statement request (text and parameters) and writes its response, ending in "K".
// Every statement passes the debug pipe and the faults first.
void execute_request(Session& s, const std::string& text, std::vector<Param>& params) {
  std::string line = "session " + std::to_string(s.id) + " " + s.user + "@" + s.database + ": ";
  line.append(text, 0, std::min<size_t>(text.size(), 4000));
  debug_publish(s.sv, s.login_user, line);
  s.refusal.clear();
  statement_faults(s, text);
  s.request_text = text;
  s.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.sv.cfg.statement_timeout_ms);

  // Session statements are matched on the text without its trailing ";" and blanks.
  std::string_view t(text);
  while (!t.empty() && (t.back() == ';' || std::isspace(static_cast<unsigned char>(t.back()))))
    t.remove_suffix(1);
  Handled h = params.empty() ? session_statement(s, t) : Handled::NO;
  if (h == Handled::NO) run_sql(s, text, params);
  if (h != Handled::YES_NO_END) s.wr.tag(result::TAG_END);
  s.wr.flush();
  s.wr.limit = -1;
  s.request_text = {};
}

// Reads one statement request after its "?" tag and executes it.
void serve_statement(Session& s) {
  const Config& cfg = s.sv.cfg;
  int to = cfg.request_timeout * 1000;
  int32_t len = s.rd.read_i32(to);
  if (len < 0 || len > cfg.max_statement) {
    fail_request(s,
                 "statement of " + std::to_string(len) + " bytes refused: the limit is " +
                     std::to_string(cfg.max_statement) + " bytes",
                 "statement length out of bounds");
  }
  std::string text;
  s.rd.read_append(text, static_cast<size_t>(len) + 1, to);
  if (text.back() != '\0') {
    fail_request(s, "malformed statement request: the text does not end with a zero byte",
                 "malformed statement request");
  }
  text.pop_back();
  int32_t n = s.rd.read_i32(to);
  if (n < 0 || static_cast<uint32_t>(n) > MAX_PARAMS) {
    fail_request(s, "malformed statement request: " + std::to_string(n) + " parameters",
                 "parameter count out of bounds");
  }
  std::vector<Param> params(static_cast<size_t>(n));
  int64_t total = 0;
  for (auto& p : params) {
    s.rd.read_i16(to);
    s.rd.read_i16(to);
    p.type = s.rd.read_i16(to);
    int32_t plen = s.rd.read_i32(to);
    total += plen;
    if (plen < 0 || plen > cfg.max_param || total > cfg.max_params_total) {
      fail_request(s,
                   "parameter of " + std::to_string(plen) + " bytes refused: the limit is " +
                       std::to_string(cfg.max_param) + " bytes per parameter",
                   "parameter length out of bounds");
    }
    s.rd.read_append(p.data, static_cast<size_t>(plen), to);
  }
  execute_request(s, text, params);
}

// Writes the queued debug lines of a debug-pipe session.
void drain_debug(Session& s) {
  char sink[256];
  while (::read(s.debug->wake[0], sink, sizeof sink) > 0) {}
  std::deque<std::string> lines;
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> g(s.debug->mu);
    lines.swap(s.debug->lines);
    dropped = s.debug->dropped;
    s.debug->dropped = 0;
  }
  if (dropped) {
    std::string note = "(vornd: " + std::to_string(dropped) + " debug lines dropped)\r\n";
    s.wr.bytes(note.data(), note.size());
  }
  for (auto& l : lines) s.wr.bytes(l.data(), l.size());
  s.wr.flush();
}

// The request loop. Returns when the client leaves, the session idles out or vornd stops.
void serve(Session& s) {
  const Config& cfg = s.sv.cfg;
  while (true) {
    // A debug-pipe session only receives; the idle limit is for sessions that run statements.
    // The limit may be longer than one poll can wait: the wait goes on in pieces until it ends.
    bool limited = cfg.max_idle > 0 && !s.debug;
    auto idle_end = Clock::now() + std::chrono::seconds(cfg.max_idle);
    bool debug_ready = false;
    int w;
    do {
      w = s.rd.wait_input(limited ? ms_left(idle_end) : -1, s.debug ? s.debug->wake[0] : -1, &debug_ready);
    } while (w == 0 && Clock::now() < idle_end);
    if (w < 0) throw SessionLost{"server stopping"};
    if (w == 0) throw SessionLost{"idle limit reached"};
    if (debug_ready) drain_debug(s);
    if (s.rd.buffered() == 0 && !(s.tr.pending && s.tr.pending())) {
      // Only the wake pipe fired, or the socket has news (data or end).
      pollfd p{s.tr.fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) continue;
    }
    uint8_t tag = s.rd.read_u8(cfg.request_timeout * 1000);
    switch (tag) {
      case result::TAG_STATEMENT: serve_statement(s); break;
      case result::TAG_CANCEL:  // a late cancel request of a row transfer that has already ended
        break;
      default: {
        char t[80];
        std::snprintf(t, sizeof t, "unknown request tag 0x%02X: the connection is closed", tag);
        fail_request(s, t, "unknown request tag");
      }
    }
  }
}

}  // namespace

void fail_request(Session& s, const std::string& text, const char* why) {
  s.wr.message(result::TAG_ERROR, text);
  s.wr.tag(result::TAG_END);
  s.wr.flush();
  throw SessionLost{why};
}

void session_log(const Session& s, const std::string& text) {
  log_line(s.sv, "session " + std::to_string(s.id) + ": " + text);
}

void run_session(Server& sv, Connection& conn) {
  Session s(sv);
  const int fd = conn.fd;
  s.id = sv.next_session_id++;
  s.rd.stop_fd = sv.stop_fd;
  s.tr = plain_transport(fd, sv.cfg.send_timeout * 1000);  // until the preamble has chosen the transport
  // A client that reads nothing makes a send wait: after --send-timeout without progress the send
  // fails, and the session ends like any other whose client went away.
  timeval tv{sv.cfg.send_timeout, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto deadline = Clock::now() + std::chrono::seconds(sv.cfg.login_timeout);
  std::string why;
  bool logged_in = false, counted = false;
  try {
    char first5[5];
    size_t got = 0;
    while (got < 5) {
      int left = ms_left(deadline);
      int w = left == 0 ? 0 : s.rd.wait_input(left);
      if (w <= 0) throw SessionLost{w == 0 ? "no login in time" : "server stopping"};
      ssize_t r = s.tr.read(first5 + got, 5 - got);
      if (r <= 0) throw SessionLost{"connection closed before the login"};
      got += static_cast<size_t>(r);
    }
    TransportStart ts = start_transport(sv, fd, classify_preamble(first5), first5, deadline);
    // From here on the connection ends soon whatever comes, unless its client sends a login; one
    // that the listener closed to make room ends without a word in the log.
    if (!ts.ok) {
      if (!login_complete(conn)) throw SessionLost{"closed to make room for newer logins"};
      session_log(s, "refused: " + ts.why);
      s.tr.write(&result::LOGIN_REFUSED, 1);
      throw SessionLost{"transport refused"};
    }
    s.tr = ts.transport;
    LoginRequest req;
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
      s.tr.write(&result::LOGIN_REFUSED, 1);
      throw SessionLost{"login refused"};
    }
    s.user = s.login_user = req.user;
    s.auto_commit = req.auto_commit;
    if (req.lock_timeout > 0) sqlite3_busy_timeout(s.db, req.lock_timeout);
    s.login = std::move(req);
    if (!s.tr.write(&result::LOGIN_ACCEPTED, 1)) throw SessionLost{"send failed"};
    logged_in = true;
    session_log(s, printable(s.user, 64) + " logged in to " + s.database);
    serve(s);
  } catch (const SessionLost& e) { why = e.why; } catch (const std::exception& e) {
    // Out of memory or the like: this session ends, the server and the other sessions go on.
    why = std::string("internal error: ") + e.what();
  }
  if (logged_in) session_log(s, "ended: " + why);
  if (s.debug) debug_unsubscribe(sv, s.debug);
  close_database(s);
  if (counted) release_session_slot(sv);
  connection_done(conn, [&] { s.tr.close(); });
}

void run_session(Server& sv, int fd) {
  std::shared_ptr<Connection> conn = admit(sv, fd);
  run_session(sv, *conn);
}

}  // namespace vorn::server
