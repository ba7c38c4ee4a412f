// A small raw-socket client for vornd's tests that must send what no real client sends: garbage,
// truncated requests, many connections at once; also over TLS or NTLS (start_secure), so that the
// same requests and checks run on every transport. Every wait is bounded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "secure/secure.h"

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
  secure::SessionPtr sec;  // set by start_secure: every read and write goes through it
  ~RawClient();
  bool connect(uint16_t port);
  // connect from a source address of the loopback network (such as "127.0.0.2"), so that vornd
  // sees another client address.
  bool connect_from(uint16_t port, const char* source);
  // Closes the connection now (the secure session first).
  void close();
  // After connect: sends the preamble ("~tls~" for TLS, "gmssl" for NTLS), reads the one-byte
  // answer into reply (0 when none came) and, when it is "K", runs the client handshake on the
  // given context (tls or ntls) for 127.0.0.1. false with why when the handshake fails.
  bool start_secure(secure::Kind kind, SSL_CTX* tls, const tlcp::Context* ntls, char& reply,
                    std::string& why);
  bool send_all(const std::string& bytes);
  void shutdown_write();
  // Reads exactly n bytes within timeout_ms; false on timeout or close.
  bool read_exact(std::string& out, size_t n, int timeout_ms);
  // Waits until the peer closes (recv returns 0 or an error) within timeout_ms, discarding data.
  bool closed_within(int timeout_ms);
  // Sends the login (plain: the text; secure: the 256-byte block of text, zero and zero fill) and
  // returns the reply byte (0 when none came).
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
