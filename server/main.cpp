// vornd: the stand-in VORNDB server on SQLite. Parses the command line, prepares the databases
// asked for, listens (loopback unless told otherwise), prints one ready line and serves each
// connection on a thread of its own until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <list>
#include <thread>

#include "demo.h"
#include "server.h"
#include "session.h"
#include "transport.h"

using namespace vorn::server;

namespace {

const char* HELP =
    "usage: vornd --data DIR --user NAME --password SECRET [options]\n"
    "       vornd --data DIR --create-demo\n"
    "       vornd --hash-password NAME   (reads the password from standard input)\n"
    "\n"
    "A stand-in VORNDB server: speaks the console's wire protocol and runs SQL on SQLite.\n"
    "Database NAME is the file DIR/NAME.db; a login naming another database is refused.\n"
    "Sessions reach no other files: ATTACH and VACUUM INTO are refused.\n"
    "\n"
    "Start-up:\n"
    "  --listen HOST:PORT     address to listen on (default 127.0.0.1:5238; port 0 picks a free\n"
    "                         port). When ready, vornd prints \"vornd: ready on HOST:PORT\".\n"
    "  --data DIR             data folder holding the NAME.db files (required)\n"
    "  --user NAME            a user that may log in (with --password or --password-file)\n"
    "  --password SECRET      that user's password; wiped from the process arguments once read\n"
    "  --password-file FILE   read that user's password from the first line of FILE instead\n"
    "  --users FILE           more users, one \"name:salthex:sha256hex\" line each, the hash\n"
    "                         being SHA-256 of salt bytes then password (see --hash-password)\n"
    "                         There is no built-in user: vornd refuses to start without one.\n"
    "  --create-db NAME       create an empty database NAME if it does not exist\n"
    "  --init-db NAME=FILE    create database NAME afresh and run the SQL script FILE in it\n"
    "  --create-demo          create DIR/demo.db afresh (every type family, a 1,000,000-row\n"
    "                         table 'big'; a few seconds); exit afterwards unless users are\n"
    "                         given, in which case vornd then serves as usual\n"
    "  --hash-password NAME   print a --users line for NAME with the password read from\n"
    "                         standard input, and exit\n"
    "\n"
    "Sessions:\n"
    "  --max-idle SECONDS     idle limit, returned by \"show max_idle_time\"; a session idle\n"
    "                         longer is closed. 0 reports 0 (clients reconnect before every\n"
    "                         statement) and closes nothing. Default 1800. Sessions with the\n"
    "                         debug pipe on only receive and are exempt.\n"
    "  --login-timeout SEC    time allowed for the whole login (default 10)\n"
    "  --request-timeout SEC  time a request may stall half-sent (default 120)\n"
    "  --max-sessions N       concurrent sessions (default 1024); more logins are refused\n"
    "  --max-statement BYTES  longest statement text accepted (default 16777216)\n"
    "  --statement-timeout MS interrupt a statement that runs longer than MS milliseconds\n"
    "                         (default 0: no limit)\n"
    "  --load-sink            LOAD streams are read and their framing checked, but no row is\n"
    "                         stored (to measure a loader's stream rate, not SQLite's)\n"
    "  --no-debug-pipe        refuse \"Set debug_pipe on;\" with an error\n"
    "  --quiet                no session lines on standard error\n"
    "  --lifeline-fd N        stop as on SIGTERM once descriptor N (a pipe's read end held\n"
    "                         open by the parent) reaches its end: the parent is gone\n"
    "\n"
    "Fault injection, for tests only (each is off unless given):\n"
    "  --fault-drop-at TEXT   close the connection, without executing or answering, at the next\n"
    "                         statement whose text contains TEXT; once per server run (repeat\n"
    "                         the option for more markers)\n"
    "  --fault-cut BYTES[:TEXT]  send only the first BYTES bytes of the next row-set response\n"
    "                         (of a statement containing TEXT, if given) and close; once.\n"
    "                         Give TEXT for a console: its \"show max_idle_time\" is a row set\n"
    "  --fault-delay MS[:TEXT]   wait MS milliseconds before every response (to statements\n"
    "                         containing TEXT, if given)\n"
    "  --fault-refuse-logins N   refuse the next N logins\n"
    "\n"
    "Statements vornd answers itself: show max_idle_time; set debug_pipe on|off; set session\n"
    "authorization 'user'; set auto_commit on|off (also: set auto commit); set client_encoding,\n"
    "transaction isolation, time zone, lock_timeout (milliseconds); use NAME; declare C cursor for\n"
    "SELECT...; open C; fetch N from C; close C; LOAD ... TABLE ... FROM STREAM ...;\n"
    "truncate table T; notice 'text' (an \"M\" notice); warning 'text' (a \"W\");\n"
    "return none | return 'text' (an \"O\" return). Views dual, dba_tables, sys_tables and\n"
    "sys_schemas exist in every session. Everything else is SQL for SQLite.\n";

int g_stop_pipe[2] = {-1, -1};

void on_signal(int) {
  char b = 's';
  (void)!::write(g_stop_pipe[1], &b, 1);
}

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "vornd: %s\n", msg.c_str());
  std::exit(2);
}

