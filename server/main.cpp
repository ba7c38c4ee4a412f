// vornd: the stand-in VORNDB server on SQLite. Parses the command line, prepares the databases
// asked for, listens (loopback unless told otherwise), prints one ready line and serves each
// connection on a thread of its own until SIGINT or SIGTERM.
//
// Sections: the command line (a table of options, which also writes --help); start-up (users,
// databases); serving (the listener, one thread per session, the stop).
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <chrono>
#include <list>
#include <set>
#include <span>
#include <thread>

#include "core/log.h"
#include "core/wire.h"
#include "engine/database.h"
#include "engine/demo.h"
#include "net/admission.h"
#include "net/listener.h"
#include "net/server.h"
#include "platform/net.h"
#include "session/users.h"

using namespace vorn::server;
namespace platform = vorn::platform;

namespace {

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "vornd: %s\n", msg.c_str());
  std::exit(2);
}

// ---- the command line ----

// What the command line asks for besides the configuration of the sessions.
struct StartUp {
  explicit StartUp(Server& server) : sv(server) {}
  Server& sv;
  std::string user, password;
  bool have_password = false;
  bool demo = false;
  long demo_rows = 1000000;  // rows of the demo's table big
  int lifeline = -1;
  std::vector<std::pair<std::string, std::string>> init_dbs;  // name, SQL file ("" = empty)
  enum class Then { SERVE, HELP, VERSION, HASH_PASSWORD } then = Then::SERVE;
  std::string hash_name;  // --hash-password NAME
};

bool parse_int(const char* s, long lo, long hi, long& v) {
  char* end = nullptr;
  errno = 0;
  v = std::strtol(s, &end, 10);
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
  std::string num = a.substr(0, c);
  long n = 0;
  if (!parse_int(num.c_str(), 0, hi, n)) die(std::string(opt) + " needs a number, got '" + num + "'");
  marker = c == std::string::npos ? "" : a.substr(c + 1);
  return n;
}

// Adds the comma-separated user names of an option's value to names.
void add_names(std::set<std::string>& names, const char* value, const char* opt) {
  std::string_view v = value;
  while (true) {
    size_t c = v.find(',');
    std::string_view name = v.substr(0, c);
    if (name.empty()) die(std::string(opt) + " needs user names separated by commas");
    names.emplace(name);
    if (c == std::string_view::npos) break;
    v.remove_prefix(c + 1);
  }
}

void read_password_file(StartUp& st, char* file) {
  int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die(std::string("cannot read ") + file);
  // Read without stdio, whose buffer would keep a copy of the password after the close.
  char buf[1024] = {0};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n < 0) die(std::string("cannot read ") + file);
  buf[std::strcspn(buf, "\n")] = '\0';
  st.password = buf;
  OPENSSL_cleanse(buf, sizeof buf);
  while (!st.password.empty() && (st.password.back() == '\n' || st.password.back() == '\r'))
    st.password.pop_back();
  st.have_password = true;
}

enum class Section { START_UP, SESSIONS, FAULTS };

// One option: how it is written, what it means (its --help text, wrapped when printed) and what
// it does. value names the option's argument; null for an option without one.
struct Option {
  const char* name;
  const char* alias;  // another spelling, or null
  const char* value;
  Section section;
  const char* help;
  void (*apply)(StartUp& st, char* value);
};

