// The debug pipe's subscribers and their queues (see debug_pipe.h).
#include "session/debug_pipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace vorn::server {

namespace {
constexpr size_t DEBUG_QUEUE_MAX = 20000;  // lines held for a slow reader before dropping
}  // namespace

DebugSubscriber::~DebugSubscriber() {
  if (wake[0] >= 0) ::close(wake[0]);
  if (wake[1] >= 0) ::close(wake[1]);
}

std::shared_ptr<DebugSubscriber> debug_subscribe(DebugPipe& pipe, const std::string& user, bool sees_all) {
  auto s = std::make_shared<DebugSubscriber>();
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
      if (s->lines.size() >= DEBUG_QUEUE_MAX) {
        ++s->dropped;
        continue;
      }
      s->lines.push_back(l);
    }
    char b = 'x';
    (void)!::write(s->wake[1], &b, 1);
  }
}

}  // namespace vorn::server
