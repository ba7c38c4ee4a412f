// What the client tests of the secure modes share: the connect as the console makes it in a
// secure mode, the server's answer to the mode's preamble, and the bytes of a request. The
// server's side past the preamble is each test's own (a scripted TLS or NTLS session, or an
// outside program behind a relay). Header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "client/connection.h"
#include "message_log.h"
#include "scripted_peer.h"

namespace vorn::testpeer {

// connect_server in `mode` ("tls", "gmssl") to host:port, with the server's certificate checked,
// as user scott with password tiger on database "test"; char_set goes into the login when given.
// `why` and `log` may be null. The Connection (or null) is the caller's.
inline client::Connection* connect_secure(uint16_t port, const char* mode, client::ConnectFailure* why,
                                          MessageLog* log, const char* host = "127.0.0.1",
                                          const char* char_set = nullptr) {
  return client::connect_server({.mode = mode,
                                 .host = host,
                                 .port = port,
                                 .database = "test",
                                 .user = "scott",
                                 .password = "tiger",
                                 .char_set = char_set,
                                 .secure = true,
                                 .on_message = log ? log->callback() : client::MessageCallback{},
                                 .failure = why});
}

// The server's side of the preamble: the five bytes must be `preamble` ("~tls~", "gmssl"); the
// answer is "K", the mode is offered.
inline void accept_preamble(PeerSocket& s, const std::string& preamble) {
  EXPECT_EQ(s.read_exact(5), preamble);
  s.send("K");
}

// The bytes of a statement request without parameters: statement_request and a count of 0.
inline std::string request_of(const std::string& sql) { return statement_request(sql) + be<int32_t>(0); }

}  // namespace vorn::testpeer
