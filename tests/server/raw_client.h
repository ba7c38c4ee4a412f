// A small raw-socket client for vornd's tests that must send what no real client sends: garbage,
// truncated requests, many connections at once. Every wait is bounded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::testraw {

struct Message {
  char tag;
  std::string text;                            // E W M F I: the text
  int32_t count = 0;                           // U D
  std::vector<std::vector<std::string>> rows;  // A: rows (R) that followed
  std::vector<std::string> columns;            // A: names
  std::vector<int32_t> types;
};

struct RawClient {
  int fd = -1;
  ~RawClient();
  bool connect(uint16_t port);
  bool send_all(const std::string& bytes);
  void shutdown_write();
  // Reads exactly n bytes within timeout_ms; false on timeout or close.
  bool read_exact(std::string& out, size_t n, int timeout_ms);
  // Waits until the peer closes (recv returns 0 or an error) within timeout_ms, discarding data.
  bool closed_within(int timeout_ms);
  // Sends the plain login and returns the reply byte (0 when none came).
  char login(const std::string& db, const std::string& user, const std::string& pw, bool auto_commit = true);
  // Sends a statement request.
  bool send_statement(const std::string& text);
  // Reads one response up to "K". false on close, timeout or an unknown tag.
  bool read_response(std::vector<Message>& out, int timeout_ms = 10000);
  // send_statement + read_response.
  std::vector<Message> run(const std::string& text, bool* ok = nullptr);
};

std::string be32(int32_t v);
std::string be16(int16_t v);
std::string login_text(const std::string& db, const std::string& user, const std::string& pw,
                       bool auto_commit);

}  // namespace vorn::testraw
