// connect_server and close_connection: the TCP connect, the choice of transport by mode, the plain
// login, and the ownership of everything a Connection holds. The login text itself is built in
// login.cpp; the own channel's handshake is login_own_channel (login_ssl.cpp); the TLS and NTLS
// logins are login_secure (transport_secure.cpp) on the contexts of tls_contexts.cpp.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "client/connection.h"
#include "client/internal.h"
#include "client/login.h"
#include "client/wire.h"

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

// Reports a login that is not sent: the reason to the caller's callback, VALUES_REFUSED as the
// failure.
Connection* values_refused(const ConnectOptions& o, const char* why) {
  if (why && o.on_message) o.on_message(ClientMessage{ClientMessageKind::LOGIN_NOT_SENT, why});
  if (o.failure) *o.failure = ConnectFailure::VALUES_REFUSED;
  return nullptr;
}

Connection* failed(const ConnectOptions& o, ConnectFailure why) {
  if (o.failure) *o.failure = why;
  return nullptr;
}

// Opens the TCP connection, bounded by limit_ms; INVALID_SOCKET when there is no address or the
// connect fails (*err: the system's error number, 0 for no address).
platform::Socket open_socket(const char* host, uint16_t port, int limit_ms, uint32_t* address, int* err) {
  *err = 0;
  if (!platform::net_startup()) return platform::INVALID_SOCKET;
  if (!platform::resolve_host(host, address)) return platform::INVALID_SOCKET;
  platform::Socket s = platform::tcp_socket();
  if (s == platform::INVALID_SOCKET) {
    *err = errno;
    return s;
  }
  // The login's replies are bounded as well; the bound goes once the login succeeded.
  if (!platform::tcp_connect(s, *address, port, limit_ms) || !platform::set_io_timeout(s, limit_ms)) {
    *err = errno;
    platform::sock_close(s);
    return platform::INVALID_SOCKET;
  }
  return s;
}

// Runs the login of the chosen mode on a connected c. NONE when the server said "K".
ConnectFailure log_in(Connection* c, const ConnectOptions& o, const LoginValues& values,
                      const char (&auth_str)[AUTH_STR_SIZE], int auth_len) {
  try {
    RecoveryPoint rp(c);
    switch (mode_of(o.mode, o.secure)) {
      case Mode::PLAIN:
        return login_plain(c, auth_str, static_cast<size_t>(auth_len)) ? ConnectFailure::NONE
                                                                       : ConnectFailure::LOGIN_REFUSED;
      case Mode::OWN_CHANNEL: {
        c->channel_encrypted = 1;
        c->use_tls = 0;
        OwnChannelLogin l = login_own_channel(c, values);
        if (l == OwnChannelLogin::TEXT_TOO_LONG)
          values_refused(o, "the login text is too long for the encrypted channel (at most 209 characters)");
        return l == OwnChannelLogin::ACCEPTED        ? ConnectFailure::NONE
               : l == OwnChannelLogin::TEXT_TOO_LONG ? ConnectFailure::VALUES_REFUSED
                                                     : ConnectFailure::LOGIN_REFUSED;
      }
      case Mode::TLS:
      case Mode::NTLS: {
        const secure::Kind kind =
            mode_of(o.mode, o.secure) == Mode::TLS ? secure::Kind::tls : secure::Kind::tlcp;
        // Before anything is sent: a mode whose files cannot be loaded goes no further.
        if (ConnectFailure why = setup_tls_contexts(kind, o.on_message); why != ConnectFailure::NONE)
          return why;
        c->channel_encrypted = 1;
        c->use_tls = 1;
        return login_secure(c, kind, o.host, auth_str, o.on_message);
      }
      case Mode::UNKNOWN: return ConnectFailure::MODE_NOT_OFFERED;
    }
  } catch (const TransportFailure&) {
    // A receive that waited out the socket's bound fails with EAGAIN; a closed peer reads 0.
    return errno == EAGAIN || errno == EWOULDBLOCK ? ConnectFailure::TIMED_OUT
                                                   : ConnectFailure::CONNECTION_LOST;
  }
  return ConnectFailure::MODE_NOT_OFFERED;
}

