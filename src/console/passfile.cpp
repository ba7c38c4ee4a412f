// The password file (see passfile.h).
#include "console/passfile.h"

#include <cstdlib>
#include <cstring>

#include "console/messages.h"
#include "platform/files.h"
#include "platform/output.h"

namespace vorn::console {
namespace {

// A file of passwords larger than this is no file of passwords.
constexpr size_t PASSFILE_MAX = 1 << 20;

// The next field of `line` from `p`: up to an unescaped ":" (or the end); `p` moves past that
// colon. The raw text is returned, escapes undone later.
std::string_view next_field(std::string_view line, size_t& p, bool& ended) {
  const size_t b = p;
  while (p < line.size() && line[p] != ':') p += (line[p] == '\\' && p + 1 < line.size()) ? 2 : 1;
  std::string_view f = line.substr(b, p - b);
  ended = p >= line.size();
  if (!ended) ++p;
  return f;
}

// Appends the raw field with "\:" and "\\" undone; any other backslash stays as it is.
void unescape_into(std::string_view raw, std::string& out) {
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == ':' || raw[i + 1] == '\\')) ++i;
    out.push_back(raw[i]);
  }
}

bool field_matches(std::string_view raw, std::string_view value) {
  if (raw == "*") return true;
  std::string v;
  unescape_into(raw, v);
  return v == value;
}

// Whether one line matches k; its raw password field in *password_raw.
bool line_matches(std::string_view line, const PassKey& k, std::string_view* password_raw) {
  const std::string_view values[] = {k.host, k.port, k.database, k.user};
  size_t p = 0;
  for (std::string_view value : values) {
    bool ended = false;
    const std::string_view raw = next_field(line, p, ended);
    if (ended || !field_matches(raw, value)) return false;
  }
  *password_raw = line.substr(p);
  return true;
}

}  // namespace

std::string password_file_path() {
  if (const char* f = std::getenv("VORNSQL_PASSFILE"); f && *f) return f;
  const char* home = std::getenv("HOME");
  if (!home || !*home) home = std::getenv("USERPROFILE");
  if (!home || !*home) return {};
  std::string path = home;
  if (path.back() != '/' && path.back() != '\\') path.push_back('/');
  return path + ".vornpass";
}

bool match_password(std::string_view text, const PassKey& k, std::string& password) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::string_view raw;
    if (!line_matches(line, k, &raw)) continue;
    password.clear();
    password.reserve(raw.size());
    unescape_into(raw, password);
    return true;
  }
  return false;
}

bool look_up_password(const PassKey& k, std::string& password) {
  const std::string path = password_file_path();
  if (path.empty()) return false;
  std::string text;
  std::string why;
  switch (platform::read_secret_file(path, PASSFILE_MAX, text, &why)) {
    case platform::SecretRead::READ: break;
    case platform::SecretRead::MISSING: return false;
    case platform::SecretRead::SHARED: platform::out_printf(msg::PASSFILE_SHARED, path.c_str()); return false;
    case platform::SecretRead::NOT_REGULAR:
      platform::out_printf(msg::PASSFILE_NOT_READ, path.c_str(), "not a regular file");
      return false;
    case platform::SecretRead::FAILED:
      platform::out_printf(msg::PASSFILE_NOT_READ, path.c_str(), why.c_str());
      return false;
  }
  const bool found = match_password(text, k, password);
  explicit_bzero(text.data(), text.size());
  return found;
}

}  // namespace vorn::console