const Option OPTIONS[] = {
    {"--listen", nullptr, "HOST:PORT", Section::START_UP,
     "address to listen on (default 127.0.0.1:5238; port 0 picks a free port). When ready, vornd "
     "prints \"vornd: ready on HOST:PORT\".",
     [](StartUp& st, char* v) {
       std::string a = v;
       size_t c = a.rfind(':');
       long n = 0;
       if (c == std::string::npos || !parse_int(a.c_str() + c + 1, 0, 65535, n))
         die("--listen needs HOST:PORT with a port from 0 to 65535");
       st.sv.cfg.listen_host = a.substr(0, c);
       st.sv.cfg.listen_port = static_cast<int>(n);
     }},
    {"--data", nullptr, "DIR", Section::START_UP, "data folder holding the NAME.db files (required)",
     [](StartUp& st, char* v) { st.sv.cfg.data_dir = v; }},
    {"--tls-dir", nullptr, "DIR", Section::START_UP,
     "serve TLS (\"~tls~\") with DIR/ssl/server.crt, server.key, cacert.pem and crl.pem (optional), "
     "and NTLS (\"gmssl\") with DIR/gmssl/server-sign.crt/.key, server-enc.crt/.key, cacert.pem "
     "and crl.pem (optional), each when its folder exists; clients must present a certificate "
     "from cacert.pem. scripts/make-test-pki DIR makes such a folder for trying it out.",
     [](StartUp& st, char* v) { st.sv.cfg.tls_dir = v; }},
    {"--user", nullptr, "NAME", Section::START_UP,
     "a user that may log in (with --password or --password-file)",
     [](StartUp& st, char* v) { st.user = v; }},
    {"--password", nullptr, "SECRET", Section::START_UP,
     "that user's password; wiped from the process arguments once read",
     [](StartUp& st, char* v) {
       st.password = v;
       st.have_password = true;
       std::memset(v, 'x', std::strlen(v));  // keep it out of process listings
     }},
    {"--password-file", nullptr, "FILE", Section::START_UP,
     "read that user's password from the first line of FILE instead", read_password_file},
    {"--users", nullptr, "FILE", Section::START_UP,
     "more users, one \"name:salthex:sha256hex\" line each, the hash being SHA-256 of salt bytes "
     "then password (see --hash-password). There is no built-in user: vornd refuses to start "
     "without one.",
     [](StartUp& st, char* v) {
       std::string why;
       if (!load_users_file(st.sv.cfg, v, why)) die(why);
     }},
    {"--create-db", nullptr, "NAME", Section::START_UP, "create an empty database NAME if it does not exist",
     [](StartUp& st, char* v) { st.init_dbs.emplace_back(v, ""); }},
    {"--init-db", nullptr, "NAME=FILE", Section::START_UP,
     "create database NAME afresh and run the SQL script FILE in it",
     [](StartUp& st, char* v) {
       std::string a = v;
       size_t e = a.find('=');
       if (e == std::string::npos) die("--init-db needs NAME=FILE");
       st.init_dbs.emplace_back(a.substr(0, e), a.substr(e + 1));
     }},
    {"--create-demo", nullptr, nullptr, Section::START_UP,
     "create DIR/demo.db afresh (every type family, a 1,000,000-row table 'big'; a few seconds); "
     "exit afterwards unless users are given, in which case vornd then serves as usual",
     [](StartUp& st, char*) { st.demo = true; }},
    {"--demo-rows", nullptr, "N", Section::START_UP,
     "with --create-demo: N rows in table 'big' instead of 1,000,000 (a quick demo database)",
     [](StartUp& st, char* v) {
       st.demo_rows = number(v, 1, 100000000, "--demo-rows needs a number of rows");
     }},
    {"--hash-password", nullptr, "NAME", Section::START_UP,
     "print a --users line for NAME with the password read from standard input, and exit",
     [](StartUp& st, char* v) {
       st.hash_name = v;
       st.then = StartUp::Then::HASH_PASSWORD;
     }},
    {"--help", "-h", nullptr, Section::START_UP, "print this text and exit",
     [](StartUp& st, char*) { st.then = StartUp::Then::HELP; }},
    {"--version", "-V", nullptr, Section::START_UP, "print the version and exit",
     [](StartUp& st, char*) { st.then = StartUp::Then::VERSION; }},

    {"--max-idle", nullptr, "SECONDS", Section::SESSIONS,
     "idle limit, returned by \"show max_idle_time\"; a session idle longer is closed. 0 reports 0 "
     "(clients reconnect before every statement) and closes nothing. Default 1800. Sessions with "
     "the debug pipe on only receive and are exempt.",
     [](StartUp& st, char* v) {
       st.sv.cfg.max_idle = static_cast<int>(number(v, 0, 86400 * 365, "--max-idle needs seconds from 0"));
     }},
    {"--login-timeout", nullptr, "SEC", Section::SESSIONS,
     "time allowed for the whole login, from the connection's accept (default 5)",
     [](StartUp& st, char* v) {
       st.sv.cfg.login_timeout =
           static_cast<int>(number(v, 1, 3600, "--login-timeout needs seconds from 1 to 3600"));
     }},
    {"--request-timeout", nullptr, "SEC", Section::SESSIONS,
     "time a request may stall half-sent (default 120)",
     [](StartUp& st, char* v) {
       st.sv.cfg.request_timeout =
           static_cast<int>(number(v, 1, 86400, "--request-timeout needs seconds from 1"));
     }},
    {"--send-timeout", nullptr, "SEC", Section::SESSIONS,
     "a client that reads nothing of a response for this long loses its session (default 1800, as "
     "long as the idle limit, so that a listing left at its page pause keeps its session)",
     [](StartUp& st, char* v) {
       st.sv.cfg.send_timeout = static_cast<int>(number(v, 1, 86400, "--send-timeout needs seconds from 1"));
     }},
    {"--max-sessions", nullptr, "N", Section::SESSIONS,
     "concurrent logged-in sessions (default 1024); more logins are refused. Lowered to what the "
     "descriptor limit holds",
     [](StartUp& st, char* v) {
       st.sv.cfg.max_sessions =
           static_cast<int>(number(v, 1, 100000, "--max-sessions needs a number from 1"));
     }},
    {"--max-pending", nullptr, "N", Section::SESSIONS,
     "connections whose login has not arrived yet (default 1024), counted apart from the sessions; "
     "when they are all taken the oldest is closed to make room",
     [](StartUp& st, char* v) {
       st.sv.cfg.max_pending = static_cast<int>(number(v, 1, 100000, "--max-pending needs a number from 1"));
     }},
    {"--max-statement", nullptr, "BYTES", Section::SESSIONS,
     "longest statement text accepted (default 16777216)",
     [](StartUp& st, char* v) {
       st.sv.cfg.max_statement = number(v, 1, 1 << 30, "--max-statement needs bytes from 1 to 1 GiB");
     }},
    {"--max-param", nullptr, "BYTES", Section::SESSIONS,
     "longest parameter accepted, and longest text or blob SQLite may make (default 268435456)",
     [](StartUp& st, char* v) {
       st.sv.cfg.max_param = number(v, 1, 1 << 30, "--max-param needs bytes from 1 to 1 GiB");
       st.sv.cfg.max_params_total = std::max<int64_t>(st.sv.cfg.max_params_total, st.sv.cfg.max_param);
     }},
    {"--heap-limit", nullptr, "MIB", Section::SESSIONS,
     "memory SQLite may hold for all sessions together (default 1024); past it a statement fails "
     "with \"out of memory\" and the other sessions go on",
     [](StartUp& st, char* v) {
       st.sv.cfg.heap_limit = number(v, 16, 1 << 20, "--heap-limit needs mebibytes from 16") << 20;
     }},
    {"--statement-timeout", nullptr, "MS", Section::SESSIONS,
     "interrupt a statement that runs longer than MS milliseconds (default 0: no limit)",
     [](StartUp& st, char* v) {
       st.sv.cfg.statement_timeout_ms =
           static_cast<int>(number(v, 0, 86400000, "--statement-timeout needs milliseconds from 0"));
     }},
    {"--load-sink", nullptr, nullptr, Section::SESSIONS,
     "LOAD streams are read and their framing checked, but no row is stored (to measure a loader's "
     "stream rate, not SQLite's)",
     [](StartUp& st, char*) { st.sv.cfg.load_sink = true; }},
    {"--debug-pipe", nullptr, nullptr, Section::SESSIONS,
     "accept \"Set debug_pipe on;\": that connection then receives a line for every statement of the "
     "sessions that logged in as its own user (off by default: the lines carry statements with their "
     "literal values)",
     [](StartUp& st, char*) { st.sv.cfg.debug_pipe_enabled = true; }},
    {"--debug-pipe-all", nullptr, "USER[,USER]", Section::SESSIONS,
     "these users' debug pipes receive the statements of every session; implies --debug-pipe",
     [](StartUp& st, char* v) {
       add_names(st.sv.cfg.debug_all_users, v, "--debug-pipe-all");
       st.sv.cfg.debug_pipe_enabled = true;
     }},
    {"--no-debug-pipe", nullptr, nullptr, Section::SESSIONS,
     "refuse \"Set debug_pipe on;\" with an error (the default)",
     [](StartUp& st, char*) { st.sv.cfg.debug_pipe_enabled = false; }},
    {"--allow-set-user", nullptr, "USER[,USER]", Section::SESSIONS,
     "users that may run \"set session authorization 'name'\" (the console's $user); for any other "
     "user it is an error",
     [](StartUp& st, char* v) { add_names(st.sv.cfg.set_user_users, v, "--allow-set-user"); }},
    {"--quiet", nullptr, nullptr, Section::SESSIONS, "no session lines on standard error",
     [](StartUp& st, char*) { st.sv.cfg.quiet = true; }},
    {"--lifeline-fd", nullptr, "N", Section::SESSIONS,
     "stop as on SIGTERM once descriptor N (a pipe's read end held open by the parent) reaches its "
     "end: the parent is gone",
     [](StartUp& st, char* v) {
       st.lifeline = static_cast<int>(number(v, 0, 1 << 20, "--lifeline-fd needs a descriptor number"));
     }},

    {"--fault-drop-at", nullptr, "TEXT", Section::FAULTS,
     "close the connection, without executing or answering, at the next statement whose text "
     "contains TEXT; once per server run (repeat the option for more markers)",
     [](StartUp& st, char* v) {
       if (*v == '\0') die("--fault-drop-at needs a non-empty text");
       st.sv.faults.drop_at.push_back(v);
     }},
    {"--fault-cut", nullptr, "BYTES[:TEXT]", Section::FAULTS,
     "send only the first BYTES bytes of the next response with rows from SQLite, a query's or a "
     "cursor fetch's (of a request containing TEXT, if given), and close; once. The answers vornd "
     "makes itself, such as \"show max_idle_time\", are never cut",
     [](StartUp& st, char* v) {
       st.sv.faults.cut_bytes = amount_marker("--fault-cut", v, 1L << 40, st.sv.faults.cut_marker);
     }},
    {"--fault-delay", nullptr, "MS[:TEXT]", Section::FAULTS,
     "wait MS milliseconds before every response (to statements containing TEXT, if given)",
     [](StartUp& st, char* v) {
       st.sv.faults.delay_ms =
           static_cast<int>(amount_marker("--fault-delay", v, 600000, st.sv.faults.delay_marker));
     }},
    {"--fault-pause-rows", nullptr, "ROWS:MS[:TEXT]", Section::FAULTS,
     "in every row set (of a statement containing TEXT, if given), after the first ROWS rows: send "
     "them with the notice \"vornd: rows paused\" and wait MS milliseconds before the rest",
     [](StartUp& st, char* v) {
       std::string rest;
       st.sv.faults.pause_rows = amount_marker("--fault-pause-rows", v, 1L << 40, rest);
       if (v[0] == '\0' || rest.empty()) die("--fault-pause-rows needs ROWS:MS[:TEXT]");
       std::string ms(rest);
       st.sv.faults.pause_ms = static_cast<int>(
           amount_marker("--fault-pause-rows", ms.data(), 600000, st.sv.faults.pause_marker));
     }},
    {"--fault-refuse-logins", nullptr, "N", Section::FAULTS, "refuse the next N logins",
     [](StartUp& st, char* v) {
       st.sv.faults.refuse_logins =
           static_cast<int>(number(v, 0, 1000000, "--fault-refuse-logins needs a number"));
     }},
};

