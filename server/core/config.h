// vornd's configuration: what the command line sets (main's option table writes each field, and
// --help prints each default from a fresh Config), read by every layer, changed by none once the
// sessions run. A default is written here and nowhere else.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace vorn::server {

// A known user: the password is kept only as its hash (session/users.h).
struct UserEntry {
  std::string salt;    // raw bytes
  std::string hash;    // PBKDF2-HMAC-SHA256(password, salt, iterations), raw bytes
  int iterations = 0;  // 0: an old line's SHA-256(salt || password)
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
  int max_sessions_per_user = 0;           // logged-in sessions of one login user; 0 = half of max_sessions
  int max_pending = 1024;                  // connections whose login text has not arrived (net/admission.h)
  int64_t max_statement = 16 << 20;        // bytes of statement text
  int64_t max_param = 256LL << 20;         // bytes of one parameter, and of any value SQLite makes
  int64_t max_params_total = 512LL << 20;  // bytes of all parameters of one request
  int64_t max_load_batch = 64LL << 20;     // bytes of one LOAD batch
  int statement_timeout_ms = 0;            // 0 = none; else a statement running longer is interrupted
  int64_t heap_limit = 1024LL << 20;       // bytes SQLite may hold for all sessions together
  int64_t memory_budget = 1024LL << 20;    // bytes all sessions may hold outside SQLite (core/budget.h)
  int hash_iterations = 10000;             // PBKDF2 iterations of the hashes vornd makes
  bool load_sink = false;                  // LOAD checks the stream's framing and stores nothing (benchmarks)
  bool debug_pipe_enabled = false;         // --debug-pipe
  std::set<std::string> debug_all_users;   // see every session's statements on the debug pipe
  std::set<std::string> set_user_users;    // may run "set session authorization"
  bool quiet = false;                      // no per-session lines on standard error
  std::string tls_dir;  // --tls-dir: DIR/ssl (TLS) and DIR/gmssl (NTLS); "" = neither served
};

}  // namespace vorn::server
