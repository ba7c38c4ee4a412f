// A running vornd for tests: starts build/bin/vornd on 127.0.0.1 with a port of its own choosing,
// a fresh temporary data directory and one user, waits (bounded) for its ready line, and stops it
// and removes the directory when it goes out of scope. Header-only; no link dependency.
//
//   vorn::testsupport::VorndConfig cfg;
//   cfg.databases = {{"test", "create table t(a integer not null, b varchar(10));"}};
//   cfg.args = {"--max-idle", "0"};                       // any vornd option, see vornd --help
//   vorn::testsupport::Vornd srv(cfg);
//   ASSERT_TRUE(srv.running()) << srv.error();
//   connect to srv.host(), srv.port(), database "test", srv.user(), srv.password() ...
//
// Interface (kept small and stable):
//   VorndConfig   user, password (an empty user passes no credentials), databases (name -> schema SQL run
//   once at start, "" = empty
//                 database), args (extra vornd options: idle limit, faults, ...), ready_timeout_ms,
//                 console_rights (default on: the user gets what the console's $user and debug
//                 monitor need, --debug-pipe and --allow-set-user), max_files (vornd's descriptor
//                 limit, soft and hard; 0 = inherited).
//   quiet_config(schema, args)  the usual VorndConfig: database "test" from schema, args, --quiet.
//   Vornd(cfg)    starts the server; never throws, never hangs longer than ready_timeout_ms.
//   running()     true when the ready line arrived; error() says why not (with vornd's stderr).
//   host() port() user() password() data_dir() db_path(name) pid() log()
//   stop()        SIGTERM, then SIGKILL after 5 s; idempotent; the destructor calls it and then
//                 removes the temporary directory. Returns vornd's wait status (or -1).
//   In a GoogleTest binary the destructor also reports a failure when a vornd that was running
//   did not end with exit status 0 (a crash, a sanitizer report, a hang at shutdown), with its
//   standard error; set VorndConfig::check_exit = false for a test that kills it on purpose.
//   A program that is not a GoogleTest binary (a benchmark) defines VORN_FIXTURE_NO_GTEST first.
//
// vornd's standard error goes to a file in the temporary directory (log() returns it so far); its
// standard output carries only the ready line "vornd: ready on 127.0.0.1:PORT".
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if __has_include(<gtest/gtest.h>) && !defined(VORN_FIXTURE_NO_GTEST)
#define VORN_FIXTURE_GTEST 1
#include <gtest/gtest.h>
#endif

#ifndef VORN_BIN_DIR
#error "vornd_fixture.h needs VORN_BIN_DIR (vorn_test defines it)"
#endif