bool parse_int(const char* s, long lo, long hi, long& v) {
  char* end = nullptr;
  errno = 0;
  v = std::strtol(s, &end, 10);
  return !errno && end != s && *end == '\0' && v >= lo && v <= hi;
}

// "N[:TEXT]"
void parse_amount_marker(const std::string& opt, const char* arg, long hi, long& n, std::string& marker) {
  std::string a = arg;
  size_t c = a.find(':');
  std::string num = a.substr(0, c);
  if (!parse_int(num.c_str(), 0, hi, n)) die(opt + " needs a number, got '" + num + "'");
  marker = c == std::string::npos ? "" : a.substr(c + 1);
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

int make_listener(const Config& cfg, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(cfg.listen_port));
  if (::inet_pton(AF_INET, cfg.listen_host.c_str(), &a.sin_addr) != 1)
    die("--listen needs a dotted IPv4 address, got '" + cfg.listen_host + "'");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    die("cannot listen on " + cfg.listen_host + ":" + std::to_string(cfg.listen_port) + ": " + std::strerror(errno));
  if (::listen(fd, 512) != 0) die(std::string("listen: ") + std::strerror(errno));
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

struct Worker {
  std::thread t;
  int fd = -1;
  std::shared_ptr<std::atomic<bool>> done;
};

void reap(std::list<Worker>& workers, bool all) {
  for (auto it = workers.begin(); it != workers.end();) {
    if (all || it->done->load()) {
      it->t.join();
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Server sv;  // outlives every session: main joins them all before it returns
  Config& cfg = sv.cfg;
  std::string user, password;
  bool have_password = false, demo = false;
  int lifeline = -1;
  std::vector<std::pair<std::string, std::string>> init_dbs;  // name, file ("" = empty)
  for (int i = 1; i < argc; ++i) {
    std::string o = argv[i];
    auto arg = [&]() -> char* {
      if (i + 1 >= argc) die(o + " needs a value (see vornd --help)");
      return argv[++i];
    };
    long n = 0;
    if (o == "--help" || o == "-h") {
      std::fputs(HELP, stdout);
      return 0;
    } else if (o == "--listen") {
      std::string a = arg();
      size_t c = a.rfind(':');
      if (c == std::string::npos || !parse_int(a.c_str() + c + 1, 0, 65535, n))
        die("--listen needs HOST:PORT with a port from 0 to 65535");
      cfg.listen_host = a.substr(0, c);
      cfg.listen_port = static_cast<int>(n);
    } else if (o == "--data") {
      cfg.data_dir = arg();
    } else if (o == "--user") {
      user = arg();
    } else if (o == "--password") {
      char* p = arg();
      password = p;
      have_password = true;
      std::memset(p, 'x', std::strlen(p));  // keep it out of process listings
    } else if (o == "--password-file") {
      std::string f = arg();
      FILE* fp = std::fopen(f.c_str(), "r");
      if (!fp) die("cannot read " + f);
      char buf[1024] = {0};
      if (!std::fgets(buf, sizeof buf, fp)) buf[0] = '\0';
      std::fclose(fp);
      password = buf;
      while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
      have_password = true;
    } else if (o == "--users") {
      std::string why;
      if (!load_users_file(cfg, arg(), why)) die(why);
    } else if (o == "--create-db") {
      init_dbs.emplace_back(arg(), "");
    } else if (o == "--init-db") {
      std::string a = arg();
      size_t e = a.find('=');
      if (e == std::string::npos) die("--init-db needs NAME=FILE");
      init_dbs.emplace_back(a.substr(0, e), a.substr(e + 1));
    } else if (o == "--create-demo") {
      demo = true;
    } else if (o == "--hash-password") {
      return hash_password(arg());
    } else if (o == "--max-idle") {
      if (!parse_int(arg(), 0, 86400 * 365, n)) die("--max-idle needs seconds from 0");
      cfg.max_idle = static_cast<int>(n);
    } else if (o == "--login-timeout") {
      if (!parse_int(arg(), 1, 3600, n)) die("--login-timeout needs seconds from 1 to 3600");
      cfg.login_timeout = static_cast<int>(n);
    } else if (o == "--request-timeout") {
      if (!parse_int(arg(), 1, 86400, n)) die("--request-timeout needs seconds from 1");
      cfg.request_timeout = static_cast<int>(n);
    } else if (o == "--max-sessions") {
      if (!parse_int(arg(), 1, 100000, n)) die("--max-sessions needs a number from 1");
      cfg.max_sessions = static_cast<int>(n);
    } else if (o == "--max-statement") {
      if (!parse_int(arg(), 1, 1 << 30, n)) die("--max-statement needs bytes from 1 to 1 GiB");
      cfg.max_statement = n;
    } else if (o == "--statement-timeout") {
      if (!parse_int(arg(), 0, 86400000, n)) die("--statement-timeout needs milliseconds from 0");
      cfg.statement_timeout_ms = static_cast<int>(n);
    } else if (o == "--load-sink") {
      cfg.load_sink = true;
    } else if (o == "--no-debug-pipe") {
      cfg.debug_pipe_enabled = false;
    } else if (o == "--lifeline-fd") {
      if (!parse_int(arg(), 0, 1 << 20, n)) die("--lifeline-fd needs a descriptor number");
      lifeline = static_cast<int>(n);
    } else if (o == "--quiet") {
      cfg.quiet = true;
    } else if (o == "--fault-drop-at") {
      std::string m = arg();
      if (m.empty()) die("--fault-drop-at needs a non-empty text");
      sv.faults.drop_at.push_back(m);
    } else if (o == "--fault-cut") {
      parse_amount_marker(o, arg(), 1L << 40, n, sv.faults.cut_marker);
      sv.faults.cut_bytes = n;
    } else if (o == "--fault-delay") {
      parse_amount_marker(o, arg(), 600000, n, sv.faults.delay_marker);
      sv.faults.delay_ms = static_cast<int>(n);
    } else if (o == "--fault-refuse-logins") {
      if (!parse_int(arg(), 0, 1000000, n)) die("--fault-refuse-logins needs a number");
      sv.faults.refuse_logins = static_cast<int>(n);
    } else {
      die("unknown option " + o + " (see vornd --help)");
    }
  }
  if (cfg.data_dir.empty()) die("--data DIR is required (see vornd --help)");
  struct stat dst;
  if (::stat(cfg.data_dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode))
    die("data folder " + cfg.data_dir + " does not exist");
  if (demo) {
    std::string why;
    if (!create_demo(cfg.data_dir, why)) die("demo database: " + why);
    if (user.empty() && cfg.users.empty()) {
      std::printf("vornd: created %s/demo.db\n", cfg.data_dir.c_str());
      return 0;
    }
    log_line(sv, "created " + cfg.data_dir + "/demo.db");
  }
  if (!user.empty()) {
    if (!have_password) die("--user needs --password or --password-file");
    add_user(cfg, user, password);
    std::fill(password.begin(), password.end(), '\0');
  } else if (have_password) {
    die("--password needs --user");
  }
  if (cfg.users.empty()) die("no user: give --user and --password, or --users FILE (there is no built-in one)");
  for (auto& [name, file] : init_dbs) {
    std::string why;
    bool ok = file.empty() ? create_database(cfg.data_dir, name, "", false, why)
                           : create_database_from_file(cfg.data_dir, name, file, why);
    if (!ok) die(why);
  }

  make_own_channel_key(sv);  // without it "~ssl~" logins are refused, everything else works
  ::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) die("pipe failed");
  sv.stop_fd = g_stop_pipe[0];
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  int port = 0;
  int lfd = make_listener(cfg, port);
  std::printf("vornd: ready on %s:%d\n", cfg.listen_host.c_str(), port);
  std::fflush(stdout);

  std::list<Worker> workers;
  while (true) {
    pollfd p[3] = {{lfd, POLLIN, 0}, {sv.stop_fd, POLLIN, 0}, {lifeline, POLLIN, 0}};
    int r = ::poll(p, lifeline >= 0 ? 3 : 2, 1000);
    reap(workers, false);
    if (r < 0 && errno == EINTR) continue;
    if (p[1].revents & POLLIN) break;
    if (lifeline >= 0 && (p[2].revents & POLLNVAL)) lifeline = -1;  // not open: nothing to watch
    if (lifeline >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      char b;
      if (::read(lifeline, &b, 1) <= 0) {
        log_line(sv, "the process holding the lifeline is gone: stopping");
        on_signal(0);  // sessions see the stop as after SIGTERM
        break;
      }
    }
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    if (sv.active_sessions.load() >= cfg.max_sessions) {
      log_line(sv, "refused a connection: " + std::to_string(cfg.max_sessions) + " sessions already");
      (void)!::send(fd, "E", 1, MSG_NOSIGNAL);
      ::close(fd);
      continue;
    }
    ++sv.active_sessions;
    Worker w;
    w.fd = fd;
    w.done = std::make_shared<std::atomic<bool>>(false);
    auto done = w.done;
    try {
      w.t = std::thread([&sv, fd, done] {
        run_session(sv, fd);
        done->store(true);
      });
      workers.push_back(std::move(w));
    } catch (const std::system_error&) {
      --sv.active_sessions;
      (void)!::send(fd, "E", 1, MSG_NOSIGNAL);
      ::close(fd);
    }
  }
  ::close(lfd);
  reap(workers, false);
  log_line(sv, "stopping: " + std::to_string(workers.size()) + " sessions to end");
  // A session may be blocked sending rows to a client that does not read: shutting its socket
  // down makes every such wait fail at once, and the session ends (rolling back what is open).
  // Nothing is accepted any more, so a session's descriptor number is not reused by another socket.
  for (auto& w : workers)
    if (!w.done->load()) ::shutdown(w.fd, SHUT_RDWR);
  reap(workers, true);
  return 0;
}
