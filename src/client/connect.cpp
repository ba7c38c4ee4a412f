// connect_server and close_connection: the TCP connect, the choice of transport by mode, the plain
// login, and the ownership of everything a Connection holds. The login text itself is built in
// login.cpp; the own channel's handshake is login_own_channel (login_ssl.cpp).
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "client/connection.h"
#include "client/internal.h"
#include "client/login.h"
#include "client/wire.h"
#include "platform/output.h"

namespace vorn::client {

char* dup_text(const char* s) {
  if (s == nullptr) return nullptr;
  size_t n = std::strlen(s) + 1;
  auto* p = static_cast<char*>(std::malloc(n));
  if (p) std::memcpy(p, s, n);
  return p;
}

namespace {

// Frees a copy whose content is secret, wiping it first.
void free_secret(char* s) {
  if (s == nullptr) return;
  explicit_bzero(s, std::strlen(s));
  std::free(s);
}

enum class Mode { PLAIN, OWN_CHANNEL, TLS, NTLS, UNKNOWN };

// Exact comparison: "Ssl" and the like are not modes.
Mode mode_of(const char* mode, int32_t secure) {
  if (secure == 0) return Mode::PLAIN;
  if (mode == nullptr) return Mode::UNKNOWN;
  auto is = [mode](const char* a, const char* b) { return !std::strcmp(mode, a) || !std::strcmp(mode, b); };
  if (is("ssl", "SSL")) return Mode::OWN_CHANNEL;
  if (is("tls", "TLS")) return Mode::TLS;
  if (is("gmssl", "GMSSL")) return Mode::NTLS;
  return Mode::UNKNOWN;
}

// The plain login: the text without its terminator in one send, then exactly one reply byte.
bool login_plain(Connection* c, const char* text, size_t n) {
  write_raw(c, text, n);
  unsigned char verdict = 0;
  read_exact(c, &verdict, 1);
  return verdict == result::LOGIN_ACCEPTED;
}

}  // namespace

Connection* connect_server(const char* mode, const char* host, uint16_t port, const char* database,
                           const char* user, const char* password, const char* encryptor,
                           const char* char_set, const char* time_zone, const char* iso_level,
                           int32_t lock_timeout, int32_t auto_commit, int32_t secure,
                           int32_t deferred_fetch) {
  if (host == nullptr || user == nullptr || password == nullptr) return nullptr;
  const LoginValues values{database, user,      password,     encryptor,  char_set,
                           time_zone, iso_level, lock_timeout, auto_commit};

  // Checked before any connect: a login that cannot be sent as given must not be sent at all.
  if (const char* why = database_name_problem(database)) {
    platform::out_printf(LOGIN_REFUSED_FORMAT, why);
    return nullptr;
  }
  char auth_str[AUTH_STR_SIZE] = {};
  int auth_len = build_login_message(values, auth_str, sizeof auth_str);
  if (auth_len < 0) {
    platform::out_printf(LOGIN_REFUSED_FORMAT, "the login values are too long (the login text must fit 255 bytes)");
    return nullptr;
  }

  if (!platform::net_startup()) return nullptr;
  uint32_t address = 0;
  if (!platform::resolve_host(host, &address)) return nullptr;
  platform::Socket s = platform::tcp_socket();
  if (s == platform::INVALID_SOCKET) return nullptr;
  if (!platform::tcp_connect(s, address, port)) {
    platform::sock_close(s);
    return nullptr;
  }

  auto* c = new Connection{};
  c->socket = s;
  c->transport = &PLAIN_TRANSPORT;
  c->deferred_fetch = deferred_fetch;
  c->auto_commit = auto_commit;

  bool accepted = false;
  try {
    RecoveryPoint rp(c);
    switch (mode_of(mode, secure)) {
      case Mode::PLAIN:
        accepted = login_plain(c, auth_str, static_cast<size_t>(auth_len));
        break;
      case Mode::OWN_CHANNEL:
        c->channel_encrypted = 1;
        c->use_tls = 0;
        accepted = login_own_channel(c, values);
        break;
      case Mode::TLS:
      case Mode::NTLS:
        // The TLS and NTLS transports are not part of this build: nothing is sent.
      case Mode::UNKNOWN:
        accepted = false;
        break;
    }
  } catch (const TransportFailure&) {
    accepted = false;
  }
  explicit_bzero(auth_str, sizeof auth_str);
  if (!accepted) {
    close_connection(c);
    return nullptr;
  }

  c->database = dup_text(database);
  c->user = dup_text(user);
  c->password = dup_text(password);
  c->char_set = dup_text(char_set);
  c->time_zone = dup_text(time_zone);
  c->encryptor = dup_text(encryptor);
  c->iso_level = dup_text(iso_level);
  c->lock_timeout = lock_timeout;
  c->address = address;
  c->port = port;
  enable_receive_buffer(c);
  return c;
}

int close_connection(Connection* c) {
  if (c == nullptr) return 0;
  close_socket(c);
  if (c->release_channel) c->release_channel(c);
  std::free(c->database);
  std::free(c->user);
  free_secret(c->password);
  std::free(c->char_set);
  std::free(c->time_zone);
  free_secret(c->encryptor);
  std::free(c->iso_level);
  delete[] c->recv_buffer;
  explicit_bzero(c->send_buffer, sizeof c->send_buffer);
  delete c;
  return 0;
}

}  // namespace vorn::client
