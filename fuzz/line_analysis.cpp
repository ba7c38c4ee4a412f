// Fuzzes the console's line analysis: every input is split into lines and fed, as typed lines,
// through the classification, the console commands (SET, SHOW, RESET, DESC, ...) and the
// statement-text finishing, with no server behind it (a statement that would be sent finds no
// connection and takes the reconnection path, which has no parameters to connect with).
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "console/classify.h"
#include "console/execute.h"
#include "console/loop.h"
#include "platform/output.h"

using namespace vorn::console;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    vorn::platform::out_set_fd(::open("/dev/null", O_WRONLY));
    return true;
  }();
  (void)init;
  ConsoleState st;
  reset_entry(st);
  std::string line;
  auto feed = [&](const std::string& l) {
    Verdict v = analyse_line(st, l);
    if (v == Verdict::COMPLETE) {
      finish_statement_text(st.sbuf);
      st.sbuf.text.push_back(';');
    }
    advance_entry(st, v);
    st.exit_requested = st.login_requested = false;
  };
  for (size_t i = 0; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    if (c == '\n' || c == '\0') {
      feed(line);
      line.clear();
    } else if (line.size() < LINE_BUFFER_SIZE - 1) {
      line.push_back(c);
    }
  }
  if (!line.empty()) feed(line);
  vorn::platform::out_flush();
  return 0;
}
