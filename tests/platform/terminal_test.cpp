// Key reads on a real pseudo-terminal (no echo, Enter, Backspace, escape sequences as one
// extended key, a lone Escape, the mode restored, also when a signal ends the process), the
// standard-input fallback, the clear-screen call and the console control handler.
#include "platform/terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "../present/pty_fixture.h"
#include "platform/output.h"

namespace vorn::platform {
namespace {

using vorn::testing::PtyChild;

constexpr int WAIT_MS = 10'000;

// "<code>" as print_keys writes it.
std::string key_text(int key) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "<%d>", key);
  return buf;
}

// Reads `count` keys and prints each code on a line of its own as "<code>".
int print_keys(int count) {
  for (int i = 0; i < count; ++i) out_printf("<%d>\r\n", read_key());
  out_flush();
  return 0;
}

TEST(ReadKey, TerminalKeysWithoutEcho) {
  struct {
    const char* what;
    std::string bytes;
    int key;
  } cases[] = {
      {"letter", "a", 'a'},
      {"Enter", "\r", KEY_ENTER_CR},
      {"line feed", "\n", KEY_ENTER_LF},
      {"Backspace as DEL", "\x7f", KEY_DELETE_BS},
      {"Backspace as BS", "\b", KEY_BACKSPACE},
      {"arrow up", "\x1b[A", KEY_EXTENDED},
      {"arrow left in application mode", "\x1bOD", KEY_EXTENDED},
      {"Delete", "\x1b[3~", KEY_EXTENDED},
      {"F5", "\x1b[15~", KEY_EXTENDED},
      {"shifted arrow", "\x1b[1;2C", KEY_EXTENDED},
      {"Alt+x", "\x1bx", KEY_EXTENDED},
      {"lone Escape", "\x1b", KEY_ESCAPE},
      {"byte above 127", "\xc3", 0xc3},
  };
  // One child reads every key; each is sent only once the child is inside its key read, so that
  // nothing typed is ever echoed and a lone Escape is not joined to the next key.
  constexpr int COUNT = sizeof cases / sizeof cases[0];
  PtyChild child([] { return print_keys(COUNT); });
  ASSERT_TRUE(child.started());
  std::string expected;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(child.wait_key_mode(WAIT_MS));
    size_t from = child.seen.size();
    child.send(c.bytes);
    std::string line = key_text(c.key) + "\r\n";
    ASSERT_TRUE(child.read_until(line, WAIT_MS, from)) << child.seen;
    expected += line;
  }
  EXPECT_EQ(child.finish(WAIT_MS), 0);
  EXPECT_EQ(child.seen, expected);  // no echo of any key
}

TEST(ReadKey, TerminalModeIsRestoredAfterTheRead) {
  PtyChild child([] { return print_keys(1); });
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.wait_key_mode(WAIT_MS));
  child.send("z");
  EXPECT_EQ(child.finish(WAIT_MS), 0);
  EXPECT_EQ(child.seen, "<122>\r\n");
  struct termios t;
  ASSERT_EQ(tcgetattr(child.master, &t), 0);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
  EXPECT_NE(t.c_iflag & ICRNL, 0u);
}

TEST(ReadKey, CtrlCDuringAReadEndsTheProcessWithTheTerminalRestored) {
  PtyChild child([] { return print_keys(1); });
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.wait_key_mode(WAIT_MS));
  child.send("\x03");
  EXPECT_EQ(child.finish(WAIT_MS), 128 + SIGINT);
  struct termios t;
  ASSERT_EQ(tcgetattr(child.master, &t), 0);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
}

TEST(ReadKey, CtrlCWhileTheHandlerIsRegisteredCancelsTheWait) {
  PtyChild child([] {
    CtrlHandlerScope scope;
    int key = read_key();
    out_printf("<%d><%d>\r\n", key, cancel_flag.load() ? 1 : 0);
    out_flush();
    return 0;
  });
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.wait_key_mode(WAIT_MS));
  child.send("\x03");
  EXPECT_EQ(child.finish(WAIT_MS), 0);
  EXPECT_EQ(child.written(), key_text(KEY_CANCELLED) + "<1>\r\n");
}

// Runs print_keys in a child whose standard input is a pipe holding `input`.
std::string keys_from_pipe(const std::string& input, int count) {
  vorn::testing::PipedRun run = vorn::testing::run_with_piped_input(
      input, [count] { return print_keys(count); }, WAIT_MS);
  EXPECT_EQ(run.status, 0);
  return run.output;
}

TEST(ReadKey, WithoutATerminalKeysAreStandardInputBytes) {
  // Bytes are taken one by one, escape bytes included; the end of input is KEY_EOF.
  EXPECT_EQ(keys_from_pipe("a\x1b[\r", 6), "<97>\r\n<27>\r\n<91>\r\n<13>\r\n<-1>\r\n<-1>\r\n");
}

TEST(ClearScreen, WritesNothingWhenOutputIsNotATerminal) {
  FILE* f = std::tmpfile();
  int previous = out_set_fd(fileno(f));
  int saved_stdout = dup(STDOUT_FILENO);
  dup2(fileno(f), STDOUT_FILENO);
  clear_screen();
  out_flush();
  dup2(saved_stdout, STDOUT_FILENO);
  close(saved_stdout);
  out_set_fd(previous);
  EXPECT_EQ(std::ftell(f), 0);
  EXPECT_EQ(lseek(fileno(f), 0, SEEK_END), 0);
  std::fclose(f);
}

TEST(ClearScreen, WritesTheAnsiSequenceOnATerminal) {
  PtyChild child([] {
    clear_screen();
    return 0;
  });
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.finish(WAIT_MS), 0);
  EXPECT_EQ(child.seen, "\x1b[H\x1b[2J");
}

TEST(ConsoleCtrlHandler, HandlesInterruptCloseLogoffAndShutdownOnly) {
  struct {
    int event;
    bool handled;
  } cases[] = {{CTRL_C_EVENT, true}, {CTRL_BREAK_EVENT, false}, {CTRL_CLOSE_EVENT, true},    {3, false},
               {4, false},           {CTRL_LOGOFF_EVENT, true}, {CTRL_SHUTDOWN_EVENT, true}, {7, false}};
  for (auto& c : cases) {
    cancel_flag.store(false);
    EXPECT_EQ(console_ctrl_handler(c.event), c.handled) << c.event;
    EXPECT_EQ(cancel_flag.load(), c.handled) << c.event;
  }
  cancel_flag.store(false);
}

TEST(ConsoleCtrlHandler, SignalsRaiseTheFlagOnlyWhileRegistered) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // In a child: the last step lets SIGTERM's default action end it.
    for (int sig : {SIGINT, SIGHUP, SIGTERM}) {
      cancel_flag.store(false);
      ctrl_handler_register();
      ctrl_handler_register();  // nested: the inner pair must not restore early
      ctrl_handler_unregister();
      raise(sig);
      if (!cancel_flag.load()) _exit(10 + sig);
      ctrl_handler_unregister();
      struct sigaction now;
      sigaction(sig, nullptr, &now);
      if (now.sa_handler != SIG_DFL) _exit(40 + sig);
    }
    raise(SIGTERM);
    _exit(99);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace vorn::platform
