// vorn-tlcp as a user runs it: serve on a port the system picks, connect, relay standard input and
// output; the negotiated suite on standard error; each failure with its message and exit status.
#include "test_util.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace tlcp_test;

namespace {

const std::string TOOL = std::string(VORN_BIN_DIR) + "/vorn-tlcp";

// A child process with its standard input, output and error on pipes (standard input from a file
// instead when one is named).
struct Child {
  // Positive while the child is unreaped; wait_exit() resets it to -1 once the status is
  // collected, and the destructor relies on that.
  pid_t pid = -1;
  // The parent's ends of the three pipes. A test that closes one itself must set it to -1, or the
  // destructor closes that number a second time, when it may already belong to another file.
  int in = -1, out = -1, err = -1;

  // Pipes are made before the fork so both processes share them. args[0] must be a path, because
  // execv does not search PATH. Setup failures in the child surface as exit statuses: 126 if the
  // input file cannot be opened, 127 if execv returns.
  explicit Child(const std::vector<std::string>& args, const std::string& input_file = "") {
    int pi[2], po[2], pe[2];
    if (pipe(pi) || pipe(po) || pipe(pe)) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      dup2(pi[0], 0), dup2(po[1], 1), dup2(pe[1], 2);
      if (!input_file.empty()) {
        const int f = open(input_file.c_str(), O_RDONLY);
        if (f < 0) _exit(126);
        dup2(f, 0);
        close(f);
      }
      // The copies on 0, 1 and 2 stay open. If the child kept pi[1], it would hold a writer on its
      // own standard input and never see end of file there.
      for (int fd : {pi[0], pi[1], po[0], po[1], pe[0], pe[1]}) close(fd);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // While the parent held po[1] or pe[1], reading the child's output to end of file would run
    // into the deadline even after the child exited.
    close(pi[0]), close(po[1]), close(pe[1]);
    in = pi[1], out = po[0], err = pe[0];
  }
  ~Child() {
    if (pid > 0) {
      // Ends a child that a failed or timed-out test left running; the waitpid after it reaps the
      // process. A child already reaped is skipped, since its number could have been reused.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (int fd : {in, out, err})
      if (fd >= 0) close(fd);
  }

  // Reads fd until `until` appears (empty: end of file) or 20 s pass.
  static std::string read_until(int fd, const std::string& until) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // Checked on all the text so far, so a marker split across two reads is still found. Bytes
      // read past the marker are returned too and are gone for the next call. On a timeout the
      // partial text comes back with no error, so callers must check its content.
      if (!until.empty() && got.find(until) != std::string::npos) break;
      pollfd p{fd, POLLIN, 0};
      // Short 200 ms waits let the loop recheck the deadline while the child is silent.
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  // Waits (at most 20 s) for the exit status; -1 if it did not end.
  int wait_exit() {
    // 200 polls 100 ms apart make the 20 s. Call again only after -1: once a status is returned
    // pid is -1, which waitpid takes as any child.
    for (int i = 0; i < 200; ++i) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        // Death by signal is mapped as shells do, so SIGKILL (9) gives 137 and cannot be mistaken
        // for the statuses 0, 1 and 2 the tests expect.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }
};

// Port 0 makes the system pick a free port, which port_of() then reads back from the server's
// output.
std::vector<std::string> server_args(const std::vector<std::string>& extra = {}) {
  const std::string& d = pki_dir();
  std::vector<std::string> a = {TOOL,
                                "serve",
                                "127.0.0.1:0",
                                "--sign-cert",
                                d + "/srv-sign.crt",
                                "--sign-key",
                                d + "/srv-sign.key",
                                "--enc-cert",
                                d + "/srv-enc.crt",
                                "--enc-key",
                                d + "/srv-enc.key",
                                "--backend",
                                backend_under_test()};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

std::vector<std::string> client_args(const std::string& port, const std::vector<std::string>& extra = {},
                                     const std::string& ca = "ca.crt") {
  const std::string& d = pki_dir();
  // The positions matter: LoadFailuresAndBadUsageExitWithTwo overwrites element 8, the value of
  // --sign-key.
  std::vector<std::string> a = {TOOL,
                                "connect",
                                "127.0.0.1:" + port,
                                "--ca",
                                d + "/" + ca,
                                "--sign-cert",
                                d + "/cli-sign.crt",
                                "--sign-key",
                                d + "/cli-sign.key",
                                "--enc-cert",
                                d + "/cli-enc.crt",
                                "--enc-key",
                                d + "/cli-enc.key",
                                "--backend",
                                backend_under_test()};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

std::string port_of(Child& server) {
  const std::string line = Child::read_until(server.out, "\n");
  const size_t colon = line.rfind(':');
  EXPECT_NE(colon, std::string::npos) << line;
  return colon == std::string::npos ? "0" : line.substr(colon + 1, line.find('\n') - colon - 1);
}

TEST(Tool, RelaysStandardInputThroughAnEchoingServer) {
  struct Case {
    const char* suite;
    const char* name;
    bool verify;
  } cases[] = {{"e013", "ECC-SM2-SM4-CBC-SM3", false},
               {"e053", "ECC-SM2-SM4-GCM-SM3", true},
               {"e011", "ECDHE-SM2-SM4-CBC-SM3", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    std::vector<std::string> extra;
    if (c.verify) extra = {"--verify", "--ca", pki_dir() + "/ca.crt"};
    Child server(server_args(extra));
    const std::string port = port_of(server);
    Child client(client_args(port, {"--suite", c.suite}));
    std::string data = "first line\n" + std::string(50000, 'z') + "\nlast line\n";
    // These 50022 bytes fit in a default Linux pipe (65536 bytes), so one write can finish before
    // anything reads the echo.
    ASSERT_EQ(write(client.in, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // End of file on standard input is what lets the client finish; the read to end of file below
    // depends on it.
    close(client.in);
    client.in = -1;
    EXPECT_EQ(Child::read_until(client.out, ""), data);
    EXPECT_EQ(client.wait_exit(), 0);
    const std::string cerr = Child::read_until(client.err, "");
    EXPECT_NE(cerr.find("NTLSv1.1"), std::string::npos) << cerr;
    EXPECT_NE(cerr.find(c.name), std::string::npos) << cerr;
    EXPECT_EQ(server.wait_exit(), 0);
    const std::string serr = Child::read_until(server.err, "");
    // Compares two booleans, so the text must be present with --verify and absent without it.
    EXPECT_EQ(serr.find("certificates verified") != std::string::npos, c.verify) << serr;
  }
}

// A regular file is always readable: connect used to keep sending it and never read the echo,
// until both directions filled up and the write timed out (it worked up to about 4 MiB).
TEST(Tool, ConnectRelaysBothWaysAtOnceForALargeFile) {
  const std::string path = pki_dir() + "/../large-input";
  std::string data(12 << 20, '\0');
  // The i / 65536 term shifts the pattern by one letter per 64 KiB block: byte 0 is 'a', byte 1 is
  // 'h', and byte 65536 is 'j' where the plain pattern would give 'i'. Swapped neighbouring blocks
  // therefore show up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 65536) % 26);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the client opens it.
  std::ofstream(path, std::ios::binary) << data;
  Child server(server_args({"--timeout", "10000"}));
  const std::string port = port_of(server);
  Child client(client_args(port, {"--timeout", "10000"}), path);
  const std::string echoed = Child::read_until(client.out, "");
  EXPECT_EQ(echoed.size(), data.size());
  // A plain boolean check keeps a mismatch from printing two 12 MiB strings.
  EXPECT_TRUE(echoed == data);
  EXPECT_EQ(client.wait_exit(), 0) << Child::read_until(client.err, "");
  EXPECT_EQ(server.wait_exit(), 0) << Child::read_until(server.err, "");
}

// --discard: one direction alone, for timing it; the server reads everything and sends nothing.
TEST(Tool, ServeDiscardReadsEverythingAndSendsNothingBack) {
  Child server(server_args({"--discard"}));
  const std::string port = port_of(server);
  Child client(client_args(port));
  const std::string data(3 << 20, 'd');
  // 3 MiB is more than a default pipe holds, so this write blocks until the client drains it; a
  // thread leaves the main one free to read the output.
  std::thread feed([&] {
    EXPECT_EQ(write(client.in, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(client.in);
  });
  EXPECT_EQ(Child::read_until(client.out, ""), "");
  feed.join();
  // Set only after the join, so the two threads never touch client.in at the same time.
  client.in = -1;
  EXPECT_EQ(client.wait_exit(), 0) << Child::read_until(client.err, "");
  EXPECT_EQ(server.wait_exit(), 0) << Child::read_until(server.err, "");
}

TEST(Tool, ServeTimeoutEndsAnIdleSession) {
  Child server(server_args({"--timeout", "500"}));
  const std::string port = port_of(server);
  Child client(client_args(port));  // its standard input stays open and silent
  // Waiting for the negotiated version shows the handshake finished, so the timeout checked below
  // belongs to the idle session.
  EXPECT_NE(Child::read_until(client.err, "NTLSv1.1").find("NTLSv1.1"), std::string::npos);
  EXPECT_EQ(server.wait_exit(), 1);
  const std::string serr = Child::read_until(server.err, "");
  EXPECT_NE(serr.find("read failed: timeout"), std::string::npos) << serr;
  EXPECT_EQ(client.wait_exit(), 1) << "the client sees its session end";
}

TEST(Tool, HandshakeFailureIsReportedWithItsReason) {
  Child server(server_args());
  const std::string port = port_of(server);
  // The CA file is the only change from a working client, so the refusal comes from the server's
  // chain; both ends must then report it in their own words.
  Child client(client_args(port, {}, "other-ca.crt"));
  close(client.in);
  client.in = -1;
  EXPECT_EQ(client.wait_exit(), 1);
  const std::string cerr = Child::read_until(client.err, "");
  EXPECT_NE(cerr.find("cert_untrusted"), std::string::npos) << cerr;
  EXPECT_EQ(server.wait_exit(), 1);
  EXPECT_NE(Child::read_until(server.err, "").find("unknown_ca"), std::string::npos);
}

TEST(Tool, LoadFailuresAndBadUsageExitWithTwo) {
  // Several rows also lack required options, so they fix the order of checks too: a bad suite or
  // address must be reported ahead of a missing certificate.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {client_args("1", {}, "missing.crt"), "Load CA certificate chain file failed"},
      {[] {
         auto a = client_args("1");
         a[8] = pki_dir() + "/cli-enc.key";  // --sign-key of the other pair
         return a;
       }(),
       "Load driver signature private key file failed"},
      {{TOOL, "connect", "127.0.0.1:1", "--ca", pki_dir() + "/ca.crt"}, "--sign-cert is required"},
      {{TOOL, "connect", "no-port"}, "HOST:PORT expected"},
      {{TOOL, "listen", "127.0.0.1:1"}, "connect or serve"},
      {{TOOL, "serve", "127.0.0.1:0", "--suite", "e051"}, "--suite is e053, e013 or e011"},
      {{TOOL, "serve", "127.0.0.1:0", "--backend", "libgcrypt"}, "--backend is best, openssl or gcrypt"},
      {{TOOL, "connect", "127.0.0.1:1", "--discard"}, "unknown option --discard"},
  };
  for (const Case& c : cases) {
    Child child(c.args);
    // Status 2 separates load and usage errors from a session that failed, which exits with 1.
    EXPECT_EQ(child.wait_exit(), 2) << c.message;
    const std::string err = Child::read_until(child.err, "");
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

}  // namespace
