// Internals of the secure sessions shared by their files: the record of a session, the table of
// calls each backend fills in, and the waits of session.cpp that the backends' handshakes use.
#pragma once

#include "secure/secure.h"
#include "tlcp/tlcp.h"

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace vorn::secure {

// Outcome of one non-blocking call into a backend.
enum class Io { done, want_read, want_write, failed };
struct IoResult {
  Io io = Io::failed;
  long n = 0;  // Io::done: bytes moved (a read's 0 = orderly close)
};

// What a backend provides. Every call except handshake is non-blocking and runs under the
// session's lock; handshake runs alone and may wait (within its deadline) through wait_for.
struct Backend {
  Kind kind;
  bool (*handshake)(Session& s, int64_t deadline_ms);
  IoResult (*read)(Session& s, void* data, size_t n);
  IoResult (*write)(Session& s, const void* data, size_t n);
  bool (*pending)(Session& s);
  void (*close)(Session& s);
  void (*release)(Session& s);
  std::string (*protocol)(const Session& s);
  std::string (*cipher)(const Session& s);
  bool (*peer_authenticated)(const Session& s);
};

extern const Backend TLS_BACKEND;
extern const Backend TLCP_BACKEND;

struct Session {
  const Backend* backend = nullptr;
  int fd = -1;
  int saved_flags = -1;  // the socket's file status flags before we made it non-blocking
  bool server = false;
  std::string host;  // client: the name the server's certificate must carry
  int read_ms = 0, write_ms = 0;

  std::mutex lock;  // held across each backend call, never across a wait
  // Set once, text first: once `failure` reads as set, the text no longer changes.
  std::atomic<Failure> failure{Failure::none};
  std::string failure_text;

  SSL* ssl = nullptr;                       // TLS
  const tlcp::Context* tlcp_ctx = nullptr;  // NTLS
  tlcp::SessionPtr tlcp;
};

// ---- session.cpp ----

int64_t now_ms();
// Records the session's first failure (later ones keep the first). Caller holds the lock, or
// runs alone (handshake).
void fail(Session& s, Failure f, std::string text);
// Makes a session record around fd for the backend: switches the socket to non-blocking mode.
// Returns null (and leaves the socket alone) if the mode cannot be set.
SessionPtr make_session(const Backend& b, int fd, bool server);
// Waits until fd is ready for `events` (POLLIN/POLLOUT) or deadline_ms (monotonic, -1 = never)
// passes. Retries EINTR. Returns false on time-out or poll failure, with the session failed.
bool wait_for(Session& s, short events, int64_t deadline_ms);

}  // namespace vorn::secure
