// The debug monitor: a second connection to the server, in a thread of its own, that switches its
// session's debug pipe on and prints whatever the server sends on it, as it arrives, while the
// console goes on working on its own connection. "#" starts it and stops it again.
//
// Phases (Monitor::phase):
//
//   OFF --monitor_switch--> STARTING --connect fails--------> OFF  "Create Debug Connect failed."
//                              |      --pipe not opened-----> OFF  "Debug pipe open failed!"
//                              |      --stop asked meanwhile> OFF  "Debug monitor stop."
//                              v
//                           RUNNING  ("Debug monitor beging:", then the pipe's bytes)
//                              |  --server closes the pipe--> OFF  "Debug monitor stop."
//                              |  --monitor_switch / monitor_stop: stop set, read woken-->
//                           STOPPING --read ends--> OFF  "Debug monitor stop."
//
// A stop wakes the monitor's blocked read by shutting its socket down, so it takes effect at
// once rather than at the next piece of debug output, and the caller waits for the thread: no
// monitor thread outlives a stop, and "Debug monitor stop." is printed before the call returns.
//
// The monitor connects with the values of the console's own login and in its mode (plain, own
// channel, TLS or NTLS), with auto-commit off and no character set, time zone, isolation level or
// lock time-out. Its output goes through the platform's output layer and is written out after
// every message and every piece of debug output (out_write_flushed), so it shows even when
// standard output is fully buffered, and never splits the console's own output of one call.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/connection.h"

namespace vorn::debugmon {

// The login of the monitor's connection: private copies, so the console may change its own
// values (USE, LOGIN) while the monitor runs.
struct MonitorLogin {
  std::string mode;  // the console's mode text ("NSSL", "ssl", "tls", "gmssl", ...)
  bool secure = false;
  std::string host;
  uint16_t port = 0;
  std::string database;
  std::string user;
  std::string password;
  std::optional<std::string> encryptor;
  client::MessageCallback on_message;  // what the client library hands over (a login not sent)
};

enum class MonitorPhase { OFF, STARTING, RUNNING, STOPPING };

// One debug monitor. Create it idle; destroying it stops a running monitor first.
struct Monitor {
  Monitor() = default;
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  std::atomic<MonitorPhase> phase{MonitorPhase::OFF};
  std::atomic<bool> stop{false};  // asked by the console; cleared at the start and at the end
  // The monitor's connection while it is RUNNING or STOPPING (null before its pipe is open), and
  // the lock that keeps the stop's shutdown of its socket from meeting the monitor thread's close
  // of it (a closed descriptor's number could be reused).
  std::mutex conn_lock;
  client::Connection* conn = nullptr;
  std::thread thread;  // joinable from the start until the next switch or stop joins it
  MonitorLogin login;  // the thread's copy, set before it starts
};

// What monitor_switch did.
enum class Switched { STARTED, STOPPED, NOT_STARTED };

// "#": with no monitor running, starts one on a new thread with `login` and returns at once
// (STARTED; its messages follow from the thread; NOT_STARTED, with "Create Debug Connect
// failed." printed, when no thread could be made). With one running or starting, stops it as
// monitor_stop does (STOPPED).
Switched monitor_switch(Monitor& m, const MonitorLogin& login);

// Asks a running or starting monitor to stop, wakes its read, and waits for its thread to end.
// Returns at once when none runs. A monitor still connecting is waited for (the connect is
// bounded).
void monitor_stop(Monitor& m);

// Size of one read of debug output, and of the buffer that holds it with its terminating zero.
constexpr size_t MONITOR_BUFFER_SIZE = 1024;

}  // namespace vorn::debugmon
