// The TLS and NTLS entry points of a build without OpenSSL (the Windows console: Debian ships no
// OpenSSL for mingw), in place of tls_contexts.cpp and transport_secure.cpp. A "tls" or "gmssl"
// login says in one line that this build has none, sends nothing, and fails as a connect whose
// set-up failed does: the console goes on as after any failed login.
#include "client/internal.h"

namespace vorn::client {

ConnectFailure setup_tls_contexts(secure::Kind, const MessageCallback& say) {
  if (say)
    say(ClientMessage{ClientMessageKind::SECURE_SETUP,
                      "This vornsql has no TLS: the tls and gmssl modes are not available."});
  return ConnectFailure::SECURE_FILES;
}

SSL_CTX* tls_context() { return nullptr; }

const tlcp::Context* ntls_context() { return nullptr; }

void forget_tls_contexts() {}

// Not reached: connect_server asks for the contexts first, and there are none.
ConnectFailure login_secure(Connection*, secure::Kind, const char*, const char (&)[AUTH_STR_SIZE],
                            const MessageCallback&) {
  return ConnectFailure::MODE_NOT_OFFERED;
}

}  // namespace vorn::client
