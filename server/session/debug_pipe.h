// The debug pipe: a session that said "Set debug_pipe on;" receives one line for every statement
// of the sessions that logged in as its own login user, or of every session when that user is one
// of --debug-pipe-all. Every session publishes into the one DebugPipe the server holds; each
// subscriber's lines queue until its own session's thread writes them. A subscriber whose client
// does not read holds at most DEBUG_QUEUE_BYTES (and what the memory budget allows): the lines
// past that are dropped and counted, and the client reads "vornd: N lines dropped" in their place.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace vorn::server {

struct MemoryBudget;

inline constexpr size_t DEBUG_QUEUE_BYTES = 1 << 20;

struct DebugSubscriber {
  explicit DebugSubscriber(MemoryBudget& b) : budget(b) {}
  DebugSubscriber(const DebugSubscriber&) = delete;
  DebugSubscriber& operator=(const DebugSubscriber&) = delete;
  ~DebugSubscriber();
  MemoryBudget& budget;   // the queued lines' bytes are taken from it
  std::string user;       // the subscribing session's login user
  bool sees_all = false;  // user is in Config::debug_all_users
  std::mutex mu;
  std::deque<std::string> lines;
  size_t queued_bytes = 0;  // of lines
  uint64_t dropped = 0;     // lines dropped since the queue was last taken; none queued meanwhile
  int wake[2] = {-1, -1};   // written (non-blocking) when a line is queued
};

// The sessions that receive the debug output.
struct DebugPipe {
  explicit DebugPipe(MemoryBudget& b) : budget(b) {}
  MemoryBudget& budget;
  std::mutex mu;
  std::list<std::shared_ptr<DebugSubscriber>> subscribers;
};

// Subscribes a session that logged in as user (who sees every session's lines when sees_all) to
// the debug output: a subscriber with its wake pipe; null when no pipe could be made.
std::shared_ptr<DebugSubscriber> debug_subscribe(DebugPipe& pipe, const std::string& user, bool sees_all);
void debug_unsubscribe(DebugPipe& pipe, const std::shared_ptr<DebugSubscriber>& s);
// Queues one line (control characters made blanks, "\r\n" added) of a session that logged in as
// user for every subscriber allowed to see it; a slow subscriber's queue is bounded, and the
// lines it misses are counted instead.
void debug_publish(DebugPipe& pipe, const std::string& user, const std::string& line);
// Takes what s has queued, in order, with "vornd: N lines dropped" after it when lines were
// dropped, into out; their bytes go back to the budget.
void debug_take(DebugSubscriber& s, std::string& out);

}  // namespace vorn::server
