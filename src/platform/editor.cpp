// run_editor on POSIX: posix_spawnp with an argument vector (the Windows console ran the
// system command processor; a shell here would interpret whatever $EDITOR or the file name
// holds), and the SIGINT/SIGQUIT handling that system() has, so that Ctrl+C in the editor does
// not end the console behind it.
#include "platform/editor.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include "platform/internal.h"
#include "platform/output.h"

extern char** environ;

namespace vorn::platform {
namespace {

// The system's own editor, for a user who names none.
constexpr const char* DEFAULT_EDITOR = "vi";

// Ignores SIGINT and SIGQUIT for one scope and puts the old actions back after it.
struct IgnoreInterrupts {
  struct sigaction old_int {
  }, old_quit{};
  IgnoreInterrupts() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGINT, &ign, &old_int);
    ::sigaction(SIGQUIT, &ign, &old_quit);
  }
  ~IgnoreInterrupts() {
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
  }
};

}  // namespace

std::string editor_command() { return user_editor(DEFAULT_EDITOR); }

int run_editor(const std::string& file) {
  std::vector<std::string> words = editor_words(file, DEFAULT_EDITOR);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  out_flush();
  IgnoreInterrupts guard;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return EDITOR_NOT_STARTED;

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return EDITOR_KILLED;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return EDITOR_KILLED;
}

}  // namespace vorn::platform
