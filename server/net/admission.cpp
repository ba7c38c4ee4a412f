// Admission of connections (see admission.h): the stages of a connection under its lock, the
// counts in Server, the listener's eviction of the oldest waiting connection, and the fit of the
// limits into the descriptor limit.
#include "net/admission.h"

#include <sys/resource.h>

#include <algorithm>

#include "platform/net.h"
#include "net/server.h"

namespace vorn::server {

std::shared_ptr<Connection> admit(Server& sv, int fd) {
  auto c = std::make_shared<Connection>(sv, fd);
  ++sv.waiting_logins;
  return c;
}

bool login_complete(Connection& c) {
  std::lock_guard<std::mutex> g(c.mu);
  if (c.stage != Stage::WAITING) return false;
  c.stage = Stage::LOGGING_IN;
  --c.sv.waiting_logins;
  return true;
}

void connection_done(Connection& c, const std::function<void()>& close) {
  std::lock_guard<std::mutex> g(c.mu);
  if (c.stage == Stage::WAITING) --c.sv.waiting_logins;
  c.stage = Stage::DONE;
  if (close) close();
  c.closed = true;
}

bool evict(Connection& c) {
  std::lock_guard<std::mutex> g(c.mu);
  if (c.stage != Stage::WAITING) return false;
  // Shut down, not closed: the session thread owns the descriptor and closes it as it ends.
  platform::sock_shutdown(c.fd);
  c.stage = Stage::DONE;
  c.evicted = true;
  --c.sv.waiting_logins;
  return true;
}

void stop_connection(Connection& c) {
  std::lock_guard<std::mutex> g(c.mu);
  if (!c.closed) platform::sock_shutdown(c.fd);
}

bool take_session_slot(Server& sv, const std::string& user, std::string& why) {
  const Config& cfg = sv.cfg;
  const int per_user =
      cfg.max_sessions_per_user > 0 ? cfg.max_sessions_per_user : std::max(1, cfg.max_sessions / 2);
  std::lock_guard<std::mutex> g(sv.slots_mu);
  if (sv.active_sessions.load() >= cfg.max_sessions) {
    why = std::to_string(cfg.max_sessions) + " sessions already (--max-sessions)";
    return false;
  }
  int& mine = sv.sessions_of[user];
  if (mine >= per_user) {
    why = std::to_string(mine) + " sessions of this user already (--max-sessions-per-user)";
    return false;
  }
  ++mine;
  ++sv.active_sessions;
  return true;
}

void release_session_slot(Server& sv, const std::string& user) {
  std::lock_guard<std::mutex> g(sv.slots_mu);
  --sv.active_sessions;
  auto it = sv.sessions_of.find(user);
  if (it != sv.sessions_of.end() && --it->second <= 0) sv.sessions_of.erase(it);
}

bool WaitingQueue::evict_oldest(std::chrono::milliseconds min_age,
                                std::chrono::steady_clock::time_point& young_until) {
  while (!q.empty()) {
    Connection& c = *q.front();
    {
      std::lock_guard<std::mutex> g(c.mu);
      if (c.stage == Stage::WAITING && std::chrono::steady_clock::now() - c.accepted_at < min_age) {
        young_until = c.accepted_at + min_age;
        return false;
      }
    }
    bool evicted = evict(c);
    q.pop_front();
    if (evicted) return true;
  }
  return false;
}

std::string fit_descriptor_limit(Config& cfg) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return "";
  // Every connection is a descriptor: take what the hard limit allows (a huge or unlimited hard
  // limit is taken only as far as a million).
  rlim_t want = std::min<rlim_t>(rl.rlim_max, 1 << 20);
  if (rl.rlim_cur < want) {
    rlimit up = rl;
    up.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &up) == 0) rl = up;
  }
  long limit = static_cast<long>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
  long avail = std::max(2L, limit - DESCRIPTOR_RESERVE - CLOSING_SLACK);
  long pending = std::min<long>(cfg.max_pending, std::max(1L, avail / 4));
  long sessions = std::min<long>(cfg.max_sessions, std::max(1L, (avail - pending) / DESCRIPTORS_PER_SESSION));
  std::string note;
  if (pending < cfg.max_pending || sessions < cfg.max_sessions) {
    note = "the descriptor limit of " + std::to_string(limit) + " holds " + std::to_string(sessions) +
           " sessions and " + std::to_string(pending) + " waiting logins (--max-sessions " +
           std::to_string(cfg.max_sessions) + ", --max-pending " + std::to_string(cfg.max_pending) + ")";
  }
  cfg.max_pending = static_cast<int>(pending);
  cfg.max_sessions = static_cast<int>(sessions);
  return note;
}

}  // namespace vorn::server
