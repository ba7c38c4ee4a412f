// The command line (see options.h). Sections: reading values; the options that do more than set
// a field; the table; applying it; --help.
#include "options.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/config.h"
#include "core/faults.h"
#include "session/users.h"

namespace vorn::server {

// Turns the command line into the settings vornd starts with, and makes the --help text from the
// same table. Each row of OPTIONS names either a field to set or a function to run.
// parse_command_line looks a word up, takes its value and writes the result into StartUp,
// including the Config and FaultPlan reached through it. Reading stops at the first option that
// asks for something other than serving. help_text walks the same rows against fresh records, so
// the defaults it prints are those of the records themselves. Bad input ends the process here, so
// the functions that apply options report no errors back.
void die(const std::string& msg) {
  std::fprintf(stderr, "vornd: %s\n", msg.c_str());
  // Callers rely on this not returning: set_listen, for one, goes on to use its port without
  // another check.
  std::exit(2);
}

namespace {

// ---- reading values ----

bool parse_int(const char* s, long lo, long hi, long& v) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number look bad.
  errno = 0;
  v = std::strtol(s, &end, 10);
  // The whole text must be a number: end == s means no digits (an empty text), and a character
  // left at end means a tail, as in "12x". errno catches values too large for a long. v is written
  // even on failure, so it counts only when this returns true.
  return !errno && end != s && *end == '\0' && v >= lo && v <= hi;
}

// The number text from lo to hi; otherwise vornd stops with complaint.
long number(const char* text, long lo, long hi, const char* complaint) {
  long v = 0;
  if (!parse_int(text, lo, hi, v)) die(complaint);
  return v;
}

// "N[:TEXT]": N from 0 to hi, and the marker TEXT ("" when absent).
long amount_marker(const char* opt, const char* arg, long hi, std::string& marker) {
  std::string a = arg;
  size_t c = a.find(':');
  // Only the first colon splits, so the marker may hold colons itself: "500:a:b" gives 500 and
  // "a:b". Without a colon c is npos and substr takes the whole text as the number.
  std::string num = a.substr(0, c);
  long n = 0;
  if (!parse_int(num.c_str(), 0, hi, n)) die(std::string(opt) + " needs a number, got '" + num + "'");
  // "500:" and "500" both leave the marker empty, which means no restriction to particular
  // statements.
  marker = c == std::string::npos ? "" : a.substr(c + 1);
  return n;
}

// Adds the comma-separated user names of an option's value to names.
void add_names(std::set<std::string>& names, const char* value, const char* opt) {
  std::string_view v = value;
  while (true) {
    size_t c = v.find(',');
    std::string_view name = v.substr(0, c);
    // The check runs for every piece, so an empty value, a doubled comma and a trailing comma all
    // stop vornd: "ann," first gives "ann" and then an empty name.
    if (name.empty()) die(std::string(opt) + " needs user names separated by commas");
    // The set is added to and not replaced, so repeating the option collects names, and a name
    // given twice counts once.
    names.emplace(name);
    if (c == std::string_view::npos) break;
    v.remove_prefix(c + 1);
  }
}

// ---- the options that do more than set a field ----

void set_listen(StartUp& st, char* v) {
  std::string a = v;
  // The last colon is the separator, so a host may contain colons: "[::1]:5000" gives the host
  // "[::1]", brackets kept, and port 5000.
  size_t c = a.rfind(':');
  long n = 0;
  // With the colon at the very end, the pointer stands on the terminating zero and parse_int
  // refuses the empty port.
  if (c == std::string::npos || !parse_int(a.c_str() + c + 1, 0, 65535, n))
    die("--listen needs HOST:PORT with a port from 0 to 65535");
  st.cfg.listen_host = a.substr(0, c);
  st.cfg.listen_port = static_cast<int>(n);
}

// Used in place of the field's own value in --help, since this default is worked out from another
// option and is no fixed number.
std::string shown_per_user(const StartUp&) { return "half of --max-sessions"; }

std::string shown_listen(const StartUp& st) {
  return st.cfg.listen_host + ":" + std::to_string(st.cfg.listen_port);
}

// The copy into st.password has to come first, because the memset overwrites the very characters v
// points to. It keeps the length, so the terminating zero stays where it was.
void set_password(StartUp& st, char* v) {
  st.password = v;
  st.have_password = true;
  std::memset(v, 'x', std::strlen(v));  // keep it out of process listings
}

void read_password_file(StartUp& st, char* file) {
  int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die(std::string("cannot read ") + file);
  // Read without stdio, whose buffer would keep a copy of the password after the close.
  char buf[1024] = {0};
  // One byte less than the buffer is read, so the zero fill keeps the text terminated whatever the
  // file holds. At most 1023 bytes of the file are looked at.
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  // Only a failed read is an error. An empty file gives n = 0 and so an empty password.
  if (n < 0) die(std::string("cannot read ") + file);
  // strcspn gives the place of the first newline, or the text's length when there is none. In the
  // second case this writes a zero over a zero.
  buf[std::strcspn(buf, "\n")] = '\0';
  st.password = buf;
  // A plain memset on a buffer that is not used again may be dropped by the compiler;
  // OPENSSL_cleanse is not.
  OPENSSL_cleanse(buf, sizeof buf);
  // Removes the carriage return of a file with CRLF line ends: "secret\r\n" was cut to "secret\r"
  // above and becomes "secret" here.
  while (!st.password.empty() && (st.password.back() == '\n' || st.password.back() == '\r'))
    st.password.pop_back();
  st.have_password = true;
}

void add_users_file(StartUp& st, char* v) {
  std::string why;
  // A false result stops vornd with why as the message, while st.warnings collects what does not
  // prevent the start.
  if (!load_users_file(st.cfg, v, why, st.warnings)) die(why);
}

// Goes into the same list as --init-db, so the entries of both options stand in the order of the
// command line.
void add_empty_database(StartUp& st, char* v) { st.init_dbs.emplace_back(v, ""); }

void add_database_script(StartUp& st, char* v) {
  std::string a = v;
  // The first '=' splits, so the file name may contain more of them: "shop=a=b.sql" gives database
  // "shop" and file "a=b.sql".
  size_t e = a.find('=');
  if (e == std::string::npos) die("--init-db needs NAME=FILE");
  st.init_dbs.emplace_back(a.substr(0, e), a.substr(e + 1));
}

// Changing st.then ends the loop in parse_command_line, so nothing after this option is read. That
// is why --hash-iterations has to stand before it.
void ask_hash_password(StartUp& st, char* v) {
  st.hash_name = v;
  st.then = StartUp::Then::HASH_PASSWORD;
}
// The row has no arg, so the value passed here is null and must stay unused, as in ask_version.
void ask_help(StartUp& st, char*) { st.then = StartUp::Then::HELP; }
void ask_version(StartUp& st, char*) { st.then = StartUp::Then::VERSION; }

// Options apply from left to right, so a later --no-debug-pipe turns the pipe off again, though
// the names added here remain.
void set_debug_pipe_all(StartUp& st, char* v) {
  add_names(st.cfg.debug_all_users, v, "--debug-pipe-all");
  st.cfg.debug_pipe_enabled = true;
}

void set_allow_set_user(StartUp& st, char* v) { add_names(st.cfg.set_user_users, v, "--allow-set-user"); }

void add_drop_marker(StartUp& st, char* v) {
  // Every statement contains the empty text, so an empty marker would pick no particular
  // statement.
  if (*v == '\0') die("--fault-drop-at needs a non-empty text");
  st.faults.drop_at.push_back(v);
}

void set_cut(StartUp& st, char* v) {
  // For "100:from t" this sets cut_bytes to 100 and cut_marker to "from t".
  st.faults.cut_bytes = amount_marker("--fault-cut", v, 1L << 40, st.faults.cut_marker);
}

void set_delay(StartUp& st, char* v) {
  // The upper bound of 600000 ms, ten minutes, fits an int, so the cast loses nothing.
  st.faults.delay_ms = static_cast<int>(amount_marker("--fault-delay", v, 600000, st.faults.delay_marker));
}

void set_pause(StartUp& st, char* v) {
  std::string rest;
  // Reads the value in two passes. For "100:500:big" the first gives 100 rows and leaves "500:big"
  // in rest; the second, below, splits that into 500 ms and the marker "big".
  st.faults.pause_rows = amount_marker("--fault-pause-rows", v, 1L << 40, rest);
  if (v[0] == '\0' || rest.empty()) die("--fault-pause-rows needs ROWS:MS[:TEXT]");
  st.faults.pause_ms =
      static_cast<int>(amount_marker("--fault-pause-rows", rest.c_str(), 600000, st.faults.pause_marker));
}

// ---- the table ----

enum class Section { START_UP, SESSIONS, FAULTS };

// Where an option's value goes: a number (within the row's bounds), a text, or a flag's bool.
using Field = std::variant<std::monostate, int Config::*, int64_t Config::*, bool Config::*,
                           std::string Config::*, int FaultPlan::*, int StartUp::*, int64_t StartUp::*,
                           bool StartUp::*, std::string StartUp::*>;

// One option: how it is written, what it means (its --help text, wrapped when printed; "{default}"
// stands where the default is printed) and what it does: it sets its field, or runs apply.
struct Option {
  // A row with apply has its field ignored when the option is read, so a row needs one or the
  // other. A number row must also give lo, hi and complaint: left out, the bounds allow only 0,
  // and die would build its message from a null pointer. hi shifted by shift must fit the field's
  // type.
  const char* name;
  const char* alias = nullptr;  // another spelling
  const char* arg = nullptr;    // the argument's name in --help; null for an option without one
  Section section = Section::START_UP;
  Field field = std::monostate{};
  long lo = 0, hi = 0;              // a number's bounds
  int shift = 0;                    // a number is kept shifted left by this many bits (MiB as bytes)
  bool flag = true;                 // what a flag without an argument sets its bool to
  const char* complaint = nullptr;  // why a number out of its bounds stops vornd
  const char* help = "";
  void (*apply)(StartUp& st, char* value) = nullptr;
  std::string (*shown)(const StartUp& defaults) = nullptr;  // the default, when the field does not say it
};

using S = Section;
// A row's initialisers must follow the order in which Option declares its members, or they do not
// compile. The order of the rows within a section is the order --help prints them in.
const Option OPTIONS[] = {
    {.name = "--listen",
     .arg = "HOST:PORT",
     .help = "address to listen on (default {default}; port 0 picks a free port). When ready, vornd prints "
             "\"vornd: ready on HOST:PORT\".",
     .apply = set_listen,
     .shown = shown_listen},
    {.name = "--data",
     .arg = "DIR",
     .field = &Config::data_dir,
     .help = "data folder holding the NAME.db files (required)"},
    {.name = "--tls-dir",
     .arg = "DIR",
     .field = &Config::tls_dir,
     .help = "serve TLS (\"~tls~\") with DIR/ssl/server.crt, server.key, cacert.pem and crl.pem (optional), "
             "and NTLS (\"gmssl\") with DIR/gmssl/server-sign.crt/.key, server-enc.crt/.key, cacert.pem "
             "and crl.pem (optional), each when its folder exists; clients must present a certificate "
             "from cacert.pem. scripts/make-test-pki DIR makes such a folder for trying it out."},
    {.name = "--user",
     .arg = "NAME",
     .field = &StartUp::user,
     .help = "a user that may log in (with --password or --password-file)"},
    {.name = "--password",
     .arg = "SECRET",
     .help = "that user's password; wiped from the process arguments once read",
     .apply = set_password},
    {.name = "--password-file",
     .arg = "FILE",
     .help = "read that user's password from the first line of FILE instead",
     .apply = read_password_file},
    {.name = "--users",
     .arg = "FILE",
     .help = "more users, one \"name:pbkdf2-sha256:ITERATIONS:salthex:hashhex\" line each, the hash being "
             "PBKDF2-HMAC-SHA256 of the password (see --hash-password). Lines of the older "
             "\"name:salthex:sha256hex\" form are still read, with a warning; so is a file that group or "
             "others can read. There is no built-in user: vornd refuses to start without one.",
     .apply = add_users_file},
    {.name = "--create-db",
     .arg = "NAME",
     .help = "create an empty database NAME if it does not exist",
     .apply = add_empty_database},
    {.name = "--init-db",
     .arg = "NAME=FILE",
     .help = "create database NAME afresh and run the SQL script FILE in it",
     .apply = add_database_script},
    {.name = "--create-demo",
     .field = &StartUp::demo,
     .help = "create DIR/demo.db afresh (every type family, a table 'big' of --demo-rows rows; a few "
             "seconds); exit afterwards unless users are given, in which case vornd then serves as usual"},
    {.name = "--demo-rows",
     .arg = "N",
     .field = &StartUp::demo_rows,
     .lo = 1,
     .hi = 100000000,
     .complaint = "--demo-rows needs a number of rows",
     .help =
         "with --create-demo: N rows in table 'big' (default {default}; fewer make a quick demo database)"},
    {.name = "--hash-password",
     .arg = "NAME",
     .help = "print a --users line for NAME with the password read from standard input, and exit "
             "(--hash-iterations, given before it, sets the line's iterations)",
     .apply = ask_hash_password},
    {.name = "--hash-iterations",
     .arg = "N",
     .field = &Config::hash_iterations,
     .lo = 1,
     .hi = 100000000,
     .complaint = "--hash-iterations needs a number from 1",
     .help = "PBKDF2 iterations of the hashes vornd makes, of --user's password and of --hash-password's "
             "lines (default {default}: a login costs a few milliseconds; fewer are for tests only)"},
    {.name = "--help", .alias = "-h", .help = "print this text and exit", .apply = ask_help},
    {.name = "--version", .alias = "-V", .help = "print the version and exit", .apply = ask_version},

    {.name = "--max-idle",
     .arg = "SECONDS",
     .section = S::SESSIONS,
     .field = &Config::max_idle,
     .lo = 0,
     .hi = 86400 * 365,
     .complaint = "--max-idle needs seconds from 0",
     .help =
         "idle limit, returned by \"show max_idle_time\"; a session idle longer is closed. 0 reports 0 "
         "(clients reconnect before every statement) and closes nothing. Default {default}. Sessions with "
         "the debug pipe on only receive and are exempt."},
    {.name = "--login-timeout",
     .arg = "SEC",
     .section = S::SESSIONS,
     .field = &Config::login_timeout,
     .lo = 1,
     .hi = 3600,
     .complaint = "--login-timeout needs seconds from 1 to 3600",
     .help = "time allowed for the whole login, from the connection's accept (default {default})"},
    {.name = "--request-timeout",
     .arg = "SEC",
     .section = S::SESSIONS,
     .field = &Config::request_timeout,
     .lo = 1,
     .hi = 86400,
     .complaint = "--request-timeout needs seconds from 1",
     .help = "time a request may stall half-sent (default {default})"},
    {.name = "--send-timeout",
     .arg = "SEC",
     .section = S::SESSIONS,
     .field = &Config::send_timeout,
     .lo = 1,
     .hi = 86400,
     .complaint = "--send-timeout needs seconds from 1",
     .help = "a client that reads nothing of a response for this long loses its session (default {default}, "
             "as long as the idle limit, so that a listing left at its page pause keeps its session)"},
    {.name = "--max-sessions",
     .arg = "N",
     .section = S::SESSIONS,
     .field = &Config::max_sessions,
     .lo = 1,
     .hi = 100000,
     .complaint = "--max-sessions needs a number from 1",
     .help = "concurrent logged-in sessions (default {default}); more logins are refused. Lowered to what "
             "the descriptor limit holds"},
    {.name = "--max-sessions-per-user",
     .arg = "N",
     .section = S::SESSIONS,
     .field = &Config::max_sessions_per_user,
     .lo = 1,
     .hi = 100000,
     .complaint = "--max-sessions-per-user needs a number from 1",
     .help = "logged-in sessions of one user (default {default}, at least 1), so that another user can "
             "always log in",
     .shown = shown_per_user},
    {.name = "--max-pending",
     .arg = "N",
     .section = S::SESSIONS,
     .field = &Config::max_pending,
     .lo = 1,
     .hi = 100000,
     .complaint = "--max-pending needs a number from 1",
     .help = "connections whose login has not arrived yet (default {default}), counted apart from the "
             "sessions; when they are all taken the oldest is closed to make room"},
    {.name = "--max-statement",
     .arg = "BYTES",
     .section = S::SESSIONS,
     .field = &Config::max_statement,
     .lo = 1,
     .hi = 1 << 30,
     .complaint = "--max-statement needs bytes from 1 to 1 GiB",
     .help = "longest statement text accepted (default {default})"},
    {.name = "--max-param",
     .arg = "BYTES",
     .section = S::SESSIONS,
     .field = &Config::max_param,
     .lo = 1,
     .hi = 1 << 30,
     .complaint = "--max-param needs bytes from 1 to 1 GiB",
     .help = "longest parameter accepted, and longest text or blob SQLite may make (default {default})"},
    {.name = "--heap-limit",
     .arg = "MIB",
     .section = S::SESSIONS,
     .field = &Config::heap_limit,
     .lo = 16,
     .hi = 1 << 20,
     .shift = 20,
     .complaint = "--heap-limit needs mebibytes from 16",
     .help = "memory SQLite may hold for all sessions together (default {default}); past it a statement "
             "fails with \"out of memory\" and the other sessions go on"},
    {.name = "--memory-budget",
     .arg = "MIB",
     .section = S::SESSIONS,
     .field = &Config::memory_budget,
     .lo = 1,
     .hi = 1 << 20,
     .shift = 20,
     .complaint = "--memory-budget needs mebibytes from 1",
     .help = "memory all sessions together may hold outside SQLite: statement texts, parameters, load "
             "batches, queued debug-pipe lines (default {default}). A request past it is answered \"request "
             "refused: the server's memory budget is used up\" and the session goes on"},
    {.name = "--statement-timeout",
     .arg = "MS",
     .section = S::SESSIONS,
     .field = &Config::statement_timeout_ms,
     .lo = 0,
     .hi = 86400000,
     .complaint = "--statement-timeout needs milliseconds from 0",
     .help = "interrupt a statement that runs longer than MS milliseconds (default {default}: no limit)"},
    {.name = "--load-sink",
     .section = S::SESSIONS,
     .field = &Config::load_sink,
     .help = "LOAD streams are read and their framing checked, but no row is stored (to measure a loader's "
             "stream rate, not SQLite's)"},
    {.name = "--debug-pipe",
     .section = S::SESSIONS,
     .field = &Config::debug_pipe_enabled,
     .help = "accept \"Set debug_pipe on;\": that connection then receives a line for every statement of the "
             "sessions that logged in as its own user ({default} by default: the lines carry statements "
             "with their literal values)"},
    {.name = "--debug-pipe-all",
     .arg = "USER[,USER]",
     .section = S::SESSIONS,
     .help = "these users' debug pipes receive the statements of every session; implies --debug-pipe",
     .apply = set_debug_pipe_all},
    {.name = "--no-debug-pipe",
     .section = S::SESSIONS,
     .field = &Config::debug_pipe_enabled,
     .flag = false,
     .help = "refuse \"Set debug_pipe on;\" with an error (the debug pipe is {default} by default)"},
    {.name = "--allow-set-user",
     .arg = "USER[,USER]",
     .section = S::SESSIONS,
     .help = "users that may run \"set session authorization 'name'\" (the console's $user); for any other "
             "user it is an error",
     .apply = set_allow_set_user},
    {.name = "--quiet",
     .section = S::SESSIONS,
     .field = &Config::quiet,
     .help = "no session lines on standard error"},
    {.name = "--lifeline-fd",
     .arg = "N",
     .section = S::SESSIONS,
     .field = &StartUp::lifeline,
     .lo = 0,
     .hi = 1 << 20,
     .complaint = "--lifeline-fd needs a descriptor number",
     .help = "stop as on SIGTERM once descriptor N (a pipe's read end held open by the parent) reaches its "
             "end: the parent is gone"},

    {.name = "--fault-drop-at",
     .arg = "TEXT",
     .section = S::FAULTS,
     .help = "close the connection, without executing or answering, at the next statement whose text "
             "contains TEXT; once per server run (repeat the option for more markers)",
     .apply = add_drop_marker},
    {.name = "--fault-cut",
     .arg = "BYTES[:TEXT]",
     .section = S::FAULTS,
     .help = "send only the first BYTES bytes of the next response with rows from SQLite, a query's or a "
             "cursor fetch's (of a request containing TEXT, if given), and close; once. The answers vornd "
             "makes itself, such as \"show max_idle_time\", are never cut",
     .apply = set_cut},
    {.name = "--fault-delay",
     .arg = "MS[:TEXT]",
     .section = S::FAULTS,
     .help = "wait MS milliseconds before every response (to statements containing TEXT, if given)",
     .apply = set_delay},
    {.name = "--fault-pause-rows",
     .arg = "ROWS:MS[:TEXT]",
     .section = S::FAULTS,
     .help = "in every row set (of a statement containing TEXT, if given), after the first ROWS rows: send "
             "them with the notice \"vornd: rows paused\" and wait MS milliseconds before the rest",
     .apply = set_pause},
    {.name = "--fault-refuse-logins",
     .arg = "N",
     .section = S::FAULTS,
     .field = &FaultPlan::refuse_logins,
     .lo = 0,
     .hi = 1000000,
     .complaint = "--fault-refuse-logins needs a number",
     .help = "refuse the next N logins"},
};

// ---- applying it ----

// The field's place in the command line's records.
template <class T, class Record>
T& at(StartUp& st, T Record::*field) {
  // The record is chosen at compile time because a pointer to a Config member can only be applied
  // to a Config: with a plain if, the other branches would not compile.
  if constexpr (std::is_same_v<Record, Config>)
    return st.cfg.*field;
  else if constexpr (std::is_same_v<Record, FaultPlan>)
    return st.faults.*field;
  else
    return st.*field;
}

// std::visit needs a call that compiles for each alternative of Field, the empty one included. It
// has nothing to store.
void set_field(StartUp&, const Option&, std::monostate, char*) {}

template <class T, class Record>
void set_field(StartUp& st, const Option& o, T Record::*field, char* value) {
  // A flag takes its value from the row, as value is null for an option without an argument.
  // Numbers are converted to the field's type before the shift, so the shift is done in that
  // width: "--heap-limit 64" stores 64 << 20 = 67108864 bytes.
  if constexpr (std::is_same_v<T, bool>)
    at(st, field) = o.flag;
  else if constexpr (std::is_same_v<T, std::string>)
    at(st, field) = value;
  else
    at(st, field) = static_cast<T>(static_cast<T>(number(value, o.lo, o.hi, o.complaint)) << o.shift);
}

const Option* find_option(std::string_view word) {
  // Words must match exactly: "--max-idle=60" is no option, as the value has to be the next
  // argument. An alias is tested for null first, since comparing with a null pointer would read
  // through it.
  for (const Option& o : OPTIONS)
    if (word == o.name || (o.alias && word == o.alias)) return &o;
  return nullptr;
}

}  // namespace

