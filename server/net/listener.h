// The listener: accepts connections and runs each on a session thread of its own, keeps the
// connections waiting for their login apart from the sessions (admission.h), and, once vornd
// stops, ends every session before it returns.
#pragma once

#include "platform/net.h"

namespace vorn::server {

struct Server;

// Accepts connections on lfd until sv.stop_fd is readable (SIGINT or SIGTERM wrote to its pipe),
// or until lifeline (a pipe's read end held by the parent; -1 for none) reaches its end: then it
// stops vornd as SIGTERM would, by writing to stop_write. wake is a non-blocking pipe that session
// threads write to as they end. Returns once every session has ended.
void serve_connections(Server& sv, platform::Socket lfd, int lifeline, const int wake[2], int stop_write);

}  // namespace vorn::server