namespace vorn::testsupport {

struct VorndConfig {
  std::string user = "tester";
  std::string password = "tester-secret";
  // Databases created before the server is ready: name and schema SQL ("" for an empty one).
  std::vector<std::pair<std::string, std::string>> databases = {{"test", ""}};
  // Further vornd options, e.g. {"--max-idle", "2", "--fault-drop-at", "MARK1"}.
  std::vector<std::string> args;
  int ready_timeout_ms = 15000;
  bool check_exit = true;
  // The user may turn the debug pipe on and set the session authorization, as the console's
  // debug monitor and $user need; false starts vornd without those rights.
  bool console_rights = true;
  // RLIMIT_NOFILE for vornd (soft and hard, so that it cannot raise it); 0 = inherited.
  int max_files = 0;
};

// What most tests start vornd with: database "test" made from `schema`, the options `args`, and
// --quiet (no session lines on standard error).
inline VorndConfig quiet_config(std::string schema = "", std::vector<std::string> args = {}) {
  VorndConfig cfg;
  cfg.databases = {{"test", std::move(schema)}};
  cfg.args = std::move(args);
  cfg.args.push_back("--quiet");
  return cfg;
}

class Vornd {
 public:
  explicit Vornd(VorndConfig cfg = {}) : cfg_(std::move(cfg)) { start(); }
  ~Vornd() {
    [[maybe_unused]] int st = stop();
#ifdef VORN_FIXTURE_GTEST
    if (cfg_.check_exit && port_ != 0 && !(WIFEXITED(st) && WEXITSTATUS(st) == 0)) {
      ADD_FAILURE() << "vornd did not end cleanly (wait status " << st << ")\nvornd stderr:\n" << log();
    }
#endif
    if (!root_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }
  Vornd(const Vornd&) = delete;
  Vornd& operator=(const Vornd&) = delete;

  bool running() const { return port_ != 0 && pid_ > 0; }
  const std::string& error() const { return error_; }
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  const std::string& user() const { return cfg_.user; }
  const std::string& password() const { return cfg_.password; }
  const std::string& data_dir() const { return data_; }
  std::string db_path(const std::string& name) const { return data_ + "/" + name + ".db"; }
  pid_t pid() const { return pid_; }

  // vornd's standard error so far.
  std::string log() const {
    std::ifstream f(root_ + "/vornd.log", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Stops the server: SIGTERM, then SIGKILL after 5 s. Returns the wait status, or -1.
  int stop() {
    if (life_[1] >= 0) {
      ::close(life_[1]);
      life_[1] = -1;
    }
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 500; ++i) {
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        status_ = st;
        return st;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);  // reported by the destructor as an unclean end
    pid_ = -1;
    status_ = st;
    return st;
  }

 private:
  void start() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vornd-test-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
      error_ = "mkdtemp failed";
      return;
    }
    root_ = buf.data();
    data_ = root_ + "/data";
    std::filesystem::create_directory(data_);

    std::vector<std::string> argv = {std::string(VORN_BIN_DIR) + "/vornd", "--listen", "127.0.0.1:0",
                                     "--data", data_};
    if (!cfg_.user.empty()) {  // an empty user gives vornd no credentials at all
      argv.insert(argv.end(), {"--user", cfg_.user, "--password", cfg_.password});
      if (cfg_.console_rights) argv.insert(argv.end(), {"--debug-pipe", "--allow-set-user", cfg_.user});
    }
    int n = 0;
    for (const auto& [name, sql] : cfg_.databases) {
      std::string file = root_ + "/init-" + std::to_string(n++) + ".sql";
      std::ofstream(file, std::ios::binary) << sql;
      argv.push_back("--init-db");
      argv.push_back(name + "=" + file);
    }
    for (const auto& a : cfg_.args) argv.push_back(a);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    // The lifeline: vornd watches the read end and stops when it reads the end of the pipe, which
    // happens when the test process is gone however it ended (a crash, a ctest time-out), so that
    // no vornd outlives its test. Only this process holds the write end (close-on-exec).
    if (::pipe2(life_, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    argv.insert(argv.begin() + 1, {"--lifeline-fd", "3"});
    std::string logfile = root_ + "/vornd.log";
    pid_ = ::fork();
    if (pid_ < 0) {
      error_ = "fork failed";
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    if (pid_ == 0) {
      int err = ::open(logfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = ::open("/dev/null", O_RDONLY);
      if (err >= 0) ::dup2(err, 2);
      if (in >= 0) ::dup2(in, 0);
      if (err > 2) ::close(err);  // vornd holds only its standard descriptors and the lifeline
      if (in > 2) ::close(in);
      ::dup2(out[1], 1);
      if (life_[0] == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(life_[0], 3);  // the copy does not have close-on-exec
      }
      if (cfg_.max_files > 0) {
        rlimit rl{static_cast<rlim_t>(cfg_.max_files), static_cast<rlim_t>(cfg_.max_files)};
        ::setrlimit(RLIMIT_NOFILE, &rl);
      }
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(life_[0]);
    life_[0] = -1;
    wait_ready(out[0]);
    ::close(out[0]);
    if (port_ == 0) {
      stop();
      error_ += "\nvornd stderr:\n" + log();
    }
  }

  void wait_ready(int fd) {
    const std::string prefix = "vornd: ready on ";
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg_.ready_timeout_ms);
    while (true) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      if (left <= 0) {
        error_ = "vornd did not print its ready line in time";
        return;
      }
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0) continue;
      if (r == 0) continue;
      char c[256];
      ssize_t k = ::read(fd, c, sizeof c);
      if (k <= 0) {
        error_ = "vornd exited before it was ready";
        return;
      }
      got.append(c, static_cast<size_t>(k));
      size_t nl = got.find('\n');
      if (nl == std::string::npos) continue;
      std::string line = got.substr(0, nl);
      if (line.rfind(prefix, 0) != 0) {
        error_ = "unexpected first line from vornd: " + line;
        return;
      }
      std::string addr = line.substr(prefix.size());
      size_t colon = addr.rfind(':');
      if (colon == std::string::npos) {
        error_ = "bad ready line: " + line;
        return;
      }
      host_ = addr.substr(0, colon);
      long port = ::strtol(addr.c_str() + colon + 1, nullptr, 10);
      if (port <= 0 || port > 65535) {
        error_ = "bad port in ready line: " + line;
        return;
      }
      port_ = static_cast<uint16_t>(port);
      return;
    }
  }

  VorndConfig cfg_;
  std::string root_, data_, host_, error_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int status_ = -1;
  int life_[2] = {-1, -1};
};

}  // namespace vorn::testsupport
