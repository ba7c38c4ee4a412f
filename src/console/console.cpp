// The console program's run: bootstrap, loop, and the restart that LOGIN asks for.
#include "console/console.h"

#include "console/aux_cmd.h"
#include "console/bootstrap.h"
#include "console/loop.h"
#include "platform/output.h"

namespace vorn::console {

int run_console(int argc, char** argv) {
  ConsoleState st;
  parse_command_line(st.params, argc, argv);
  for (;;) {
    if (bootstrap(st) == BootResult::END_OF_INPUT) {
      platform::out_flush();
      return 1;
    }
    run_loop(st);
    stop_debug_monitor(st);  // EXIT, the end of input and LOGIN leave no monitor running
    if (st.exit_requested) break;
    st.login_requested = false;
    logout_for_login(st);
  }
  st.conn.reset();
  platform::out_flush();
  return 0;
}

}  // namespace vorn::console
