// The watch over a request and the engine's messages (see engine.h).
#include "engine/engine.h"

#include "core/config.h"

namespace vorn::server {

// Arms the watch for each request, then turns a failure into a message or SessionLost; stopped
// holds until the next begin_request.
void begin_request(Engine& e, std::string_view text) {
  const auto now = std::chrono::steady_clock::now();
  // Keeps a view, so the caller's buffer must outlive the request.
  e.request_text = text;
  e.deadline = now + std::chrono::milliseconds(e.cfg.statement_timeout_ms);
  e.next_watch = now + WATCH_EVERY;
  e.stopped = Engine::Stopped::NO;
}

std::string engine_error(Engine& e) {
  if (e.stopped == Engine::Stopped::CLIENT_GONE)
    throw SessionLost{"client closed the connection while its statement ran"};
  if (e.stopped == Engine::Stopped::SERVER_STOPPING) throw SessionLost{"server stopping"};
  std::string m = e.refusal.empty() ? std::string(sqlite3_errmsg(e.db)) : e.refusal;
  // A reason left here would mask the next error's SQLite message.
  e.refusal.clear();
  return m;
}

}  // namespace vorn::server
