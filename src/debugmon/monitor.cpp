// The debug monitor's thread and its switch (see monitor.h).
//
// Sections: the monitor's messages; the thread (connect, open the pipe, print what arrives,
// close); the switch and the stop, on the console's thread.
#include "debugmon/monitor.h"

#include <cstring>
#include <string>
#include <system_error>

#include "client/execute.h"
#include "client/wire.h"
#include "platform/net.h"
#include "platform/output.h"
#include "result/result.h"

namespace vorn::debugmon {
namespace {

// Exact texts, as users and scripts see them ("beging" included).
constexpr const char* CREATE_FAILED = "Create Debug Connect failed.\r\n";
constexpr const char* PIPE_OPEN_FAILED = "Debug pipe open failed!\r\n";
constexpr const char* MONITOR_BEGIN = "Debug monitor beging:\r\n";
constexpr const char* MONITOR_STOP = "Debug monitor stop.\r\n";
constexpr const char* PIPE_ON = "Set debug_pipe on;";

void say(const char* text) { platform::out_write_flushed(text, std::strlen(text)); }

const char* opt(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

client::Connection* connect_monitor(const MonitorLogin& l) {
  return client::connect_server({.mode = l.mode.c_str(),
                                 .host = l.host.c_str(),
                                 .port = l.port,
                                 .database = l.database.c_str(),
                                 .user = l.user.c_str(),
                                 .password = l.password.c_str(),
                                 .encryptor = opt(l.encryptor),
                                 .auto_commit = false,
                                 .secure = l.secure,
                                 .on_message = l.on_message});
}

// Makes c the monitor's connection and the monitor RUNNING, where a stop can reach its socket.
// False when a stop was asked before that (it found no socket to wake, so the thread must see the
// request itself). Only from here on is the socket shut down by another thread: until then the
// monitor's own statement may close it on a failure, and a number closed there could be reused.
bool publish(Monitor& m, client::Connection* c) {
  std::lock_guard<std::mutex> g(m.conn_lock);
  m.conn = c;
  m.phase.store(MonitorPhase::RUNNING);
  return !m.stop.load();
}

// Takes the connection back from where the stop can reach it, then closes it.
void withdraw_and_close(Monitor& m, client::Connection* c) {
  {
    std::lock_guard<std::mutex> g(m.conn_lock);
    m.conn = nullptr;
  }
  client::close_connection(c);
}

// True when the server accepted "Set debug_pipe on;".
bool open_pipe(client::Connection* c) {
  result::ResultSet* r = client::execute_sql(c, PIPE_ON);
  const bool ok = r && result::result_ok(r);
  result::result_free(r);
  return ok;
}

// Prints every piece of debug output until a stop is asked or the connection ends. A piece is
// printed up to its first zero byte, as a text.
void print_pipe(Monitor& m, client::Connection* c) {
  char buffer[MONITOR_BUFFER_SIZE];
  while (!m.stop.load()) {
    long n = client::read_some(c, buffer, sizeof buffer - 1);
    if (n < 1) break;
    buffer[n] = '\0';
    // Another session's statement text must not drive the terminal (escaped there, kept in pipes).
    const std::string text = platform::server_text(buffer);
    platform::out_write_flushed(text.data(), text.size());
  }
}

// The end of every run: close (c may be null), clear the request, OFF, and only then report. A
// "#" typed once the report is on the screen must start a new monitor, not stop this one; a
// switch that sees OFF before the report joins the thread, which is only finishing.
void finish(Monitor& m, client::Connection* c, const char* message) {
  withdraw_and_close(m, c);
  m.stop.store(false);
  m.phase.store(MonitorPhase::OFF);
  say(message);
}

void run_monitor(Monitor* mp) {
  Monitor& m = *mp;
  client::Connection* c = connect_monitor(m.login);
  if (!c) return finish(m, nullptr, CREATE_FAILED);
  // A stop asked while connecting or opening the pipe ends the monitor as a stop, whatever the
  // statement's outcome.
  if (m.stop.load()) return finish(m, c, MONITOR_STOP);
  const bool opened = open_pipe(c);
  if (m.stop.load()) return finish(m, c, MONITOR_STOP);
  if (!opened) return finish(m, c, PIPE_OPEN_FAILED);
  if (!publish(m, c)) return finish(m, c, MONITOR_STOP);
  say(MONITOR_BEGIN);
  print_pipe(m, c);
  finish(m, c, MONITOR_STOP);
}

// Joins a thread that ended (or is ending) by itself.
void reap(Monitor& m) {
  if (m.thread.joinable()) m.thread.join();
}

}  // namespace

Monitor::~Monitor() { monitor_stop(*this); }

Switched monitor_switch(Monitor& m, const MonitorLogin& login) {
  if (m.phase.load() != MonitorPhase::OFF) {
    monitor_stop(m);
    return Switched::STOPPED;
  }
  reap(m);
  m.login = login;
  m.stop.store(false);
  m.phase.store(MonitorPhase::STARTING);
  try {
    m.thread = std::thread(run_monitor, &m);
  } catch (const std::system_error&) {
    m.phase.store(MonitorPhase::OFF);
    say(CREATE_FAILED);
    return Switched::NOT_STARTED;
  }
  return Switched::STARTED;
}

void monitor_stop(Monitor& m) {
  if (m.phase.load() != MonitorPhase::OFF) {
    m.stop.store(true);
    {
      std::lock_guard<std::mutex> g(m.conn_lock);
      if (m.conn) {
        m.phase.store(MonitorPhase::STOPPING);
        platform::sock_shutdown(client::socket_of(m.conn));
      }
    }
  }
  reap(m);
}

}  // namespace vorn::debugmon
