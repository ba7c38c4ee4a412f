// The console's login and the printing of the client library's messages (see login.h).
#include "console/login.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "console/messages.h"
#include "console/text.h"
#include "platform/net.h"
#include "platform/output.h"

namespace vorn::console {
namespace {

// The result borrows from s and is valid only while s lives unchanged. An absent value becomes
// null, whereas a present but empty one stays a pointer to "".
const char* opt(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

// The folder a secure mode reads its files from, as the working folder makes it absolute: the
// files are relative to it, and a user who started the console elsewhere must see where it looked.
std::string certificate_folder(const std::string& mode) {
  const char* folder = iequals(mode, "gmssl") ? "gmssl/" : "ssl/";
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return folder;
  std::string out = cwd.generic_string();
  if (out.empty() || out.back() != '/') out.push_back('/');
  return out + folder;
}

}  // namespace

bool is_secure_mode(const std::string& mode) {
  // Mixed case matches no entry: "ssl" and "SSL" give true, "Ssl" gives false.
  static const char* const SECURE[] = {"ssl", "SSL", "tls", "TLS", "gmssl", "GMSSL"};
  for (const char* m : SECURE)
    if (mode == m) return true;
  return false;
}

bool is_known_mode(const std::string& mode) { return iequals(mode, "NSSL") || is_secure_mode(mode); }

bool logs_in_securely(const ConsoleState& st) {
  // With a connection present the mode text is not looked at, so an unencrypted connection gives
  // false even when params.mode is "ssl".
  return st.conn ? client::connection_encrypted(st.conn.get()) : is_secure_mode(st.params.mode);
}

client::Connection* log_in(const ConnectParams& p, bool auto_commit, bool secure, LoginFailure* failure,
                           LoginMessages* held) {
  LoginFailure ignored;
  LoginFailure& f = failure ? *failure : ignored;
  f = LoginFailure{};
  // The Connection keeps the callback: only the login's own messages are held, and only while
  // `held` exists; from the login's end on they are printed as they arrive.
  auto holding = std::make_shared<LoginMessages*>(held);
  client::MessageCallback on_message = [holding](const client::ClientMessage& m) {
    LoginMessages* h = *holding;
    if (!h) return print_client_message(m);
    const std::string text = client_message_text(m);
    h->as_printed += text;
    h->as_lines += text;
    if (!text.empty() && text.back() != '\n') h->as_lines += "\r\n";
  };
  client::Connection* c =
      client::connect_server({.mode = p.mode.c_str(),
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
                              .on_message = std::move(on_message),
                              .failure = &f.why,
                              .failure_errno = &f.sys_errno});
  *holding = nullptr;
  return c;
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
      return printf_text(msg::REASON_SECURE_FILES, p.mode.c_str(), certificate_folder(p.mode).c_str());
    case client::ConnectFailure::REVOCATION_LIST:
      return printf_text(msg::REASON_REVOCATION_LIST,
                         iequals(p.mode, "gmssl") ? "gmssl/crl.pem" : "ssl/crl.pem");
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

thread_local std::string warning_heading;

// A warning is written where it arrives, in its result line's form (the result's message line
// leaves it out after the statement), under the heading a script asked for.
void print_warning(std::string_view text) {
  print_warning_heading();
  print_server_text(msg::WARNING, text);
}

}  // namespace

void set_warning_heading(std::string line) { warning_heading = std::move(line); }

void print_warning_heading() {
  if (warning_heading.empty()) return;
  platform::out_write(warning_heading.data(), warning_heading.size());
  warning_heading.clear();
}

std::string client_message_text(const client::ClientMessage& m) {
  const std::string text(m.text);
  switch (m.kind) {
    case client::ClientMessageKind::SERVER_NOTICE:
      return printf_text(msg::SERVER_NOTICE, platform::server_text(text.c_str()).c_str());
    case client::ClientMessageKind::SERVER_WARNING:
      return printf_text(msg::WARNING, platform::server_text(text.c_str()).c_str());
    case client::ClientMessageKind::FUNCTION_RETURN_NONE: return msg::FUNCTION_RETURN_NONE;
    case client::ClientMessageKind::LOGIN_NOT_SENT: return printf_text(msg::LOGIN_NOT_SENT, text.c_str());
    case client::ClientMessageKind::SECURE_SETUP: return text;  // exact, without a line end of its own
  }
  return {};
}

void print_client_message(const client::ClientMessage& m) {
  switch (m.kind) {
    case client::ClientMessageKind::SERVER_NOTICE: return print_server_text(msg::SERVER_NOTICE, m.text);
    case client::ClientMessageKind::SERVER_WARNING: return print_warning(m.text);
    default: {
      const std::string text = client_message_text(m);
      platform::out_write(text.data(), text.size());
    }
  }
}

void print_row_event(const result::RowEvent& e) {
  if (e.kind == result::RowEventKind::NOTICE) print_server_text(msg::SERVER_NOTICE, e.text);
  if (e.kind == result::RowEventKind::MESSAGE && e.level == result::MSG_WARNING) print_warning(e.text);
}

}  // namespace vorn::console
