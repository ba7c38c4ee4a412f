// Records what the client library hands to its caller through the ClientMessage callback, in the
// order it arrives, one line per message:
//   notice: TEXT          an "M" notice
//   warning: TEXT         a "W" warning
//   function return NONE  an "O" without a value
//   not sent: REASON      a login that connect_server refused to send
//   secure: TEXT          a TLS/NTLS set-up message
//
//   MessageLog log;
//   ... .on_message = log.callback() in the ConnectOptions ...
//   ... run the client ...
//   EXPECT_EQ(log.text(), "notice: hello\n");
#pragma once

#include <mutex>
#include <string>

#include "client/connection.h"

namespace vorn::testpeer {

struct MessageLog {
  std::mutex m;
  std::string lines;

  client::MessageCallback callback() {
    return [this](const client::ClientMessage& msg) {
      std::lock_guard<std::mutex> hold(m);
      switch (msg.kind) {
        case client::ClientMessageKind::SERVER_NOTICE: lines += "notice: "; break;
        case client::ClientMessageKind::SERVER_WARNING: lines += "warning: "; break;
        case client::ClientMessageKind::FUNCTION_RETURN_NONE: lines += "function return NONE"; break;
        case client::ClientMessageKind::LOGIN_NOT_SENT: lines += "not sent: "; break;
        case client::ClientMessageKind::SECURE_SETUP: lines += "secure: "; break;
      }
      lines.append(msg.text);
      lines += '\n';
    };
  }
  // Everything recorded so far (safe while another thread delivers).
  std::string text() {
    std::lock_guard<std::mutex> hold(m);
    return lines;
  }
};

}  // namespace vorn::testpeer
