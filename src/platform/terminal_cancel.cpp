// The cancel flags and what a console event means to the console: the same on every system. The
// twins (terminal.cpp, terminal_win.cpp) route their system's signals or console events here.
#include "platform/terminal.h"

namespace vorn::platform {

std::atomic<bool> cancel_flag{false};
std::atomic<bool> interrupt_flag{false};

bool console_ctrl_handler(int event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: cancel_flag.store(true); return true;
    default: return false;
  }
}

void interrupt_clear() {
  interrupt_flag.store(false);
  cancel_flag.store(false);
}

}  // namespace vorn::platform
