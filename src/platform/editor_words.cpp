// The editor's command taken apart into its words: the same on every system. The twins
// (editor.cpp, editor_win.cpp) give the system's own editor and start the program.
#include <cstdlib>

#include "platform/internal.h"

namespace vorn::platform {
namespace {

std::vector<std::string> split_blanks(const std::string& s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > b) words.push_back(s.substr(b, i - b));
  }
  return words;
}

}  // namespace

std::string user_editor(const char* fallback) {
  for (const char* name : {"VISUAL", "EDITOR"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return fallback;
}

std::vector<std::string> editor_words(const std::string& file, const char* fallback) {
  std::vector<std::string> words = split_blanks(user_editor(fallback));
  if (words.empty()) words.push_back(fallback);  // a variable of blanks only
  words.push_back(file);
  return words;
}

}  // namespace vorn::platform
