// The debug pipe: a session that said "Set debug_pipe on;" receives one line for every statement
// of the sessions that logged in as its own login user, or of every session when that user is one
// of --debug-pipe-all. Every session publishes into the one DebugPipe the server holds; each
// subscriber's lines queue until its own session's thread writes them.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace vorn::server {

struct DebugSubscriber {
  std::string user;       // the subscribing session's login user
  bool sees_all = false;  // user is in Config::debug_all_users
  std::mutex mu;
  std::deque<std::string> lines;
  uint64_t dropped = 0;
  int wake[2] = {-1, -1};  // written (non-blocking) when a line is queued
  ~DebugSubscriber();
};

// The sessions that receive the debug output.
struct DebugPipe {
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

}  // namespace vorn::server
