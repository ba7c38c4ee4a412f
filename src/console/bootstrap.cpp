// Start-up and connection bootstrap: command line, banner, prompts, masked password, checks,
// login, the restart after a failed login, reconnect, and LOGIN's reset.
#include "console/bootstrap.h"

#include <cstring>

#include "client/connection.h"
#include "console/input.h"
#include "console/text.h"
#include "platform/output.h"
#include "platform/terminal.h"

namespace vorn::console {
namespace {

using platform::out_printf;
using platform::out_puts;

constexpr const char* BANNER = "\nVORNDB Windows Console Release V1.2.1 Win64\n\n";
constexpr const char* NOTICE = "Copyright (c) VORNDB Software. All rights reserved.";

const char* opt(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

// Forgets what a failed login or LOGIN forgets (the port stays; it is asked again with the host).
void forget_login_values(ConnectParams& p) {
  p.host.reset();
  p.database.reset();
  p.user.reset();
  p.password.reset();
  p.mode = "NSSL";
}

// Prints `prompt` and reads one word into `out`; `too_long` is set when it exceeds `max`.
bool prompt_word(const char* prompt, size_t max, std::string& out, bool& too_long) {
  out_puts(prompt);
  if (!read_word(out)) return false;
  if (out.size() > max) too_long = true;
  return true;
}

bool port_valid(int32_t port) { return port >= 1 && port <= 65535; }

void erase_star() { out_printf("%c %c", 8, 8); }

}  // namespace

void ConnectionCloser::operator()(client::Connection* c) const { client::close_connection(c); }

void parse_command_line(ConnectParams& params, int argc, char** argv) {
  if (argc != 7 && argc != 8) return;
  params.mode = argv[1];
  params.host = argv[2];
  params.port = parse_port(argv[3]);
  params.database = argv[4];
  params.user = argv[5];
  params.password = argv[6];
  // Keep the password out of process listings (/proc/PID/cmdline shows this memory).
  std::memset(argv[6], 0, std::strlen(argv[6]));
  if (argc == 8) params.encryptor = argv[7];
}

int32_t parse_port(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > INT32_MAX) v = static_cast<int64_t>(INT32_MAX) + 1;  // saturate, stays out of range
  }
  if (negative) v = -v;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

bool is_dotted_address(const std::string& host) {
  if (host.empty() || host.size() > 16) return false;
  int group = 0;
  int digits = 0;
  int dots = 0;
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c >= '0' && c <= '9') {
      group = group * 10 + (c - '0');
      if (group >= 256) return false;
      ++digits;
    } else if (c == '.') {
      if (digits == 0 || i == 0 || dots >= 3) return false;
      ++dots;
      group = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  return true;
}

bool is_secure_mode(const std::string& mode) {
  static const char* const SECURE[] = {"ssl", "SSL", "tls", "TLS", "gmssl", "GMSSL"};
  for (const char* m : SECURE)
    if (mode == m) return true;
  return false;
}

namespace {

// Takes password keys up to Enter (or the key after the 63rd). False at end of input before
// any key.
bool take_password_keys(MaskedInput& in, bool terminal) {
  // Keys typed faster than they are read must not be echoed by the terminal between two reads.
  platform::KeyModeHold hold;
  bool any_key = false;
  for (;;) {
    int k = platform::read_key();
    if (k == platform::KEY_EOF) return any_key;
    any_key = true;
    if (k == platform::KEY_CANCELLED) continue;
    if (k == platform::KEY_ENTER_CR || k == platform::KEY_ENTER_LF) return true;
    if (in.value.size() >= PASSWORD_MAX) {
      if (terminal) return true;  // the key after the 63rd ends the input and is discarded
      // Without a terminal the whole line is the answer: a longer one is refused, and its rest
      // must not be read as the first statement.
      in.too_long = true;
      discard_line();
      return true;
    }
    if (k == platform::KEY_EXTENDED) continue;  // arrow keys, Delete: ignored
    if (k == platform::KEY_BACKSPACE || k == platform::KEY_DELETE_BS) {
      if (!in.value.empty()) {
        erase_star();
        in.value.pop_back();
      }
      continue;
    }
    in.value.push_back(static_cast<char>(k));
    out_puts("*");
  }
}

}  // namespace

std::optional<MaskedInput> read_masked_password() {
  MaskedInput in;
  const bool terminal = platform::keys_from_terminal();
  if (!terminal) {
    // Without a terminal the keys are the bytes of standard input: first the rest of the line
    // that the word prompts left behind, then the password line itself.
    if (!discard_line()) return std::nullopt;
  }
  if (!take_password_keys(in, terminal)) return std::nullopt;
  out_puts("\n");
  // On a terminal the keys bypassed standard input, where the user-name line left its line end.
  if (terminal) discard_line();
  return in;
}

BootResult bootstrap(ConsoleState& st) {
  ConnectParams& p = st.params;
  for (;;) {
    out_puts(BANNER);
    out_puts(NOTICE);
    out_puts("\n\n");
    bool too_long = false;
    std::string word;
    if (!p.host) {
      if (!prompt_word("Please input server URL:", HOST_MAX, word, too_long))
        return BootResult::END_OF_INPUT;
      p.host = word;
      if (!prompt_word("Please input server port:", PORT_TEXT_MAX, word, too_long))
        return BootResult::END_OF_INPUT;
      p.port = parse_port(word);
    }
    if (!p.database) {
      if (!prompt_word("Please input database name:", DATABASE_MAX, word, too_long))
        return BootResult::END_OF_INPUT;
      p.database = word;
    }
    if (!p.user) {
      if (!prompt_word("Please input user name:", USER_MAX, word, too_long))
        return BootResult::END_OF_INPUT;
      p.user = word;
    }
    if (!p.password) {
      out_puts("Please input password:");
      std::optional<MaskedInput> pw = read_masked_password();
      if (!pw) return BootResult::END_OF_INPUT;
      if (pw->too_long) too_long = true;
      p.password = std::move(pw->value);
    }
    st.settings.b_pause = false;

    bool valid = !too_long && is_dotted_address(*p.host) && port_valid(p.port) &&
                 !p.database->empty() && !p.user->empty() && !p.password->empty();
    if (!valid) {
      out_puts("URL set error \r\n");
    } else {
      client::Connection* c = client::connect_server(
          p.mode.c_str(), p.host->c_str(), static_cast<uint16_t>(p.port), p.database->c_str(),
          p.user->c_str(), p.password->c_str(), opt(p.encryptor), "GBK", nullptr, nullptr, 0,
          st.settings.auto_commit ? 1 : 0, is_secure_mode(p.mode) ? 1 : 0, 0);
      if (c) {
        st.conn.reset(c);
        out_printf("\r\nConnect to %s:%d %s %s \r\n", p.host->c_str(), p.port,
                   p.database->c_str(), p.user->c_str());
        out_puts("Connect ok.\r\n");
        return BootResult::CONNECTED;
      }
    }
    forget_login_values(p);
    p.encryptor.reset();
    platform::clear_screen();
  }
}

bool reconnect(ConsoleState& st) {
  ConnectParams& p = st.params;
  const bool secure = st.conn ? st.conn->channel_encrypted != 0 : is_secure_mode(p.mode);
  // The replaced connection goes first: its session may hold the open transaction's locks,
  // which the replay on the new one would otherwise wait for.
  st.conn.reset();
  if (secure && p.mode == "SSL") st.settings.b_pause = false;
  client::Connection* c = nullptr;
  if (p.host && p.database && p.user && p.password) {
    // With the current AUTO_COMMIT: logging in with auto-commit on would commit the replayed
    // statements of an open transaction one by one.
    c = client::connect_server(p.mode.c_str(), p.host->c_str(), static_cast<uint16_t>(p.port),
                               p.database->c_str(), p.user->c_str(), p.password->c_str(),
                               opt(p.encryptor), "GBK", nullptr, nullptr, 0,
                               st.settings.auto_commit ? 1 : 0, secure ? 1 : 0, 0);
  }
  if (secure)
    out_puts(c ? "SSL Connect ok.\r\n" : "SSL Connect failed.\r\n");
  else
    out_puts(c ? "Connect ok.\r\n" : "Connect failed.\r\n");
  st.conn.reset(c);
  return c != nullptr;
}

void logout_for_login(ConsoleState& st) {
  st.conn.reset();
  // Closing the session rolled its transaction back: that work must never be replayed into the
  // session of the next login.
  st.replay.clear();
  forget_login_values(st.params);
  st.sbuf.text.clear();
  st.sbuf.totallastlen = 0;
  platform::clear_screen();
}

}  // namespace vorn::console
