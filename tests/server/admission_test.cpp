// vornd's admission under a flood of connections that never log in: a real login gets through
// within a second while 1100 silent connections are held and reopened as fast as vornd closes
// them, with the descriptor limit vornd finds and with 1024; and when accept fails for want of
// descriptors, vornd waits instead of spinning and serves again once descriptors are free.
// These tests hold over a thousand sockets: they run alone (SERIAL).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "../support/vornd_fixture.h"
#include "proc_probe.h"
#include "raw_client.h"

using vorn::testprobe::count_fds;
using vorn::testprobe::count_threads;
using vorn::testprobe::cpu_seconds;
using vorn::testraw::login_text;
using vorn::testraw::RawClient;
using vorn::testsupport::Vornd;
using vorn::testsupport::VorndConfig;
using Clock = std::chrono::steady_clock;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// The instrumented server does each accept and thread several times slower (on a loaded machine
// a real login behind a thousand reopened silent ones took just over 3 s), and its allocator's
// quarantine keeps freed memory resident on purpose: the login bound is looser, the memory bound
// is not checked there. The Release build keeps the one-second bound.
constexpr int LOGIN_BOUND_MS = 10000;
constexpr bool CHECK_MEMORY = false;
#else
constexpr int LOGIN_BOUND_MS = 1000;
constexpr bool CHECK_MEMORY = true;
#endif

// This process needs a descriptor per flood connection.
void raise_own_descriptor_limit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

// Holds n connections that never complete a login, of three kinds in turn: nothing sent, half a
// login, three bytes of a preamble. With refill on, each one the server closes is opened again at
// once, as an attacker would.
class Flood {
 public:
  Flood(uint16_t port, int n, bool refill) : port_(port), refill_(refill), slots_(static_cast<size_t>(n)) {
    for (size_t i = 0; i < slots_.size(); ++i) open(i);
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (auto& s : slots_)
      if (s.fd >= 0) ::close(s.fd);
  }
  int reopened() const { return reopened_.load(); }

 private:
  struct Slot {
    int fd = -1;
    bool connected = false;
  };

  std::string prefix(size_t i) const {
    static const std::string half = login_text("test", "tester", "tester-secret", true).substr(0, 40);
    switch (i % 3) {
      case 0: return "";
      case 1: return half;
      default: return "~ss";
    }
  }

  void open(size_t i) {
    Slot& s = slots_[i];
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r = ::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    s.connected = r == 0;
    if (s.connected) send_prefix(i);
  }

  void send_prefix(size_t i) {
    std::string p = prefix(i);
    if (!p.empty()) (void)!::send(slots_[i].fd, p.data(), p.size(), MSG_NOSIGNAL);
  }

  void closed(size_t i) {
    ::close(slots_[i].fd);
    slots_[i].fd = -1;
    if (!refill_) return;
    ++reopened_;
    open(i);
  }

  void run() {
    std::vector<pollfd> p(slots_.size());
    while (!stop_) {
      for (size_t i = 0; i < slots_.size(); ++i)
        p[i] = {slots_[i].fd, static_cast<short>(slots_[i].connected ? POLLIN : POLLOUT), 0};
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].fd < 0 || p[i].revents == 0) continue;
        if (!slots_[i].connected) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(slots_[i].fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) {
            closed(i);
            continue;
          }
          slots_[i].connected = true;
          send_prefix(i);
          continue;
        }
        char buf[256];
        ssize_t n = ::recv(slots_[i].fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN)) closed(i);
      }
    }
  }

  uint16_t port_;
  bool refill_;
  std::vector<Slot> slots_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

// The lowest descriptor number not open in pid: with the limit there, no new descriptor fits.
int lowest_free_fd(pid_t pid) {
  std::set<int> open;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    open.insert(std::stoi(e.path().filename().string()));
  int n = 0;
  while (open.count(n)) ++n;
  return n;
}

// A real login and one statement, each answer awaited at most timeout_ms; true when both came.
bool real_login(const Vornd& srv, int timeout_ms, RawClient& c) {
  std::string reply;
  if (!c.connect(srv.port()) || !c.send_all(login_text("test", srv.user(), srv.password(), true)) ||
      !c.read_exact(reply, 1, timeout_ms) || reply[0] != 'K' || !c.send_statement("select 1 from dual"))
    return false;
  std::vector<vorn::testraw::Message> r;
  return c.read_response(r, timeout_ms) && !r.empty() && r[0].tag == 'A';
}

