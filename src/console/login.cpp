// The console's login and the printing of the client library's messages (see login.h).
#include "console/login.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "console/messages.h"
#include "console/text.h"
#include "platform/net.h"
#include "platform/output.h"

namespace vorn::console {
namespace {

const char* opt(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

}  // namespace

bool is_secure_mode(const std::string& mode) {
  static const char* const SECURE[] = {"ssl", "SSL", "tls", "TLS", "gmssl", "GMSSL"};
  for (const char* m : SECURE)
    if (mode == m) return true;
  return false;
}

bool logs_in_securely(const ConsoleState& st) {
  return st.conn ? client::connection_encrypted(st.conn.get()) : is_secure_mode(st.params.mode);
}

client::Connection* log_in(const ConnectParams& p, bool auto_commit, bool secure, LoginFailure* failure) {
  LoginFailure ignored;
  LoginFailure& f = failure ? *failure : ignored;
  f = LoginFailure{};
  return client::connect_server({.mode = p.mode.c_str(),
                                 .host = opt(p.host),
                                 .port = static_cast<uint16_t>(p.port),
                                 .database = opt(p.database),
                                 .user = opt(p.user),
                                 .password = opt(p.password),
                                 .encryptor = opt(p.encryptor),
                                 .char_set = "GBK",
                                 .auto_commit = auto_commit,
                                 .secure = secure,
                                 .fetch_on_demand = true,  // listings draw rows as they arrive
                                 .on_message = print_client_message,
                                 .failure = &f.why,
                                 .failure_errno = &f.sys_errno});
}

std::string login_failure_line(const ConnectParams& p, const LoginFailure& f) {
  const char* host = p.host ? p.host->c_str() : "";
  char line[512];
  line[0] = '\0';
  switch (f.why) {
    case client::ConnectFailure::NONE:
    case client::ConnectFailure::VALUES_REFUSED: break;
    case client::ConnectFailure::CONNECT_FAILED:
      if (f.sys_errno == ETIMEDOUT)
        std::snprintf(line, sizeof line, msg::REASON_CONNECT_TIMED_OUT, host, p.port,
                      client::LOGIN_TIME_LIMIT_MS / 1000);
      else if (f.sys_errno == 0)
        std::snprintf(line, sizeof line, msg::REASON_NO_ADDRESS, host, p.port);
      else
        std::snprintf(line, sizeof line, msg::REASON_CONNECT, host, p.port,
                      platform::net_error_text(f.sys_errno));
      break;
    case client::ConnectFailure::CONNECTION_LOST: return msg::REASON_CONNECTION_LOST;
    case client::ConnectFailure::LOGIN_REFUSED: return msg::REASON_LOGIN_REFUSED;
    case client::ConnectFailure::MODE_NOT_OFFERED:
      std::snprintf(line, sizeof line, msg::REASON_MODE_NOT_OFFERED, p.mode.c_str());
      break;
    case client::ConnectFailure::SECURE_FILES:
      std::snprintf(line, sizeof line, msg::REASON_SECURE_FILES, p.mode.c_str());
      break;
    case client::ConnectFailure::REVOCATION_LIST:
      std::snprintf(line, sizeof line, msg::REASON_REVOCATION_LIST,
                    iequals(p.mode, "gmssl") ? "gmssl/crl.pem" : "ssl/crl.pem");
      break;
    case client::ConnectFailure::SECURE_SESSION: return msg::REASON_SECURE_SESSION;
    case client::ConnectFailure::CERTIFICATE: return msg::REASON_CERTIFICATE;
    case client::ConnectFailure::CERTIFICATE_REVOKED: return msg::REASON_CERTIFICATE_REVOKED;
    case client::ConnectFailure::CERTIFICATE_ADDRESS: return msg::REASON_CERTIFICATE_ADDRESS;
    case client::ConnectFailure::TIMED_OUT:
      std::snprintf(line, sizeof line, msg::REASON_LOGIN_TIMED_OUT, client::LOGIN_TIME_LIMIT_MS / 1000);
      break;
  }
  return line;
}

namespace {

// A notice or warning from the server in `format` (one "%s"): up to its first NUL, escaped on a
// terminal. Through one buffer per thread, reused: a stream of them costs no allocation each.
void print_server_text(const char* format, std::string_view text) {
  thread_local std::string shown;
  if (text.empty())
    shown.clear();
  else
    shown.assign(text.data(), strnlen(text.data(), text.size()));
  if (platform::out_is_terminal()) platform::escape_controls(shown);
  platform::out_printf(format, shown.c_str());
  if (shown.capacity() > 65536) std::string().swap(shown);  // a huge text's memory goes back
}

}  // namespace

void print_client_message(const client::ClientMessage& m) {
  switch (m.kind) {
    case client::ClientMessageKind::SERVER_NOTICE: print_server_text(msg::SERVER_NOTICE, m.text); break;
    // A warning is written where it arrives, in its result line's form: the result's message line
    // leaves it out after the statement.
    case client::ClientMessageKind::SERVER_WARNING: print_server_text(msg::WARNING, m.text); break;
    case client::ClientMessageKind::FUNCTION_RETURN_NONE:
      platform::out_puts(msg::FUNCTION_RETURN_NONE);
      break;
    case client::ClientMessageKind::LOGIN_NOT_SENT:
      platform::out_printf(msg::LOGIN_NOT_SENT, std::string(m.text).c_str());
      break;
    case client::ClientMessageKind::SECURE_SETUP:
      platform::out_puts(std::string(m.text).c_str());  // exact, without a line end of its own
      break;
  }
}

void print_row_event(const result::RowEvent& e) {
  if (e.kind == result::RowEventKind::NOTICE) print_server_text(msg::SERVER_NOTICE, e.text);
  if (e.kind == result::RowEventKind::MESSAGE && e.level == result::MSG_WARNING)
    print_server_text(msg::WARNING, e.text);
}

}  // namespace vorn::console
