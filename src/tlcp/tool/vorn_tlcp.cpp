// vorn-tlcp: the NTLS engine by hand, against any TLCP peer.
//
//   vorn-tlcp connect HOST:PORT --ca F [--crl F] --sign-cert F --sign-key F --enc-cert F --enc-key F
//                     [--chain F] [--suite e053|e013|e011] [--timeout MS] [--backend B]
//       relays standard input to the server and the server's data to standard output, both at
//       once; prints the negotiated version and suite to standard error. At the end of standard
//       input it sends close_notify and prints what still arrives (at most 10 s).
//   vorn-tlcp serve HOST:PORT --sign-cert F --sign-key F --enc-cert F --enc-key F
//                   [--chain F] [--verify --ca F [--crl F]] [--suite e053|e013|e011] [--timeout MS]
//                   [--backend B] [--discard]
//       accepts one connection and echoes its data back, or with --discard reads it and drops it
//       (one direction alone, to time it); --chain: CA certificates sent after the two own ones;
//       prints "listening on HOST:PORT" on standard output once ready (port 0 picks a free
//       port). --timeout bounds the handshake, each write, and the time a client that finished
//       the handshake may stay silent.
//
// --backend puts SM3 and SM4 on one library, openssl or gcrypt, to compare them; the default,
// best, takes each operation from the faster one.
//
// Exit status: 0 after an orderly end, 1 when the handshake or the session failed, 2 for bad usage
// or a file that cannot be loaded.
#include "tlcp/backend.h"
#include "tlcp/tlcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

using namespace vorn::tlcp;

namespace {

const char* USAGE =
    "usage: vorn-tlcp connect HOST:PORT --ca F [--crl F] --sign-cert F --sign-key F --enc-cert F --enc-key "
    "F\n"
    "                 [--chain F] [--suite e053|e013|e011] [--timeout MS] [--backend B]\n"
    "       vorn-tlcp serve HOST:PORT --sign-cert F --sign-key F --enc-cert F --enc-key F\n"
    "                 [--chain F] [--verify --ca F [--crl F]] [--suite e053|e013|e011] [--timeout MS]\n"
    "                 [--backend B] [--discard]\n"
    "       B: best (each operation from the faster library), openssl or gcrypt\n";

int usage(const char* why) {
  if (why) fprintf(stderr, "vorn-tlcp: %s\n", why);
  fputs(USAGE, stderr);
  return 2;
}

bool split_host_port(const std::string& arg, std::string& host, std::string& port) {
  const size_t colon = arg.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == arg.size()) return false;
  host = arg.substr(0, colon);
  port = arg.substr(colon + 1);
  char* end = nullptr;
  const long p = strtol(port.c_str(), &end, 10);
  return *end == '\0' && p >= 0 && p <= 65535;
}