const char* HELP_HEAD =
    "usage: vornd --data DIR --user NAME --password SECRET [options]\n"
    "       vornd --data DIR --create-demo\n"
    "       vornd --hash-password NAME   (reads the password from standard input)\n"
    "\n"
    "A stand-in VORNDB server: speaks the console's wire protocol and runs SQL on SQLite.\n"
    "Database NAME is the file DIR/NAME.db; a login naming another database is refused.\n"
    "Sessions reach no other files: ATTACH and VACUUM INTO are refused. SQLite runs in its\n"
    "defensive configuration: no FTS3 tokenizer interface, no extensions, no schema trust,\n"
    "values no longer than --max-param, and no session sets the process-wide pragmas.\n";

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

// Appends text to out, words wrapped at HELP_WIDTH; out's last line already has HELP_INDENT
// columns, and so does every line the wrap begins.
void append_wrapped(std::string& out, std::string_view text) {
  size_t column = HELP_INDENT;
  while (!text.empty()) {
    size_t blank = text.find(' ');
    std::string_view word = text.substr(0, blank);
    text = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
    if (column > HELP_INDENT && column + 1 + word.size() > HELP_WIDTH) {
      out += '\n';
      out.append(HELP_INDENT, ' ');
      column = HELP_INDENT;
    } else if (column > HELP_INDENT) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
  }
  out += '\n';
}

