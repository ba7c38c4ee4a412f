// The server log: one line per event on standard error, "vornd: " first; a session's lines say
// which session. Nothing that comes from a client reaches it unescaped, and no password at all.
#pragma once

#include <string>
#include <string_view>

namespace vorn::server {

struct Config;

// Writes one line to standard error (unless --quiet), prefixed with "vornd: ".
void log_line(const Config& cfg, const std::string& text);

// Writes "session ID: text" to the server log.
void session_log(const Config& cfg, int session_id, const std::string& text);

// Makes a text safe for one log line: control characters shown as '?', cut at max bytes.
std::string printable(std::string_view s, size_t max = 200);

}  // namespace vorn::server
