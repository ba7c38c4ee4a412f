// The server log (see log.h). One write(2) per line, so that the lines of sessions running at
// once never interleave.
#include "core/log.h"

#include <unistd.h>

#include "core/config.h"

namespace vorn::server {

void log_line(const Config& cfg, const std::string& text) {
  if (cfg.quiet) return;
  std::string l = "vornd: " + text + "\n";
  (void)!::write(2, l.data(), l.size());
}

void session_log(const Config& cfg, int session_id, const std::string& text) {
  log_line(cfg, "session " + std::to_string(session_id) + ": " + text);
}

std::string printable(std::string_view s, size_t max) {
  std::string r;
  for (unsigned char c : s) {
    if (r.size() >= max) {
      r += "...";
      break;
    }
    r.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  }
  return r;
}

}  // namespace vorn::server