std::string help_text() {
  static const struct {
    Section section;
    const char* heading;
  } sections[] = {{Section::START_UP, "Start-up:"},
                  {Section::SESSIONS, "Sessions:"},
                  {Section::FAULTS, "Fault injection, for tests only (each is off unless given):"}};
  std::string out = HELP_HEAD;
  for (const auto& sec : sections) {
    out += '\n';
    out += sec.heading;
    out += '\n';
    for (const Option& o : OPTIONS) {
      if (o.section != sec.section) continue;
      std::string left = std::string("  ") + o.name;
      if (o.alias) left += std::string(", ") + o.alias;
      if (o.value) left += std::string(" ") + o.value;
      left += left.size() < HELP_INDENT ? std::string(HELP_INDENT - left.size(), ' ') : "  ";
      out += left;
      append_wrapped(out, o.help);
    }
  }
  return out + "\n" + HELP_TAIL;
}

const Option* find_option(std::string_view word) {
  for (const Option& o : OPTIONS)
    if (word == o.name || (o.alias && word == o.alias)) return &o;
  return nullptr;
}

// Applies the options in order. Stops early at an option that ends the command line's work
// (--help, --version, --hash-password); anything wrong stops vornd with a message.
void parse_command_line(StartUp& st, std::span<char*> args) {
  for (size_t i = 0; i < args.size() && st.then == StartUp::Then::SERVE; ++i) {
    std::string word = args[i];
    const Option* o = find_option(word);
    if (!o) die("unknown option " + word + " (see vornd --help)");
    char* value = nullptr;
    if (o->value) {
      if (i + 1 >= args.size()) die(word + " needs a value (see vornd --help)");
      value = args[++i];
    }
    o->apply(st, value);
  }
}

