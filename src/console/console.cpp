// The console program's run: --help and --version, the history file, bootstrap, loop, and the
// restart that LOGIN asks for.
#include "console/console.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "console/aux_cmd.h"
#include "console/bootstrap.h"
#include "console/execute.h"
#include "console/login.h"
#include "console/loop.h"
#include "console/messages.h"
#include "platform/line_edit.h"
#include "platform/output.h"

namespace vorn::console {
namespace {

const char* const USAGE =
    "Usage: vornsql MODE HOST PORT DATABASE USER PASSWORD [ENCRYPTOR]\n"
    "       vornsql                 (asks for the server address, port, database, user, password)\n"
    "       vornsql --help | -?     this text\n"
    "       vornsql --version | -V  the version\n"
    "\n"
    "The interactive SQL console of the VORNDB server. With exactly six connection values (or\n"
    "seven, with the encryptor) it logs in at once; with any other number it asks for the server\n"
    "URL (a dotted IPv4 address), the port, the database name, the user name and the password\n"
    "(typed without echo; shown as *), and asks again after a failed login.\n"
    "\n"
    "  MODE       NSSL (in any case): plain TCP\n"
    "             ssl, SSL: the server's own encrypted channel\n"
    "             tls, TLS: TLS, with the certificate files in ssl/\n"
    "             gmssl, GMSSL: NTLS (TLCP), with the certificate files in gmssl/\n"
    "             any other MODE is refused before anything is sent\n"
    "  ENCRYPTOR  sent with the login when given\n"
    "A password given on the command line is wiped from the process's arguments once read. An\n"
    "empty PASSWORD (or an empty answer at the prompt) is looked up in the password file.\n"
    "\n"
    "At the SQL> prompt: HELP lists the console's commands; EXIT or Ctrl+D ends the console;\n"
    "Ctrl+C stops a listing, a script or an export, and drops the line being typed.\n"
    "SET ON_ERROR_STOP ON: the first failure stops the script or command; with input not from a\n"
    "terminal it ends the console (exit status 3), the open transaction rolled back.\n"
    "\n"
    "Environment:\n"
    "  VORNSQL_HISTORY  a file that keeps the lines typed at the prompt (created with mode 0600);\n"
    "                   without it the history lasts for the session only\n"
    "  VORNSQL_PASSFILE the password file (default ~/.vornpass): lines of\n"
    "                   host:port:database:user:password, * for any value of a field, \\: and \\\\\n"
    "                   for a colon and a backslash; ignored when group or others may read it\n"
    "  VISUAL, EDITOR   the editor of EDIT (default vi)\n"
    "\n"
    "Exit status:\n"
    "  0  EXIT or the end of the input after a login (statement errors included, unless\n"
    "     ON_ERROR_STOP is ON)\n"
    "  1  the input ended before a login succeeded\n"
    "  2  a usage error (an unknown MODE)\n"
    "  3  a failure under ON_ERROR_STOP ON\n"
    "  SIGTERM and SIGHUP end the console by the signal, after restoring the terminal.\n";

// --help/-? or --version/-V as the only entry: answered without a prompt. False otherwise.
bool answer_information(int argc, char** argv) {
  if (argc != 2) return false;
  const std::string_view a = argv[1];
  if (a == "--help" || a == "-?") {
    std::fputs(USAGE, stdout);
    return true;
  }
  if (a == "--version" || a == "-V") {
    std::printf("vornsql %s\n", VORN_VERSION);
    return true;
  }
  return false;
}

// Keeps the typed lines in the file the environment names, when lines are typed at a terminal.
void open_history() {
  const char* path = std::getenv("VORNSQL_HISTORY");
  if (!path || !*path || !platform::line_editing()) return;
  if (!platform::history_use_file(path))
    platform::out_printf(msg::HISTORY_FILE_UNUSABLE, path, std::strerror(errno));
}

}  // namespace

int run_console(int argc, char** argv) {
  if (answer_information(argc, argv)) return EXIT_OK;
  ConsoleState st;
  st.terminal_input = ::isatty(STDIN_FILENO) == 1;
  // At a terminal the line editor reads the descriptor itself: no line may wait in stdio's buffer.
  if (st.terminal_input) std::setvbuf(stdin, nullptr, _IONBF, 0);
  parse_command_line(st.params, argc, argv);
  if (!is_known_mode(st.params.mode)) {
    // A typo must never log in plain: the password would cross the network in clear.
    platform::out_printf(msg::UNKNOWN_MODE, st.params.mode.c_str());
    platform::out_flush();
    return EXIT_USAGE;
  }
  open_history();
  for (;;) {
    if (bootstrap(st) == BootResult::END_OF_INPUT) {
      platform::out_flush();
      return EXIT_NO_LOGIN;
    }
    run_loop(st);
    stop_debug_monitor(st);  // EXIT, the end of input and LOGIN leave no monitor running
    if (st.exit_requested) break;
    st.login_requested = false;
    logout_for_login(st);
  }
  if (st.exit_status == EXIT_AFTER_FAILURE) roll_back_after_failure(st);
  st.conn.reset();
  platform::out_flush();
  return st.exit_status;
}

}  // namespace vorn::console
