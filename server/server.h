// vornd's shared state (Server): the configuration from the command line, the known users, the
// fault plan, the debug-pipe subscribers, the own channel's key and the session count. main
// makes one Server and hands it to each session; nothing reaches it through a global.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/handshake.h"
#include "tlcp/tlcp.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace vorn::server {

// A known user: the password is kept only as a salted SHA-256.
struct UserEntry {
  std::string salt;  // raw bytes
  std::string hash;  // SHA-256(salt || password), raw bytes
};

struct Config {
  std::string listen_host = "127.0.0.1";
  int listen_port = 5238;
  std::string data_dir;
  std::map<std::string, UserEntry> users;
  int max_idle = 1800;                     // seconds; 0 = reported as 0, not enforced
  int login_timeout = 5;                   // seconds for the whole login
  int request_timeout = 120;               // seconds a request may stall in the middle
  int send_timeout = 1800;                 // seconds a response may wait for a client that reads nothing
  int max_sessions = 1024;                 // logged-in sessions
  int max_pending = 1024;                  // connections whose login text has not arrived (admission.h)
  int64_t max_statement = 16 << 20;        // bytes of statement text
  int64_t max_param = 256LL << 20;         // bytes of one parameter, and of any value SQLite makes
  int64_t max_params_total = 512LL << 20;  // bytes of all parameters of one request
  int64_t max_load_batch = 64LL << 20;     // bytes of one LOAD batch
  int statement_timeout_ms = 0;            // 0 = none; else a statement running longer is interrupted
  int64_t heap_limit = 1024LL << 20;       // bytes SQLite may hold for all sessions together
  bool load_sink = false;                  // LOAD checks the stream's framing and stores nothing (benchmarks)
  bool debug_pipe_enabled = false;         // --debug-pipe
  std::set<std::string> debug_all_users;   // see every session's statements on the debug pipe
  std::set<std::string> set_user_users;    // may run "set session authorization"
  bool quiet = false;                      // no per-session lines on standard error
  std::string tls_dir;  // --tls-dir: DIR/ssl (TLS) and DIR/gmssl (NTLS); "" = neither served
};

// Faults for tests; all off unless an option asks for one.
struct FaultPlan {
  std::mutex mu;
  std::vector<std::string> drop_at;  // each used once: drop at the next statement holding it
  int64_t cut_bytes = -1;            // once: cut the next matching query response after N bytes
  std::string cut_marker;            // "" = any statement with a row set
  int delay_ms = 0;                  // every matching response waits this long
  std::string delay_marker;
  int64_t pause_rows = -1;  // every matching row set: after this many rows, a notice and a wait
  int pause_ms = 0;
  std::string pause_marker;
  int refuse_logins = 0;  // the next N logins are refused
};

// Computes SHA-256(salt || password) (OpenSSL), without copying the password.
std::string password_hash(const std::string& salt, std::string_view password);
// Adds or replaces a user with a fresh random salt.
void add_user(Config& cfg, const std::string& name, const std::string& password);
// Reads "name:salthex:hashhex" lines ('#' starts a comment). Returns false with why on error.
bool load_users_file(Config& cfg, const std::string& path, std::string& why);
// Checks a password in constant time with respect to its contents.
bool check_password(const Config& cfg, const std::string& user, std::string_view password);

// A session that said "Set debug_pipe on;": lines queue here and its own thread writes them.
// It receives the statements of the sessions that logged in as its own login user, or of every
// session when that user is one of --debug-pipe-all.
struct DebugSubscriber {
  std::string user;       // the subscribing session's login user
  bool sees_all = false;  // user is in Config::debug_all_users
  std::mutex mu;
  std::deque<std::string> lines;
  uint64_t dropped = 0;
  int wake[2] = {-1, -1};  // written (non-blocking) when a line is queued
  ~DebugSubscriber();
};

// The sessions that receive the debug output. Every session publishes into it.
struct DebugPipe {
  std::mutex mu;
  std::list<std::shared_ptr<DebugSubscriber>> subscribers;
};

// The server contexts of TLS and NTLS, loaded once from --tls-dir (transport_secure.cpp); a null
// one means that mode is not served.
struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const;
};
struct SecureContexts {
  std::unique_ptr<SSL_CTX, SslCtxDeleter> tls;
  tlcp::ContextPtr ntls;
};

// What all sessions of one vornd share. main owns it and passes it to every session, which
// keeps a reference for its whole life; it outlives them all.
struct Server {
  Config cfg;
  FaultPlan faults;
  DebugPipe debug;
  // The own channel's RSA key, fresh for every server start; null until make_own_channel_key
  // has run, and when the secure random generator failed.
  std::unique_ptr<crypto::ServerRsaKey> own_channel_key;
  SecureContexts secure;
  int stop_fd = -1;                     // readable once vornd is stopping
  std::atomic<int> active_sessions{0};  // logged in (admission.h)
  std::atomic<int> waiting_logins{0};   // accepted, login text not yet complete
  std::atomic<int> next_session_id{1};
};

// Subscribes a session that logged in as user to the debug output: a subscriber with its wake
// pipe; null when no pipe could be made.
std::shared_ptr<DebugSubscriber> debug_subscribe(Server& sv, const std::string& user);
void debug_unsubscribe(Server& sv, const std::shared_ptr<DebugSubscriber>& s);
// Queues one line (control characters made blanks, "\r\n" added) of a session that logged in as
// user for every subscriber allowed to see it; a slow subscriber's queue is bounded, and the
// lines it misses are counted instead.
void debug_publish(Server& sv, const std::string& user, const std::string& line);

// Writes one line to standard error (unless --quiet), prefixed with "vornd: ".
void log_line(const Server& sv, const std::string& text);
// Makes a text safe for one log line: control characters shown as '?', cut at max bytes.
std::string printable(std::string_view s, size_t max = 200);

}  // namespace vorn::server