// The record for a connected socket s, with what the session takes from the options.
Connection* new_connection(platform::Socket s, const ConnectOptions& o, const TransportOps* transport) {
  auto* c = new Connection{};
  c->socket = s;
  c->transport = transport;
  c->deferred_fetch = o.deferred_fetch ? 1 : 0;
  c->fetch_on_demand = o.fetch_on_demand ? 1 : 0;
  c->auto_commit = o.auto_commit ? 1 : 0;
  c->max_wire_length = o.max_wire_length > 0 ? o.max_wire_length : result::MAX_WIRE_LENGTH_DEFAULT;
  c->on_message = o.on_message;
  return c;
}

// Keeps the login values in c, for a later login with the same values.
void keep_login_values(Connection* c, const ConnectOptions& o) {
  c->database = dup_text(o.database);
  c->user = dup_text(o.user);
  c->password = dup_text(o.password);
  c->char_set = dup_text(o.char_set);
  c->time_zone = dup_text(o.time_zone);
  c->encryptor = dup_text(o.encryptor);
  c->iso_level = dup_text(o.iso_level);
  c->lock_timeout = o.lock_timeout;
}

}  // namespace

Connection* connect_server(const ConnectOptions& o) {
  if (o.failure) *o.failure = ConnectFailure::NONE;
  if (o.failure_errno) *o.failure_errno = 0;
  if (o.host == nullptr || o.user == nullptr || o.password == nullptr) return values_refused(o, nullptr);
  const int32_t auto_commit = o.auto_commit ? 1 : 0;
  const LoginValues values{o.database,  o.user,      o.password,     o.encryptor, o.char_set,
                           o.time_zone, o.iso_level, o.lock_timeout, auto_commit};

  // Checked before any connect: a login that cannot be sent as given must not be sent at all.
  if (const char* why = database_name_problem(o.database)) return values_refused(o, why);
  char auth_str[AUTH_STR_SIZE] = {};
  int auth_len = build_login_message(values, auth_str, sizeof auth_str);
  if (auth_len < 0)
    return values_refused(o, "the login values are too long (the login text must fit 255 bytes)");

  uint32_t address = 0;
  int err = 0;
  platform::Socket s = open_socket(
      o.host, o.port, o.time_limit_ms > 0 ? o.time_limit_ms : LOGIN_TIME_LIMIT_MS, &address, &err);
  if (s == platform::INVALID_SOCKET) {
    if (o.failure_errno) *o.failure_errno = err;
    return failed(o, ConnectFailure::CONNECT_FAILED);
  }

  Connection* c = new_connection(s, o, &PLAIN_TRANSPORT);

  ConnectFailure why = log_in(c, o, values, auth_str, auth_len);
  explicit_bzero(auth_str, sizeof auth_str);
  if (why != ConnectFailure::NONE) {
    close_connection(c);
    return failed(o, why);
  }
  platform::set_io_timeout(s, 0);  // statements never time out
  keep_login_values(c, o);
  c->address = address;
  c->port = o.port;
  enable_receive_buffer(c);
  return c;
}

Connection* connection_on_socket(platform::Socket s, const ConnectOptions& o, const TransportOps* transport) {
  Connection* c = new_connection(s, o, transport);
  enable_receive_buffer(c);
  return c;
}

int close_connection(Connection* c) {
  if (c == nullptr) return 0;
  close_socket(c);
  abandon_pending_rows(c);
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

platform::Socket socket_of(const Connection* c) {
  return std::atomic_ref<platform::Socket>(const_cast<Connection*>(c)->socket)
      .load(std::memory_order_acquire);
}

bool connection_open(const Connection* c) { return c && socket_of(c) != platform::INVALID_SOCKET; }

bool connection_encrypted(const Connection* c) { return c && c->channel_encrypted != 0; }

}  // namespace vorn::client
