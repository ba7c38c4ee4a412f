// What all sessions of one vornd share (Server): the configuration from the command line, the
// fault plan, the debug pipe, the own channel's key and the TLS/NTLS contexts, the stop pipe, the
// counts of connections and sessions, and the failed logins by address. main makes one Server and hands it to
// the listener; each session keeps references to the parts it needs for its whole life, and the server
// outlives them all. Nothing reaches it through a global.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/budget.h"
#include "core/config.h"
#include "core/faults.h"
#include "crypto/handshake.h"
#include "net/throttle.h"
#include "net/transport.h"
#include "session/debug_pipe.h"

namespace vorn::server {

struct Server {
  Config cfg;
  FaultPlan faults;
  MemoryBudget budget{cfg};  // of every session, and of the debug pipe's queues
  DebugPipe debug{budget};
  // The own channel's RSA key, fresh for every server start; null until make_own_channel_key
  // has run, and when the secure random generator failed.
  std::unique_ptr<crypto::ServerRsaKey> own_channel_key;
  SecureContexts secure;
  int stop_fd = -1;                        // readable once vornd is stopping
  std::atomic<int> active_sessions{0};     // logged in (admission.h)
  std::mutex slots_mu;                     // guards the taking of a session slot and sessions_of
  std::map<std::string, int> sessions_of;  // logged-in sessions by login user
  LoginThrottle throttle;                  // failed logins by client address
  std::atomic<int> waiting_logins{0};      // accepted, login text not yet complete
  std::atomic<int> next_session_id{1};
};

}  // namespace vorn::server
