// The login message and its checks, shared by every login path: the plain login of
// connect_server, the TLS/NTLS logins and the own-channel handshake (which puts the same text at
// byte 32 of its auth_str).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::client {

struct Connection;

// The login text's buffer, its terminating NUL included.
constexpr size_t AUTH_STR_SIZE = 256;

// The values a login sends. Texts may be null where optional (encryptor .. iso_level).
struct LoginValues {
  const char* database;
  const char* user;
  const char* password;
  const char* encryptor;
  const char* char_set;
  const char* time_zone;
  const char* iso_level;
  int32_t lock_timeout;  // <= 0: the piece is left out
  int32_t auto_commit;   // 1 "on", otherwise "off"
};

constexpr const char* LOGIN_VERSION = "202";

// Builds the one-line login text into out (capacity bytes, the terminating NUL included):
//   login database = DB user='U' password='P'[ encryptor = 'E'][ char_set = 'C'][ time_zone = 'T']
//   [ iso_level = 'I'][ lock_timeout = N] auto_commit = 'on'|'off' version = '202'
// with every single quote inside a quoted value doubled. Returns the text length (without the
// NUL), or -1 when it does not fit (out then holds no usable text).
int build_login_message(const LoginValues& v, char* out, size_t capacity);

// Checks a database name for the login: not empty, no blank, quote or control character (it goes
// into the login text unquoted). Returns null when acceptable, else the reason text.
const char* database_name_problem(const char* database);

// How the own-channel login ended.
enum class OwnChannelLogin {
  ACCEPTED,       // the verdict was "K"; the keystreams are installed
  TEXT_TOO_LONG,  // the login text does not fit the handshake: nothing was sent
  REFUSED,        // any other verdict, or a server key or random source the handshake cannot use
};

// The own-channel ("~ssl~") login, run by connect_server on a connected socket with the
// Connection under construction (its socket, deferred_fetch and auto_commit set). It sends the
// preamble, runs the handshake, installs recv_cipher/send_cipher with encipher/decipher/release_channel,
// and reads the one-byte verdict through the LOGIN phase's raw path. Transport failures propagate
// as TransportFailure (connect_server catches them). Lives in login_ssl.cpp.
OwnChannelLogin login_own_channel(Connection* c, const LoginValues& v);

}  // namespace vorn::client
