// The life of a session once its connection has a transport: the login (bounded in size and
// time), the verdict, the request loop with the idle limit and the debug pipe's output, and the
// release of what the session held. net/connection.cpp runs these steps in order around the
// admission of the connection; each may end the session by throwing SessionLost.
#pragma once

#include <chrono>
#include <string>

namespace vorn::server {

struct LoginRequest;
struct Session;

// Reads bytes after prefix until the login text parses, within its size bound and the deadline.
// false with why when it does not arrive whole or is malformed. The text holds the password: it
// lives only in wiped memory (secret.h), and so does every piece read.
bool read_login(Session& s, const std::string& prefix, std::chrono::steady_clock::time_point deadline,
                LoginRequest& out, std::string& why);

// The login verdict, checked in an order that gives nothing away (the reply is the same byte for
// every refusal; only the log says why): the refusal fault, the password, the database (opened
// for the session). A refusal comes with why; WRONG_PASSWORD (an unknown user too) is the one a
// guesser earns, for the login throttle.
enum class Verdict { ACCEPTED, WRONG_PASSWORD, REFUSED };
Verdict authorise(Session& s, const LoginRequest& req, std::string& why);

// Starts the session of an accepted login: takes req's values, answers "K" and logs the login.
void begin_session(Session& s, LoginRequest&& req);

// The request loop. Returns only by SessionLost: the client left, the session idled out or
// vornd stops.
void serve(Session& s);

// Releases the session's debug-pipe subscription and its database (an open transaction rolls
// back). Safe after any step.
void end_session(Session& s);

}  // namespace vorn::server
