// The escaping of server bytes for a terminal: which bytes become \xHH and which stay.
#include "platform/output.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn::platform {
namespace {

TEST(EscapeControls, ControlBytesBecomeHexAndTheRestStays) {
  struct Case {
    std::string in, out;
    size_t from = 0;
  } cases[] = {
      {"plain text, 中文", "plain text, 中文"},
      {"tab\tand\nline feed", "tab\tand\nline feed"},
      {"\x1b[2Jclear", "\\x1B[2Jclear"},
      {"bell\x07", "bell\\x07"},
      {"cr\rnul" + std::string(1, '\0'), "cr\\x0Dnul\\x00"},
      {"del\x7f", "del\\x7F"},
      {"c1 \xc2\x9b and \xc2\x80", "c1 \\xC2\\x9B and \\xC2\\x80"},
      {"not c1: \xc2\xa0 \xc2", "not c1: \xc2\xa0 \xc2"},  // a no-break space; a lone lead byte
      {"\r\nkept\x1b", "\r\nkept\\x1B", 2},                // only from the given position on
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    escape_controls(s, c.from);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

}  // namespace
}  // namespace vorn::platform
