// Runs the built vornsql as a child process for end-to-end tests: through pipes (standard input
// fed in steps, standard output collected) or on a real pseudo-terminal. Every wait is bounded;
// a child that outlives its deadline is killed and the run reports the time-out. Also here, for
// every end-to-end test: the console's texts as the tests expect them, the command line and the
// prompt answers that log in to a test vornd (tests/support/vornd_fixture.h), a whole session's
// output after its login, and whole files (tests/support/files.h).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/files.h"
#include "../support/vornd_fixture.h"

namespace vorn::e2e {

using testsupport::read_file;
using testsupport::Vornd;
using testsupport::VorndConfig;
using testsupport::write_file;

// The console's fixed texts the tests expect, in one place: the banner at start-up, the prompt
// after a statement, the rule under a heading, the time line with its milliseconds replaced by N.
inline const std::string BANNER =
    "\nVORNDB Windows Console Release V1.2.1 Win64\n\n"
    "Copyright (c) VORNDB Software. All rights reserved.\n\n";
inline const std::string P = "\r\nSQL> ";
inline const std::string RULE = "\r\n" + std::string(78, '-') + "\r\n";
inline const std::string UT = "Use time:N ms.     \r\n";
// A statement's outcome without rows. A lost connection that the console logged in again after:
// RECONNECTED where the statement then runs again, LOST ("reconnected..." added) where the
// console does not run the current statement again.
inline const std::string OK = "\r\nExecute successful.";
inline const std::string RECONNECTED = "Net disconnect,reconnect.\r\n\r\nConnect ok.\r\n";
inline const std::string LOST = RECONNECTED + "reconnected...\r\n";

// The heading of a listing with these columns, its rule under it.
inline std::string heading(const std::vector<std::string>& cols) {
  std::string s = "\r\n";
  for (const auto& c : cols) s += c + " | ";
  return s + RULE;
}
// The total under a listing of n rows, and the count of a statement that changed n rows.
inline std::string total(int n) { return "\r\nTotal " + std::to_string(n) + " records.\r\n"; }
inline std::string effected(int n) { return "\r\nTotal " + std::to_string(n) + " records effected.\r\n"; }

inline std::string vornsql_path() { return std::string(VORN_BIN_DIR) + "/vornsql"; }

// The command line that logs in to srv's database "test" in `mode` (through `port` when given,
// a relay or a proxy in front of srv).
inline std::vector<std::string> login_args(const Vornd& srv, const std::string& mode = "NSSL",
                                           uint16_t port = 0) {
  return {mode, "127.0.0.1", std::to_string(port ? port : srv.port()), "test", srv.user(), srv.password()};
}

// The answers to the prompts of a start-up without a full command line, for the same login.
inline std::string prompt_answers(const Vornd& srv) {
  return "127.0.0.1\n" + std::to_string(srv.port()) + "\ntest\n" + srv.user() + "\n" + srv.password() + "\n";
}

// What the console prints for a login to srv that succeeded.
inline std::string connected(const Vornd& srv) {
  return "\r\nConnect to 127.0.0.1:" + std::to_string(srv.port()) + " test " + srv.user() +
         " \r\nConnect ok.\r\n";
}

// One piece of standard input. Before it is written the runner waits (bounded) until the
// output so far contains `wait_for` (when given) `wait_times` times, then runs `action` (when
// given).
struct Step {
  std::string text;
  std::string wait_for = "";
  std::function<void()> action = nullptr;
  int wait_times = 1;
};

// How many times `part` (not empty) occurs in s, without overlaps.
inline int occurrences(const std::string& s, const std::string& part) {
  int n = 0;
  for (size_t at = 0; (at = s.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

struct RunResult {
  std::string out;
  int status = -1;  // exit status, or -1 when killed
  bool timed_out = false;
};

inline int exit_code(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1; }

inline std::vector<char*> c_argv(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

// Runs vornsql with `args` (program name excluded), feeding `steps` to standard input and then
// closing it. `while_running` is called once with the child's pid after the output contains
// `probe_after` (when given).
inline RunResult run_piped(std::vector<std::string> args, const std::vector<Step>& steps,
                           int timeout_ms = 60000, const std::string& probe_after = "",
                           std::function<void(pid_t)> while_running = nullptr) {
  ::signal(SIGPIPE, SIG_IGN);
  args.insert(args.begin(), vornsql_path());
  int in[2], out[2];
  RunResult r;
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return r;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    // No controlling terminal: the console must use its no-terminal paths.
    ::setsid();
    auto argv = c_argv(args);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);

  std::mutex m;
  std::string collected;
  bool done = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::thread writer([&] {
    for (const Step& s : steps) {
      while (!s.wait_for.empty()) {
        {
          std::lock_guard<std::mutex> g(m);
          if (done || occurrences(collected, s.wait_for) >= s.wait_times) break;
        }
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (s.action) s.action();
      const char* p = s.text.data();
      size_t n = s.text.size();
      while (n > 0) {
        ssize_t w = ::write(in[1], p, n);
        if (w <= 0) break;
        p += w;
        n -= static_cast<size_t>(w);
      }
    }
    ::close(in[1]);
  });

  bool probed = probe_after.empty() && !while_running;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int k = ::poll(&p, 1, static_cast<int>(left < 100 ? left : 100));
    if (k > 0) {
      char buf[65536];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard<std::mutex> g(m);
      collected.append(buf, static_cast<size_t>(n));
    }
    if (!probed && while_running) {
      bool ready;
      {
        std::lock_guard<std::mutex> g(m);
        ready = collected.find(probe_after) != std::string::npos;
      }
      if (ready) {
        while_running(pid);
        probed = true;
      }
    }
  }
  {
    std::lock_guard<std::mutex> g(m);
    done = true;
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  writer.join();
  ::close(out[0]);
  r.out = collected;
  r.status = r.timed_out ? -1 : exit_code(st);
  return r;
}

// Every `head` DIGITS `tail` in s (one digit or more) with the digits replaced by `with`.
inline std::string replace_number_between(const std::string& s, const std::string& head,
                                          const std::string& tail, const std::string& with) {
  std::string out;
  size_t from = 0;
  for (size_t at; (at = s.find(head, from)) != std::string::npos;) {
    size_t end = at + head.size();
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    const bool digits = end > at + head.size();
    if (digits && s.compare(end, tail.size(), tail) == 0) {
      out.append(s, from, at - from).append(head).append(with).append(tail);
      from = end + tail.size();
    } else {
      out.append(s, from, at + head.size() - from);
      from = at + head.size();
    }
  }
  return out.append(s, from, std::string::npos);
}

// The timing lines carry a measured number; everything else is compared byte for byte.
inline std::string normalize_times(const std::string& s) {
  return replace_number_between(s, "Use time:", " ms.", "N");
}

// Runs one session logged in to srv from the command line with `input` as its standard input,
// checks that it began with the banner, the login and the first prompt, and returns the output
// after that prompt, times normalised. *status gets the exit status when given.
inline std::string session_output(const Vornd& srv, const std::string& input, int timeout_ms = 60000,
                                  int* status = nullptr) {
  RunResult r = run_piped(login_args(srv), {{input}}, timeout_ms);
  EXPECT_FALSE(r.timed_out);
  if (status) *status = r.status;
  const std::string head = BANNER + connected(srv) + P;
  std::string out = normalize_times(r.out);
  EXPECT_EQ(out.substr(0, head.size()), head);
  return out.size() >= head.size() ? out.substr(head.size()) : out;
}

// Sets (or, with nullptr, removes) an environment variable for one scope; vornsql inherits it.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(const char* n, const char* value) : name(n) {
    if (const char* o = std::getenv(n)) old = o;
    if (value)
      ::setenv(n, value, 1);
    else
      ::unsetenv(n);
  }
  ~EnvVar() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

// How a program starts on the pseudo-terminal besides its arguments.
struct PtyStart {
  std::string program = vornsql_path();
  std::vector<std::string> env = {};  // "NAME=VALUE" set, or "NAME" removed, in the child
  std::string cwd = "";               // the child's working folder, when given
};

// A vornsql (or another program) on a pseudo-terminal (the child's controlling terminal).
struct PtyConsole {
  pid_t pid = -1;
  int fd = -1;
  std::string out;

  explicit PtyConsole(std::vector<std::string> args, const PtyStart& how = {}) {
    args.insert(args.begin(), how.program);
    auto argv = c_argv(args);
    pid = ::forkpty(&fd, nullptr, nullptr, nullptr);
    if (pid == 0) {
      for (const std::string& e : how.env) {
        const size_t eq = e.find('=');
        if (eq == std::string::npos)
          ::unsetenv(e.c_str());
        else
          ::setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
      }
      if (!how.cwd.empty() && ::chdir(how.cwd.c_str()) != 0) ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~PtyConsole() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (fd >= 0) ::close(fd);
  }

  void send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t w = ::write(fd, s.data() + off, s.size() - off);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  }

  // Reads until the output (since `from`) contains `text`; false on time-out or end.
  bool wait_for(const std::string& text, size_t from = 0, int timeout_ms = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.find(text, from) == std::string::npos) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      out.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Waits (bounded) until the terminal is in the console's key-read mode (no canonical lines, no
  // echo), so that keys sent next are taken one by one and not echoed by the terminal.
  bool wait_key_mode(int timeout_ms = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      termios t{};
      if (::tcgetattr(fd, &t) == 0 && !(t.c_lflag & ICANON) && !(t.c_lflag & ECHO)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Waits (bounded) for the child to end; its exit status or -1.
  int wait_exit(int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
      }
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return exit_code(st);
      }
    }
    return -1;
  }
};

}  // namespace vorn::e2e
