// The console's login and the printing of the client library's messages (see login.h).
#include "console/login.h"

#include "console/messages.h"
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

client::Connection* log_in(const ConnectParams& p, bool auto_commit, bool secure,
                           client::ConnectFailure* failure) {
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
                                 .failure = failure});
}

void print_client_message(const client::ClientMessage& m) {
  const std::string text(m.text);
  switch (m.kind) {
    case client::ClientMessageKind::SERVER_NOTICE:
      platform::out_printf(msg::SERVER_NOTICE, text.c_str());
      break;
    case client::ClientMessageKind::FUNCTION_RETURN_NONE:
      platform::out_puts(msg::FUNCTION_RETURN_NONE);
      break;
    case client::ClientMessageKind::LOGIN_NOT_SENT:
      platform::out_printf(msg::LOGIN_NOT_SENT, text.c_str());
      break;
    case client::ClientMessageKind::SECURE_SETUP:
      platform::out_puts(text.c_str());  // exact, without a line end of its own
      break;
  }
}

}  // namespace vorn::console
