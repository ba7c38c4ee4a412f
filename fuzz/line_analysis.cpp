// Fuzzes the console's line analysis: every input is split into lines and fed, as typed lines,
// through the classification, the console commands (SET, SHOW, RESET, DESC, ...) and the
// statement-text finishing, with no server behind it (a statement that would be sent finds no
// connection and takes the reconnection path, which has no parameters to connect with).
// The first lines of the commands that write files, walk folders or start the editor (SPOOL,
// EDIT, EXECFILE, EXECFILE2) are left out: a fuzzer must not truncate a file that its input
// happens to name.
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "console/classify.h"
#include "console/execute.h"
#include "console/loop.h"
#include "platform/output.h"

using namespace vorn::console;

namespace {

// True for a first line whose command touches files or programs outside the process.
bool touches_the_system(const std::string& line) {
  size_t b = 0;
  while (b < line.size() && (line[b] == ' ' || line[b] == '\t')) ++b;
  size_t e = b;
  while (e < line.size() && line[e] != ' ' && line[e] != '\t' && line[e] != ';') ++e;
  std::string word = line.substr(b, e - b);
  for (char& c : word) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return word == "SPOOL" || word == "EDIT" || word == "EXECFILE" || word == "EXECFILE2";
}

}  // namespace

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
    if (st.entry.continuation == 0 && touches_the_system(l)) return;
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
