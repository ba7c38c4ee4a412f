// One accepted connection from its first byte to its end: the five bytes that choose the
// transport, the login and its admission, then the session (session/serve.h) until it ends.
#pragma once

namespace vorn::server {

struct Connection;
struct Server;

// Runs the session of an accepted connection (admission.h) until it ends: the login, then the
// requests. Takes over conn.fd and ends conn with connection_done; a logged-in session holds one
// of the --max-sessions slots while it lasts.
void run_session(Server& sv, Connection& conn);
// The same for a socket not yet admitted (admits it first): for the fuzzer and tests.
void run_session(Server& sv, int fd);

}  // namespace vorn::server
