// A child process on a real pseudo-terminal for the key-wait tests: forkpty makes the slave the
// child's controlling terminal and its standard input, output and error; the test drives the
// master side. Every wait is bounded.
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
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace vorn::testing {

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
    struct pollfd p{master, POLLIN, 0};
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
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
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
        while (pump(20)) {
        }
        pid = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return -1;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
    }
  }
};

}  // namespace vorn::testing
