// Child processes for the key-wait tests. PtyChild runs code on a real pseudo-terminal: forkpty
// makes the slave the child's controlling terminal and its standard input, output and error; the
// test drives the master side. run_with_piped_input runs code with no terminal at all, standard
// input from a pipe. Every wait is bounded.
//
//   PtyChild child([] { ...code under test...; return 0; });
//   ASSERT_TRUE(child.read_until("needle", 5000));
//   ASSERT_TRUE(child.wait_key_mode(5000));   // the child is inside a key read
//   child.send("q");
//   EXPECT_EQ(child.finish(5000), 0);         // reads the rest; exit status
//   child.seen                                 // everything the child wrote
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/output.h"

namespace vorn::testing {

// The exit status as PtyChild::finish reports it: the status, 128 + the ending signal, or -1.
inline int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

struct PtyChild {
  pid_t pid = -1;
  int master = -1;
  std::string seen;
  bool eof = false;

  // Runs `body` in the child with output post-processing off (so "\r\n" arrives as written) and
  // without the output flush of an interrupt character (so no written byte is lost), and exits
  // with its return value.
  explicit PtyChild(const std::function<int()>& body) {
    pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      struct termios t;
      if (tcgetattr(STDIN_FILENO, &t) == 0) {
        t.c_oflag &= static_cast<tcflag_t>(~OPOST);
        t.c_lflag |= NOFLSH;
        tcsetattr(STDIN_FILENO, TCSANOW, &t);
      }
      int rc = body();
      _exit(rc);
    }
  }
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;
  ~PtyChild() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (master >= 0) close(master);
  }

  bool started() const { return pid > 0 && master >= 0; }

  // Reads what is available within `ms`; false at end of output or on timeout.
  bool pump(int ms) {
    if (eof) return false;
    struct pollfd p {
      master, POLLIN, 0
    };
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[65536];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) {  // EIO once the slave side is closed
      eof = true;
      return false;
    }
    seen.append(buf, static_cast<size_t>(n));
    return true;
  }

  // Reads until `needle` has been seen (at or after `from`), within timeout_ms.
  bool read_until(std::string_view needle, int timeout_ms, size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (seen.find(needle, from) == std::string::npos) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      if (left <= 0 || eof) return false;
      pump(static_cast<int>(left < 50 ? left : 50));
    }
    return true;
  }

  // Waits until the terminal is in non-canonical mode without echo (the child is reading a key).
  bool wait_key_mode(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      struct termios t;
      if (tcgetattr(master, &t) == 0 && (t.c_lflag & (ICANON | ECHO)) == 0) return true;
      pump(1);
    }
    return false;
  }

  // Waits until the terminal is back in canonical mode with echo.
  bool wait_line_mode(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      struct termios t;
      if (tcgetattr(master, &t) == 0 && (t.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO)) return true;
      pump(1);
    }
    return false;
  }

  // What the child wrote, without the terminal's echo of control characters ("^C").
  std::string written() const {
    std::string s = seen;
    for (size_t at; (at = s.find("^C")) != std::string::npos;) s.erase(at, 2);
    return s;
  }

  void send(std::string_view bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t w = write(master, bytes.data() + off, bytes.size() - off);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  }

  // Reads the rest of the output and reaps the child. Returns its exit status, 128 + the signal
  // that ended it, or -1 when it did not end within timeout_ms (it is then killed).
  int finish(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    for (;;) {
      pump(20);
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        while (pump(20)) {}
        pid = -1;
        return exit_code(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
    }
  }
};

struct PipedRun {
  std::string output;  // what the child wrote through the output layer
  int status;          // as PtyChild::finish reports it; -1 also when it did not end in time
};

// Runs `body` in a child without a terminal: standard input is a pipe holding `input` and then
// its end, and the output layer writes to a pipe that is read until the child closes it. `body`
// flushes the output layer itself (the child ends with _exit). A child still running after
// timeout_ms is killed.
inline PipedRun run_with_piped_input(std::string_view input, const std::function<int()>& body,
                                     int timeout_ms) {
  PipedRun run{"", -1};
  int in[2], out[2];
  if (pipe(in) != 0) return run;
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return run;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    std::clearerr(stdin);
    platform::out_set_fd(out[1]);
    _exit(body());
  }
  close(in[0]);
  close(out[1]);
  if (pid > 0) {
    // The inputs are a few bytes: they fit the pipe, so this write does not wait for the child.
    for (size_t off = 0; off < input.size();) {
      ssize_t w = write(in[1], input.data() + off, input.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
  }
  close(in[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (pid > 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    struct pollfd p {
      out[0], POLLIN, 0
    };
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
      break;
    }
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;  // the child closed its end
    run.output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) run.status = exit_code(status);
  return run;
}

}  // namespace vorn::testing
