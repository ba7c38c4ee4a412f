// A session's life (see serve.h): the login, the request loop with the idle limit, the debug
// pipe's output, and the release of everything at the end.
#include "session/serve.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "core/budget.h"
#include "core/config.h"
#include "core/faults.h"
#include "engine/database.h"
#include "engine/sql.h"
#include "session/debug_pipe.h"
#include "session/state.h"
#include "session/statements.h"
#include "session/users.h"

namespace vorn::server {
namespace {

constexpr size_t LOGIN_MAX = 4096;  // far above the client's login buffer
static_assert(LOGIN_MAX > result::LOGIN_BUFFER_SIZE);

using Clock = std::chrono::steady_clock;

}  // namespace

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
    int left = ms_until(deadline);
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

Verdict authorise(Session& s, const LoginRequest& req, std::string& why) {
  if (refuse_login_fault(s.faults)) {
    why = "refused by --fault-refuse-logins";
    return Verdict::REFUSED;
  }
  if (!check_password(s.cfg, req.user, req.password)) {
    why = "unknown user or wrong password";
    return Verdict::WRONG_PASSWORD;
  }
  return open_database(s.engine, req.database, why) ? Verdict::ACCEPTED : Verdict::REFUSED;
}

void begin_session(Session& s, LoginRequest&& req) {
  s.user = s.login_user = req.user;
  s.engine.auto_commit = req.auto_commit;
  if (req.lock_timeout > 0) set_lock_timeout(s.engine, req.lock_timeout);
  s.login = std::move(req);
  if (!s.tr.write(&result::LOGIN_ACCEPTED, 1)) throw SessionLost{"send failed"};
  session_log(s, printable(s.user, 64) + " logged in to " + s.engine.database);
}

void end_session(Session& s) {
  if (s.debug) debug_unsubscribe(s.debug_pipe, s.debug);
  close_database(s.engine);
}

namespace {

// The drop and delay faults of a statement text, before it runs: a drop closes the connection
// without an answer; a delay is waited out (a stop ends it).
void apply_statement_faults(Session& s, const std::string& text) {
  StatementFault f = statement_fault(s.faults, text);
  if (!f.dropped_at.empty()) {
    session_log(s, "fault: connection dropped at a statement holding '" + printable(f.dropped_at, 60) + "'");
    s.tr.close();
    throw SessionLost{"fault injection: connection dropped at a statement"};
  }
  pause_unless_stopping(s.rd.stop_fd, f.delay_ms);
}

// What a statement text holds for SQLite: nothing to run (blanks, or only NUL bytes: an empty
// script section is not a failure), or a NUL byte among the statements, where SQLite would stop
// reading and a session would never reach the rest.
enum class TextKind { STATEMENTS, NOTHING, HOLDS_NUL };
TextKind text_kind(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return TextKind::STATEMENTS;
  for (unsigned char c : text)
    if (c != '\0' && !std::isspace(c)) return TextKind::HOLDS_NUL;
  return TextKind::NOTHING;
}

// Executes one statement request (text and parameters) and writes its response, ending in "K".
// Every statement passes the debug pipe and the faults first.
void execute_request(Session& s, const std::string& text, std::vector<Param>& params) {
  std::string line = "session " + std::to_string(s.id) + " " + s.user + "@" + s.engine.database + ": ";
  line.append(text, 0, std::min<size_t>(text.size(), 4000));
  debug_publish(s.debug_pipe, s.login_user, line);
  s.engine.refusal.clear();
  apply_statement_faults(s, text);
  begin_request(s.engine, text);

  // Session statements are matched on the text without its trailing ";" and blanks.
  std::string_view t(text);
  while (!t.empty() && (t.back() == ';' || std::isspace(static_cast<unsigned char>(t.back()))))
    t.remove_suffix(1);
  const TextKind kind = text_kind(text);
  Handled h = Handled::YES;
  if (kind == TextKind::HOLDS_NUL)
    s.wr.message(result::TAG_ERROR, "statement text holds a NUL byte");
  else if (kind == TextKind::STATEMENTS)
    h = params.empty() ? session_statement(s, t) : Handled::NO;
  if (h == Handled::NO) run_sql(s.engine, text, params);
  if (h != Handled::YES_NO_END) s.wr.tag(result::TAG_END);
  s.wr.flush();
  s.wr.limit = -1;
  s.engine.request_text = {};
}

// Reads n bytes of a request into dst when fits, else reads past them: a request refused for the
// memory budget is still read to its end, so that the session can go on after its "E".
void take_or_skip(Session& s, std::string& dst, size_t n, bool fits) {
  const int to = s.cfg.request_timeout * 1000;
  if (fits)
    s.rd.read_append(dst, n, to);
  else
    s.rd.skip(n, to);
}

// The statement text of a request after its "?" tag, within --max-statement; fits stays true
// while hold could take its bytes from the budget.
void read_statement_text(Session& s, BudgetHold& hold, std::string& text, bool& fits) {
  const Config& cfg = s.cfg;
  const int to = cfg.request_timeout * 1000;
  int32_t len = s.rd.read_i32(to);
  if (len < 0 || len > cfg.max_statement) {
    fail_request(s.wr,
                 "statement of " + std::to_string(len) + " bytes refused: the limit is " +
                     std::to_string(cfg.max_statement) + " bytes",
                 "statement length out of bounds");
  }
  fits = hold.hold_at_least(len);
  take_or_skip(s, text, static_cast<size_t>(len), fits);
  if (s.rd.read_u8(to) != '\0') {
    fail_request(s.wr, "malformed statement request: the text does not end with a zero byte",
                 "malformed statement request");
  }
}

// The parameters after the text, within --max-param each and --max-params-total in all.
void read_params(Session& s, BudgetHold& hold, std::vector<Param>& params, bool& fits) {
  const Config& cfg = s.cfg;
  const int to = cfg.request_timeout * 1000;
  int32_t n = s.rd.read_i32(to);
  if (n < 0 || static_cast<uint32_t>(n) > MAX_PARAMS) {
    fail_request(s.wr, "malformed statement request: " + std::to_string(n) + " parameters",
                 "parameter count out of bounds");
  }
  params.resize(static_cast<size_t>(n));
  int64_t total = 0;
  for (auto& p : params) {
    s.rd.read_i16(to);
    s.rd.read_i16(to);
    p.type = s.rd.read_i16(to);
    int32_t plen = s.rd.read_i32(to);
    total += plen;
    if (plen < 0 || plen > cfg.max_param || total > cfg.max_params_total) {
      fail_request(s.wr,
                   "parameter of " + std::to_string(plen) + " bytes refused: the limit is " +
                       std::to_string(cfg.max_param) + " bytes per parameter",
                   "parameter length out of bounds");
    }
    fits = fits && hold.hold_at_least(hold.held + plen);
    take_or_skip(s, p.data, static_cast<size_t>(plen), fits);
  }
}

// Reads one statement request after its "?" tag and executes it; one that would pass the memory
// budget is read to its end and refused.
void serve_statement(Session& s) {
  BudgetHold hold(s.budget);
  std::string text;
  std::vector<Param> params;
  bool fits = true;
  read_statement_text(s, hold, text, fits);
  read_params(s, hold, params, fits);
  if (fits) return execute_request(s, text, params);
  session_log(s, "request refused: the memory budget (--memory-budget) is used up");
  s.wr.message(result::TAG_ERROR, BUDGET_REFUSAL);
  s.wr.tag(result::TAG_END);
  s.wr.flush();
}

// Writes the queued debug lines of a debug-pipe session.
void drain_debug(Session& s) {
  char sink[256];
  while (::read(s.debug->wake[0], sink, sizeof sink) > 0) {}
  std::string lines;
  debug_take(*s.debug, lines);
  s.wr.bytes(lines.data(), lines.size());
  s.wr.flush();
}

}  // namespace

void serve(Session& s) {
  const Config& cfg = s.cfg;
  while (true) {
    // A debug-pipe session only receives; the idle limit is for sessions that run statements.
    // The limit may be longer than one poll can wait: the wait goes on in pieces until it ends.
    bool limited = cfg.max_idle > 0 && !s.debug;
    auto idle_end = Clock::now() + std::chrono::seconds(cfg.max_idle);
    bool debug_ready = false;
    int w;
    do {
      w = s.rd.wait_input(limited ? ms_until(idle_end) : -1, s.debug ? s.debug->wake[0] : -1, &debug_ready);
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
        fail_request(s.wr, t, "unknown request tag");
      }
    }
  }
}

}  // namespace vorn::server