// ---- start-up ----

// A huge value passes through blocks of its size (SQLite's expanded value, the raw row chunk, the
// response buffer), and SQLite frees its own as soon as the row is stepped past, before the
// response buffer grows. glibc maps such blocks on their own, but freeing one raises its mapping
// threshold to that size (and its trim threshold to twice that): the blocks after it come from the
// session thread's arena, and their pages stay resident once freed, since free trims an arena only
// above the raised trim threshold and malloc_trim never trims the top of a thread's arena. A fixed
// threshold keeps every block above KEPT_CAPACITY in a mapping of its own, unmapped when it is
// freed; the smaller blocks, which row sets reuse, still come from the arenas.
void map_large_blocks_apart() {
#ifdef __GLIBC__
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(KEPT_CAPACITY));
#endif
}

int hash_password(const std::string& name) {
  std::string pw;
  std::getline(std::cin, pw);
  if (!pw.empty() && pw.back() == '\r') pw.pop_back();
  Config c;
  add_user(c, name, pw);
  std::fill(pw.begin(), pw.end(), '\0');
  auto hex = [](const std::string& b) {
    std::string r;
    char t[3];
    for (unsigned char ch : b) {
      std::snprintf(t, sizeof t, "%02x", ch);
      r += t;
    }
    return r;
  };
  const UserEntry& e = c.users[name];
  std::printf("%s:%s:%s\n", name.c_str(), hex(e.salt).c_str(), hex(e.hash).c_str());
  return 0;
}