void parse_command_line(StartUp& st, std::span<char*> args) {
  // The test on st.then comes before each word, so after --help, --version or --hash-password the
  // remaining words are not even checked for being options.
  for (size_t i = 0; i < args.size() && st.then == StartUp::Then::SERVE; ++i) {
    std::string word = args[i];
    const Option* o = find_option(word);
    if (!o) die("unknown option " + word + " (see vornd --help)");
    char* value = nullptr;
    if (o->arg) {
      // The next argument is taken whatever it looks like: in "--max-idle --quiet" the second word
      // becomes the value, which number then refuses.
      if (i + 1 >= args.size()) die(word + " needs a value (see vornd --help)");
      value = args[++i];
    }
    // value points into args itself, not at a copy; set_password depends on that to overwrite the
    // password in place.
    if (o->apply)
      o->apply(st, value);
    else
      std::visit([&](auto field) { set_field(st, *o, field, value); }, o->field);
  }
  // The parameters of one request together may be as long as one of them.
  st.cfg.max_params_total = std::max(st.cfg.max_params_total, st.cfg.max_param);
}

// ---- --help ----

namespace {

// Printed as it stands, without append_wrapped, so its lines have to be broken by hand; the same
// holds for HELP_TAIL.
const char* HELP_HEAD =
    "usage: vornd --data DIR --user NAME --password SECRET [options]\n"
    "       vornd --data DIR --create-demo\n"
    "       vornd --hash-password NAME   (reads the password from standard input)\n"
    "\n"
    "A stand-in VORNDB server: speaks the console's wire protocol and runs SQL on SQLite.\n"
    "Database NAME is the file DIR/NAME.db; a login naming another database is refused.\n"
    "Sessions reach no other files: ATTACH and VACUUM INTO are refused. SQLite runs in its\n"
    "defensive configuration: no FTS3 tokenizer interface, no extensions, no schema trust,\n"
    "values no longer than --max-param, and pragmas only from an allow-list (the schema's and\n"
    "the checks' read-outs and the per-connection query behaviours): the journal stays WAL.\n";

const char* HELP_TAIL =
    "Statements vornd answers itself: show max_idle_time; set debug_pipe on|off; set session\n"
    "authorization 'user'; set auto_commit on|off (also: set auto commit); set client_encoding,\n"
    "transaction isolation, time zone, lock_timeout (milliseconds); use NAME; declare C cursor for\n"
    "SELECT...; open C; fetch N from C; close C; LOAD ... TABLE ... FROM STREAM ...;\n"
    "truncate table T; notice 'text' (an \"M\" notice); warning 'text' (a \"W\");\n"
    "return none | return 'text' (an \"O\" return). Views dual, dba_tables, sys_tables and\n"
    "sys_schemas exist in every session. Everything else is SQL for SQLite.\n";

constexpr size_t HELP_INDENT = 25;  // where the meaning of every option starts
constexpr size_t HELP_WIDTH = 95;

// The default of an option as --help prints it: its field's value in fresh records.
std::string default_text(const Option& o, StartUp& defaults) {
  // Comes before the field because a row may have both: --max-sessions-per-user sets a field, but
  // its default is shown as a phrase.
  if (o.shown) return o.shown(defaults);
  return std::visit(
      [&](auto field) -> std::string {
        // A row without a field has no default to show, and at() could not be called with the
        // empty alternative.
        if constexpr (std::is_same_v<decltype(field), std::monostate>) {
          return "";
        } else {
          const auto& v = at(defaults, field);
          // Undoes the shift of set_field, so the default is printed in the unit the user types:
          // 67108864 with a shift of 20 appears as 64.
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, bool>)
            return v ? "on" : "off";
          else if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
            return v;
          else
            return std::to_string(v >> o.shift);
        }
      },
      o.field);
}

