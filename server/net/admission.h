// Admission: which connections vornd holds, and how many. A connection whose login text has not
// arrived waits in a queue of its own (--max-pending), apart from the logged-in sessions
// (--max-sessions): silent or half-sent logins crowd out only each other, never a session. When
// the queue is full the listener closes the oldest waiting connection to make room. A real
// client sends its whole login at once, so it leaves the queue within moments of its accept;
// silent ones, however often they are reopened, cannot keep it out. Refusing the newcomer instead
// would let a few hundred silent connections lock every user out.
//
//   accepted --login text complete--> logging in --verdict--> session --> done
//      |   \--garbage, time-out, refusal-----------------------------/      ^
//      +--evicted by the listener (queue full, descriptors short)-----------+
//
// The limits fit the process's descriptor limit, minus a reserve (fit_descriptor_limit).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vorn::server {

struct Server;
struct Config;

enum class Stage { WAITING, LOGGING_IN, DONE };

// One accepted connection, shared by its session thread and the listener.
struct Connection {
  Connection(Server& server, int socket) : sv(server), fd(socket) {}
  Server& sv;
  const int fd;
  const std::chrono::steady_clock::time_point accepted_at = std::chrono::steady_clock::now();
  std::mutex mu;  // guards stage, and the socket's close against an eviction
  Stage stage = Stage::WAITING;
  bool evicted = false;  // the listener shut it down to make room
  bool closed = false;   // the session closed the socket: its number may belong to another now
};

// Counts an accepted socket in as a waiting connection (and as a connection) and returns its
// record. The session thread ends it with connection_done.
std::shared_ptr<Connection> admit(Server& sv, int fd);

// The login text has arrived whole: the connection leaves the waiting queue. false when the
// listener evicted it first (its socket is shut down; the session just ends).
bool login_complete(Connection& c);

// Ends the connection: runs close (which closes the socket) under the record's lock, so that the
// listener never shuts down a descriptor number that has meanwhile been reused; counts the
// connection out, and out of the waiting queue if it was still there.
void connection_done(Connection& c, const std::function<void()>& close);

// Shuts down a waiting connection's socket, so that its session ends at once. false when it is
// no longer waiting (its login arrived, or it ended).
bool evict(Connection& c);

// Shuts down the socket of a connection not yet done, whatever its stage: vornd is stopping.
void stop_connection(Connection& c);

// Takes one of the --max-sessions slots for a login of user that passed its checks; false with
// why when all are taken, or when user holds --max-sessions-per-user of them already (half of
// --max-sessions unless it is given: one user cannot keep every other out).
// release_session_slot gives it back when the session ends.
bool take_session_slot(Server& sv, const std::string& user, std::string& why);
void release_session_slot(Server& sv, const std::string& user);

// The listener's queue of waiting connections, oldest first. Records that have left the
// waiting stage are dropped as they come to the front.
struct WaitingQueue {
  std::deque<std::shared_ptr<Connection>> q;
  void add(std::shared_ptr<Connection> c) { q.push_back(std::move(c)); }
  // Evicts the oldest connection still waiting, if it was accepted at least min_age ago; false
  // when none is waiting, or the oldest is younger (young_until: when it will be old enough).
  bool evict_oldest(std::chrono::milliseconds min_age, std::chrono::steady_clock::time_point& young_until);
};

// How long a connection may wait for its login before a newer one may push it out: a real
// client sends its login at once, so this is the time its session thread needs to read it.
constexpr std::chrono::milliseconds LOGIN_GRACE{10};

// Descriptors kept free for everything that is not a connection: the listener, the log, SQLite's
// temporary files, the debug pipes' wake pipes.
constexpr int DESCRIPTOR_RESERVE = 64;
// What one logged-in session may hold: its socket, its database file and its write-ahead log,
// and one temporary file.
constexpr int DESCRIPTORS_PER_SESSION = 4;
// Session threads beyond the waiting limit the listener tolerates while evicted ones are still
// ending (and logins are being checked); it stops accepting above that.
constexpr int CLOSING_SLACK = 16;

// Raises the descriptor limit to its hard limit and lowers cfg's --max-pending and --max-sessions
// where they would not fit in it. Returns a line for the log when it lowered one, else "".
std::string fit_descriptor_limit(Config& cfg);

}  // namespace vorn::server