// The issue this guards against: connections that had not logged in counted against the session
// limit, and silent ones kept every user out. Each real login must get its "K" and one answer
// within a second, while the silent connections are held and reopened; vornd stays within its
// limits meanwhile.
TEST(Admission, RealLoginsGetThroughSilentConnections) {
  raise_own_descriptor_limit();
  struct Case {
    const char* what;
    int max_files;  // vornd's descriptor limit; 0 = what it finds
  } cases[] = {{"the descriptor limit vornd finds", 0}, {"a descriptor limit of 1024", 1024}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    VorndConfig cfg;
    cfg.max_files = k.max_files;
    cfg.args = {"--quiet"};
    Vornd srv(cfg);
    ASSERT_TRUE(srv.running()) << srv.error();
    int64_t rss_before = vorn::testprobe::status_value(srv.pid(), "VmRSS");
    Flood flood(srv.port(), 1100, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    int most_fds = 0, most_threads = 0;
    int64_t most_rss = 0;
    int64_t slowest = 0;
    for (int i = 0; i < 20; ++i) {
      auto t0 = Clock::now();
      RawClient c;
      bool ok = real_login(srv, LOGIN_BOUND_MS, c);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
      EXPECT_TRUE(ok) << "login " << i;
      EXPECT_LT(ms, LOGIN_BOUND_MS) << "login " << i;
      slowest = std::max<int64_t>(slowest, ms);
      most_fds = std::max(most_fds, count_fds(srv.pid()));
      most_threads = std::max(most_threads, count_threads(srv.pid()));
      most_rss = std::max(most_rss, vorn::testprobe::status_value(srv.pid(), "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GT(flood.reopened(), 1000);  // vornd kept closing silent connections to make room
    std::printf(
        "%s: slowest login %lld ms, %d silent connections reopened, at most %d descriptors, %d "
        "threads, %lld kB resident (%lld before)\n",
        k.what, static_cast<long long>(slowest), flood.reopened(), most_fds, most_threads,
        static_cast<long long>(most_rss), static_cast<long long>(rss_before));
    // Bounded by the limits, not by the flood: 1024 waiting at most (236 under the descriptor
    // limit of 1024), a few closing, the real session, the main thread; each waiting connection
    // costs little memory (bound: 128 MiB for all).
    EXPECT_LE(most_threads, 1024 + 16 + 8);
    if (CHECK_MEMORY) { EXPECT_LT(most_rss - rss_before, 128 * 1024); }
    if (k.max_files) { EXPECT_LE(most_fds, k.max_files - 64); }
  }
}

// A descriptor limit lowered behind vornd's back to what its files and sessions hold already, and
// connections queued that no descriptor can be found for, and no waiting connection to close for
// one: vornd must wait for descriptors instead of failing accept as fast as it can (a spin would
// use about 2 s of processor time in 2 s). Once descriptors are free again, it serves again.
TEST(Admission, AcceptWithoutDescriptorsWaitsInsteadOfSpinning) {
  raise_own_descriptor_limit();
  Vornd srv;
  ASSERT_TRUE(srv.running()) << srv.error();
  std::vector<std::unique_ptr<RawClient>> sessions;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(real_login(srv, 1000, *sessions.back()));
  }
  // Every descriptor number vornd may use is now taken: by its own files and its sessions.
  rlimit was{};
  ASSERT_EQ(::prlimit(srv.pid(), RLIMIT_NOFILE, nullptr, &was), 0);
  rlimit rl{};
  rl.rlim_cur = static_cast<rlim_t>(lowest_free_fd(srv.pid()));
  rl.rlim_max = was.rlim_max;  // a hard limit once lowered could not be raised again
  ASSERT_EQ(::prlimit(srv.pid(), RLIMIT_NOFILE, &rl, nullptr), 0) << std::strerror(errno);
  Flood flood(srv.port(), 300, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double before = cpu_seconds(srv.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double used = cpu_seconds(srv.pid()) - before;
  EXPECT_LT(used, 0.3) << "processor seconds in 2 s with no descriptor to accept into";
  std::printf("%.2f processor seconds in 2 s without descriptors\n", used);

  // Descriptors are there again (the sessions end, the limit is back): the queue is worked
  // through and a real login gets in.
  sessions.clear();
  ASSERT_EQ(::prlimit(srv.pid(), RLIMIT_NOFILE, &was, nullptr), 0) << std::strerror(errno);
  bool in = false;
  for (int attempt = 0; attempt < 10 && !in; ++attempt) {
    RawClient c;
    in = real_login(srv, 1000, c);
  }
  EXPECT_TRUE(in);
  EXPECT_NE(srv.log().find("accepts failed for want of descriptors"), std::string::npos) << srv.log();
}

}  // namespace