int open_socket(const std::string& host, const std::string& port, bool listening) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (listening) hints.ai_flags = AI_PASSIVE;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    fprintf(stderr, "vorn-tlcp: %s: %s\n", host.c_str(), gai_strerror(rc));
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  bool ok = fd >= 0;
  if (ok && listening) {
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok = bind(fd, res->ai_addr, res->ai_addrlen) == 0 && listen(fd, 1) == 0;
  } else if (ok) {
    ok = connect(fd, res->ai_addr, res->ai_addrlen) == 0;
    if (ok) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (!ok) {
    fprintf(stderr, "vorn-tlcp: %s:%s: %s\n", host.c_str(), port.c_str(), strerror(errno));
    if (fd >= 0) close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int session_failed(const Session& s, const char* during) {
  fprintf(stderr, "vorn-tlcp: %s failed: %s: %s\n", during, error_name(session_error(s)),
          session_error_text(s).c_str());
  return 1;
}

// The load steps in order, each with the message the console prints for it.
bool load(Context& ctx, std::map<std::string, std::string>& opt, bool need_ca) {
  struct Step {
    const char* option;
    bool (*fn)(Context&, const std::string&, std::string*);
    const char* message;
    bool required;
  };
  const Step steps[] = {
      {"--ca", context_load_ca, "Load CA certificate chain file failed", need_ca},
      {"--crl", context_load_crl, "Load CA certificate revocation list chain file failed", false},
      {"--sign-cert", context_use_sign_cert, "Load driver signature certificate file failed", true},
      {"--sign-key", context_use_sign_key, "Load driver signature private key file failed", true},
      {"--enc-cert", context_use_enc_cert, "Load driver encrypt certificate file failed", true},
      {"--enc-key", context_use_enc_key, "Load driver encrypt private key file failed", true},
      {"--chain", context_use_chain, "Load certificate chain file failed", false},
  };
  for (const Step& st : steps) {
    auto it = opt.find(st.option);
    if (it == opt.end()) {
      if (!st.required) continue;
      fprintf(stderr, "vorn-tlcp: %s is required\n", st.option);
      return false;
    }
    std::string detail;
    if (!st.fn(ctx, it->second, &detail)) {
      fprintf(stderr, "vorn-tlcp: %s: %s\n", st.message, detail.c_str());
      return false;
    }
  }
  return true;
}

void report(const Session& s) {
  fprintf(stderr, "vorn-tlcp: NTLSv1.1 (0x%04x), %s (0x%04X)\n", session_version(s),
          suite_name(session_suite(s)), session_suite(s));
}

// Moves standard input to the session and the session's data to standard output at the same
// time, on one thread: the socket and the session are non-blocking, and standard input is read
// only when the last piece of it is all on the socket. Reading one direction to its end before
// the other would stall once the server's echo filled both sockets' buffers (a regular file as
// input is always readable). Returns the exit status.
int relay(Session& s, int fd) {
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0)
    return fprintf(stderr, "vorn-tlcp: fcntl: %s\n", strerror(errno)), 1;
  session_set_nonblocking(s, true);
  static char in[65536], out[65536];
  size_t in_len = 0, in_off = 0;
  bool input_open = true, closing = false;
  int64_t close_deadline = 0;
  for (;;) {
    for (;;) {  // everything the session has for us now
      const long n = session_read(s, out, sizeof out);
      if (n == WANT_READ) break;
      if (n < 0) return session_failed(s, "read");
      if (n == 0) return 0;  // the server's close_notify
      if (!write_all(STDOUT_FILENO, out, static_cast<size_t>(n))) return 0;
    }
    while (in_off < in_len) {
      const long w = session_write(s, in + in_off, in_len - in_off);
      if (w == WANT_WRITE) break;
      if (w < 0) return session_failed(s, "write");
      in_off += static_cast<size_t>(w);
    }
    bool want_out = in_off < in_len;
    if (!input_open && !want_out) {
      if (!closing) {
        session_close(s);
        closing = true;
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        close_deadline = int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000 + 10000;
      }
      const long w = session_write(s, nullptr, 0);  // the rest of close_notify, if it did not fit
      if (w < 0 && w != WANT_WRITE) return session_failed(s, "close");
      want_out = w == WANT_WRITE;
    }
    int wait = -1;
    if (closing) {  // what still arrives after our close_notify, for at most 10 s
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      const int64_t left = close_deadline - (int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000);
      if (left <= 0) return 0;
      wait = static_cast<int>(left);
    }
    const bool read_input = input_open && in_off == in_len;
    pollfd pfd[2] = {{fd, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0},
                     {STDIN_FILENO, POLLIN, 0}};
    const int r = poll(pfd, read_input ? 2 : 1, wait);
    if (r < 0 && errno != EINTR) return fprintf(stderr, "vorn-tlcp: poll: %s\n", strerror(errno)), 1;
    if (r <= 0) continue;
    if (read_input && (pfd[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = read(STDIN_FILENO, in, sizeof in);
      if (n < 0 && errno == EINTR) continue;
      in_off = 0;
      in_len = n > 0 ? static_cast<size_t>(n) : 0;
      input_open = n > 0;
    }
  }
}

int run_connect(Context& ctx, const std::string& host, const std::string& port) {
  const int fd = open_socket(host, port, false);
  if (fd < 0) return 1;
  SessionPtr s = session_new(ctx);
  if (!s || !session_set_fd(*s, fd)) return fprintf(stderr, "vorn-tlcp: the context is incomplete\n"), 2;
  session_set_peer_name(*s, host);
  if (!session_connect(*s)) return session_failed(*s, "handshake");
  report(*s);
  const int rc = relay(*s, fd);
  close(fd);
  return rc;
}

int run_serve(Context& ctx, const std::string& host, const std::string& port, int idle_ms, bool discard) {
  const int lfd = open_socket(host, port, true);
  if (lfd < 0) return 1;
  sockaddr_in addr{};
  socklen_t alen = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &alen);
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  printf("listening on %s:%u\n", ip, ntohs(addr.sin_port));
  fflush(stdout);
  const int fd = accept(lfd, nullptr, nullptr);
  close(lfd);
  if (fd < 0) return fprintf(stderr, "vorn-tlcp: accept: %s\n", strerror(errno)), 1;
  SessionPtr s = session_new(ctx);
  if (!s || !session_set_fd(*s, fd)) return fprintf(stderr, "vorn-tlcp: the context is incomplete\n"), 2;
  if (!session_accept(*s)) return close(fd), session_failed(*s, "handshake");
  report(*s);
  if (session_peer_authenticated(*s)) fputs("vorn-tlcp: the client's certificates verified\n", stderr);
  // A client that finished the handshake and then says nothing must not hold the one connection.
  session_set_read_timeout_ms(*s, idle_ms);
  char buf[65536];
  for (;;) {
    const long n = session_read(*s, buf, sizeof buf);
    if (n < 0) return close(fd), session_failed(*s, "read");
    if (n == 0) break;
    if (!discard && session_write(*s, buf, static_cast<size_t>(n)) < 0)
      return close(fd), session_failed(*s, "write");
  }
  session_close(*s);
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 3) return usage(nullptr);
  const std::string mode = argv[1];
  if (mode != "connect" && mode != "serve") return usage("the first word is connect or serve");
  std::string host, port;
  if (!split_host_port(argv[2], host, port)) return usage("HOST:PORT expected");
  std::map<std::string, std::string> opt;
  bool verify = false, discard = false;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--verify") {
      verify = true;
      continue;
    }
    if (a == "--discard" && mode == "serve") {
      discard = true;
      continue;
    }
    static const char* with_value[] = {"--ca",      "--crl",   "--sign-cert", "--sign-key", "--enc-cert",
                                       "--enc-key", "--chain", "--suite",     "--timeout",  "--backend"};
    bool known = false;
    for (const char* w : with_value) known |= a == w;
    if (!known) return usage(("unknown option " + a).c_str());
    if (i + 1 >= argc) return usage((a + " needs a value").c_str());
    opt[a] = argv[++i];
  }
  if (auto it = opt.find("--backend"); it != opt.end()) {
    const std::string& b = it->second;
    if (b != "best" && b != "openssl" && b != "gcrypt") return usage("--backend is best, openssl or gcrypt");
    if (!use_backend(b)) return usage(("--backend " + b + ": this build has no libgcrypt").c_str());
  }
  ContextPtr ctx = context_new(mode == "connect" ? Role::client : Role::server);
  if (auto it = opt.find("--suite"); it != opt.end()) {
    const std::string& v = it->second;
    if (v == "e053" || v == "E053")
      context_set_suites(*ctx, {ECC_SM4_GCM_SM3});
    else if (v == "e013" || v == "E013")
      context_set_suites(*ctx, {ECC_SM4_CBC_SM3});
    else if (v == "e011" || v == "E011")
      context_set_suites(*ctx, {ECDHE_SM4_CBC_SM3});
    else
      return usage("--suite is e053, e013 or e011");
  }
  int timeout_ms = 0;
  if (auto it = opt.find("--timeout"); it != opt.end()) {
    timeout_ms = atoi(it->second.c_str());
    if (timeout_ms <= 0) return usage("--timeout takes a positive number of milliseconds");
    context_set_timeout_ms(*ctx, timeout_ms);
  }
  context_set_verify_peer(*ctx, verify);
  if (!load(*ctx, opt, mode == "connect" || verify)) return 2;
  return mode == "connect" ? run_connect(*ctx, host, port) : run_serve(*ctx, host, port, timeout_ms, discard);
}