// Appends text to out, words wrapped at HELP_WIDTH; out's last line already has column columns,
// and every line the wrap begins has HELP_INDENT.
void append_wrapped(std::string& out, std::string_view text, size_t column) {
  // The first word gets neither a blank nor a line break before it, because the caller has already
  // brought the line to the column where the text begins.
  bool line_start = true;
  while (!text.empty()) {
    size_t blank = text.find(' ');
    std::string_view word = text.substr(0, blank);
    text = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
    // The 1 is the blank before the word. From column 90 a word of 4 letters ends at 95 and stays,
    // while one of 5 would reach 96 and moves down. A word too long for a whole line is not split
    // but runs past the width.
    if (!line_start && column + 1 + word.size() > HELP_WIDTH) {
      out += '\n';
      out.append(HELP_INDENT, ' ');
      // The new line holds just the indent, so the word follows it directly, without a blank.
      column = HELP_INDENT;
    } else if (!line_start) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    line_start = false;
  }
  out += '\n';
}

// One option's lines: its spellings and argument, then its meaning.
void append_option(std::string& out, const Option& o, StartUp& defaults) {
  std::string left = std::string("  ") + o.name;
  if (o.alias) left += std::string(", ") + o.alias;
  if (o.arg) left += std::string(" ") + o.arg;
  // "  --help, -h" has 12 characters and gets 13 blanks to reach column 25. "
  // --max-sessions-per-user N" has 27, past the column already, so two blanks keep it apart from
  // its text, which then starts at 29.
  left += left.size() < HELP_INDENT ? std::string(HELP_INDENT - left.size(), ' ') : "  ";
  out += left;
  std::string help = o.help;
  const size_t mark = help.find("{default}");
  // 9 is the length of "{default}". Only the first mark is replaced, so a help text can use it
  // once.
  if (mark != std::string::npos) help.replace(mark, 9, default_text(o, defaults));
  // The size is taken after the padding, so the wrap also counts correctly for an option that ran
  // past the indent.
  append_wrapped(out, help, left.size());
}

}  // namespace

std::string help_text() {
  static const struct {
    Section section;
    const char* heading;
  } sections[] = {{Section::START_UP, "Start-up:"},
                  {Section::SESSIONS, "Sessions:"},
                  {Section::FAULTS, "Fault injection, for tests only (each is off unless given):"}};
  // Fresh records keep options already applied out of the text: "--max-idle 5 --help" still prints
  // the built-in default.
  Config cfg;
  FaultPlan faults;
  StartUp defaults(cfg, faults);
  std::string out = HELP_HEAD;
  for (const auto& sec : sections) {
    out += '\n';
    out += sec.heading;
    out += '\n';
    // The whole table is searched for each heading, so a row appears under its section wherever it
    // stands in OPTIONS.
    for (const Option& o : OPTIONS)
      if (o.section == sec.section) append_option(out, o, defaults);
  }
  return out + "\n" + HELP_TAIL;
}

}  // namespace vorn::server
