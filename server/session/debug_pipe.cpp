// The debug pipe's subscribers and their queues (see debug_pipe.h).
#include "session/debug_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/budget.h"

namespace vorn::server {

DebugSubscriber::~DebugSubscriber() {
  budget_give(budget, static_cast<int64_t>(queued_bytes));
  if (wake[0] >= 0) ::close(wake[0]);
  if (wake[1] >= 0) ::close(wake[1]);
}

std::shared_ptr<DebugSubscriber> debug_subscribe(DebugPipe& pipe, const std::string& user, bool sees_all) {
  auto s = std::make_shared<DebugSubscriber>(pipe.budget);
  s->user = user;
  s->sees_all = sees_all;
  if (::pipe2(s->wake, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  std::lock_guard<std::mutex> g(pipe.mu);
  pipe.subscribers.push_back(s);
  return s;
}

void debug_unsubscribe(DebugPipe& pipe, const std::shared_ptr<DebugSubscriber>& s) {
  std::lock_guard<std::mutex> g(pipe.mu);
  pipe.subscribers.remove(s);
}

void debug_publish(DebugPipe& pipe, const std::string& user, const std::string& line) {
  std::lock_guard<std::mutex> g(pipe.mu);
  if (pipe.subscribers.empty()) return;
  std::string l;
  l.reserve(line.size() + 2);
  for (unsigned char c : line) l.push_back(c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c));
  l += "\r\n";
  for (auto& s : pipe.subscribers) {
    if (!s->sees_all && s->user != user) continue;  // another user's statements stay private
    {
      std::lock_guard<std::mutex> sg(s->mu);
      // Once a line is dropped the rest follow it until the queue is taken: the note of the
      // dropped lines then stands where they are missing.
      if (s->dropped > 0 || s->queued_bytes + l.size() > DEBUG_QUEUE_BYTES ||
          !budget_take(s->budget, static_cast<int64_t>(l.size()))) {
        ++s->dropped;
      } else {
        s->lines.push_back(l);
        s->queued_bytes += l.size();
      }
    }
    char b = 'x';  // also for a drop: the note must come even when nothing could be queued
    (void)!::write(s->wake[1], &b, 1);
  }
}

void debug_take(DebugSubscriber& s, std::string& out) {
  std::deque<std::string> lines;
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> g(s.mu);
    lines.swap(s.lines);
    budget_give(s.budget, static_cast<int64_t>(s.queued_bytes));
    s.queued_bytes = 0;
    dropped = s.dropped;
    s.dropped = 0;
  }
  for (const std::string& l : lines) out += l;
  if (dropped) out += "vornd: " + std::to_string(dropped) + " lines dropped\r\n";
}

}  // namespace vorn::server