// Adds the user of --user/--password; at least one user must exist afterwards.
void settle_users(StartUp& st) {
  Config& cfg = st.sv.cfg;
  if (!st.user.empty()) {
    if (!st.have_password) die("--user needs --password or --password-file");
    add_user(cfg, st.user, st.password);
    std::fill(st.password.begin(), st.password.end(), '\0');
  } else if (st.have_password) {
    die("--password needs --user");
  }
  if (cfg.users.empty())
    die("no user: give --user and --password, or --users FILE (there is no built-in one)");
  for (const auto& [names, opt] : {std::pair{&cfg.debug_all_users, "--debug-pipe-all"},
                                   std::pair{&cfg.set_user_users, "--allow-set-user"}})
    for (const std::string& n : *names)
      if (!cfg.users.count(n)) die(std::string(opt) + " names an unknown user '" + n + "'");
}

void create_databases(const StartUp& st) {
  for (const auto& [name, file] : st.init_dbs) {
    std::string why;
    bool ok = file.empty() ? create_database(st.sv.cfg.data_dir, name, "", false, why)
                           : create_database_from_file(st.sv.cfg.data_dir, name, file, why);
    if (!ok) die(why);
  }
}

// ---- serving ----

int g_stop_pipe[2] = {-1, -1};

void on_signal(int) {
  char b = 's';
  (void)!::write(g_stop_pipe[1], &b, 1);
}

// Makes the stop pipe (sv.stop_fd) that SIGINT and SIGTERM write to.
void catch_stop_signals(Server& sv) {
  platform::net_startup();  // a client gone away is a failed send, not SIGPIPE
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) die("pipe failed");
  sv.stop_fd = g_stop_pipe[0];
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

platform::Socket make_listener(const Config& cfg, int& port) {
  uint32_t address = 0;
  if (!platform::parse_ipv4(cfg.listen_host.c_str(), &address))
    die("--listen needs a dotted IPv4 address, got '" + cfg.listen_host + "'");
  // A long accept queue: under a flood of connections a real client's connect still finds room
  // while the listener works through the queue (the kernel caps it at net.core.somaxconn).
  platform::Socket fd = platform::tcp_listen(address, static_cast<uint16_t>(cfg.listen_port), 4096);
  if (fd == platform::INVALID_SOCKET)
    die("cannot listen on " + cfg.listen_host + ":" + std::to_string(cfg.listen_port) + ": " +
        std::strerror(errno));
  port = platform::local_port(fd);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  map_large_blocks_apart();  // before any allocation it should govern, and before any thread
  Server sv;                 // outlives every session: serve() joins them all before it returns
  StartUp st(sv);
  parse_command_line(st, std::span<char*>(argv + 1, static_cast<size_t>(argc > 0 ? argc - 1 : 0)));
  if (st.then == StartUp::Then::HELP) {
    std::fputs(help_text().c_str(), stdout);
    return 0;
  }
  if (st.then == StartUp::Then::VERSION) {
    std::printf("vornd %s\n", VORN_VERSION);
    return 0;
  }
  if (st.then == StartUp::Then::HASH_PASSWORD) return hash_password(st.hash_name);

  Config& cfg = sv.cfg;
  if (cfg.data_dir.empty()) die("--data DIR is required (see vornd --help)");
  struct stat dst;
  if (::stat(cfg.data_dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode))
    die("data folder " + cfg.data_dir + " does not exist");
  if (st.demo) {
    std::string why;
    if (!create_demo(cfg.data_dir, st.demo_rows, why)) die("demo database: " + why);
    if (st.user.empty() && cfg.users.empty()) {
      std::printf("vornd: created %s/demo.db\n", cfg.data_dir.c_str());
      return 0;
    }
    log_line(sv.cfg, "created " + cfg.data_dir + "/demo.db");
  }
  settle_users(st);
  create_databases(st);
  std::string note = fit_descriptor_limit(cfg);
  if (!note.empty()) log_line(sv.cfg, note);
  configure_sqlite(cfg);

  if (!cfg.tls_dir.empty()) {
    std::string why;
    if (!load_secure_contexts(sv.secure, cfg.tls_dir, why)) die(why);
  }
  make_own_channel_key(sv);  // without it "~ssl~" logins are refused, everything else works
  catch_stop_signals(sv);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) die("pipe failed");
  int port = 0;
  platform::Socket lfd = make_listener(cfg, port);
  std::printf("vornd: ready on %s:%d\n", cfg.listen_host.c_str(), port);
  std::fflush(stdout);
  serve_connections(sv, lfd, st.lifeline, wake, g_stop_pipe[1]);
  return 0;
}
