// One client session's state: its transport and the framing on it, its side of the engine, who
// logged in and as whom it acts, the login's session values and its debug-pipe subscription. A
// session lives on its own thread from the accepted socket to the end of the connection
// (net/connection.cpp runs it through session/serve.h); everything it holds is released when it
// ends.
//
//   accepted --first 5 bytes--> transport --login text--> verdict "K" --> requests ... --> closed
//                                   |                        |
//                                   +-- refused byte --------+--> closed
#pragma once

#include <memory>
#include <string>

#include "core/log.h"
#include "core/wire.h"
#include "engine/engine.h"
#include "session/login.h"

namespace vorn::server {

struct Config;
struct DebugPipe;
struct DebugSubscriber;
struct FaultPlan;
struct MemoryBudget;

struct Session {
  // What every session of the server shares (the server holds them; they outlive the session),
  // and the server's stop pipe, which ends every wait of the session.
  Session(const Config& config, FaultPlan& plan, MemoryBudget& mem, DebugPipe& pipe, int stop_fd)
      : cfg(config),
        faults(plan),
        budget(mem),
        debug_pipe(pipe),
        rd(&tr, stop_fd),
        wr(&tr),
        engine(cfg, faults, budget, rd, wr, id) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Config& cfg;
  FaultPlan& faults;
  MemoryBudget& budget;  // what its requests hold while they arrive
  DebugPipe& debug_pipe;
  int id = 0;
  Transport tr;
  Reader rd;
  Writer wr;
  Engine engine;
  std::string user;        // who the session acts as ("set session authorization" changes it)
  std::string login_user;  // who logged in: the rights (admission, debug pipe) follow this one
  LoginRequest login;      // the login's optional values (char_set, time_zone, ...)
  std::shared_ptr<DebugSubscriber> debug;
};

// Writes "session ID: text" to the server log.
inline void session_log(const Session& s, const std::string& text) { session_log(s.cfg, s.id, text); }

}  // namespace vorn::server
