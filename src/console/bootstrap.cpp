// Start-up and connection bootstrap: command line, banner, prompts, masked password, checks,
// login, the restart after a failed login, and LOGIN's reset.
#include "console/bootstrap.h"

#include <cstring>

#include "client/connection.h"
#include "console/input.h"
#include "console/messages.h"
#include "console/passfile.h"
#include "console/text.h"
#include "platform/output.h"
#include "platform/terminal.h"

namespace vorn::console {
namespace {

using platform::out_printf;
using platform::out_puts;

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

// An empty password is looked up in the password file, for the login's other values.
void password_from_file(ConnectParams& p) {
  const std::string port = std::to_string(p.port);
  look_up_password({.host = *p.host, .port = port, .database = *p.database, .user = *p.user}, *p.password);
}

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
  std::string reason;  // why the last attempt failed, shown under the banner of the restart
  for (;;) {
    out_puts(msg::BANNER);
    out_puts(msg::COPYRIGHT);
    out_puts("\n\n");
    out_puts(reason.c_str());
    bool too_long = false;
    std::string word;
    if (!p.host) {
      if (!prompt_word(msg::PROMPT_URL, HOST_MAX, word, too_long)) return BootResult::END_OF_INPUT;
      p.host = word;
      if (!prompt_word(msg::PROMPT_PORT, PORT_TEXT_MAX, word, too_long)) return BootResult::END_OF_INPUT;
      p.port = parse_port(word);
    }
    if (!p.database) {
      if (!prompt_word(msg::PROMPT_DATABASE, DATABASE_MAX, word, too_long)) return BootResult::END_OF_INPUT;
      p.database = word;
    }
    if (!p.user) {
      if (!prompt_word(msg::PROMPT_USER, USER_MAX, word, too_long)) return BootResult::END_OF_INPUT;
      p.user = word;
    }
    if (!p.password) {
      out_puts(msg::PROMPT_PASSWORD);
      std::optional<MaskedInput> pw = read_masked_password();
      if (!pw) return BootResult::END_OF_INPUT;
      if (pw->too_long) too_long = true;
      p.password = std::move(pw->value);
    }
    st.settings.b_pause = false;
    if (!too_long && p.password->empty()) password_from_file(p);

    bool valid = !too_long && is_dotted_address(*p.host) && port_valid(p.port) && !p.database->empty() &&
                 !p.user->empty() && !p.password->empty();
    if (!valid) {
      out_puts(msg::URL_SET_ERROR);
      // The line above says that a value is wrong; a host name is the one mistake it cannot show.
      reason = is_dotted_address(*p.host) ? "" : msg::REASON_HOST_NOT_DOTTED;
    } else {
      LoginFailure failure;
      LoginMessages held;
      client::Connection* c = log_in(p, st.settings.auto_commit, is_secure_mode(p.mode), &failure, &held);
      if (c) {
        out_puts(held.as_printed.c_str());  // a missing CRL is said, and the login went on
        st.conn.reset(c);
        out_printf(msg::CONNECT_TO, p.host->c_str(), p.port, p.database->c_str(), p.user->c_str());
        out_puts(msg::CONNECT_OK);
        return BootResult::CONNECTED;
      }
      // Shown under the banner of the restart: the screen is cleared before it.
      reason = held.as_lines + login_failure_line(p, failure);
    }
    forget_login_values(p);
    p.encryptor.reset();
    platform::clear_screen();
  }
}

void logout_for_login(ConsoleState& st) {
  st.conn.reset();
  // Closing the session rolled its transaction back: that work must never be replayed into the
  // session of the next login.
  st.replay.clear();
  st.session_state.clear();  // the next login may be another user's session
  forget_login_values(st.params);
  st.sbuf.text.clear();
  st.sbuf.totallastlen = 0;
  platform::clear_screen();
}

}  // namespace vorn::console
