// connect_server against outside programs as the secure peer: `openssl s_server` for TLS and
// `vorn-tlcp serve` for NTLS. Neither speaks our plain-text preamble, so a relay in the test
// answers "~tls~" / "gmssl" with "K" and then joins the client's socket to the program's; the
// handshake and every byte after it run between the client library and the program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../secure/fixture.h"
#include "client/connection.h"
#include "client/execute.h"
#include "client/internal.h"
#include "message_log.h"
#include "result/result.h"
#include "scripted_peer.h"
#include "secure_login.h"

using namespace vorn;
using namespace vorn::client;
using testpeer::connect_secure;
using testpeer::MessageLog;
using testpeer::ScriptedPeer;
namespace fs = std::filesystem;

namespace {

// A program with its standard input and output on pipes; killed when it goes out of scope.
struct Program {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string got;  // standard output so far

  explicit Program(std::vector<std::string> argv) {
    int i[2], o[2];
    if (pipe2(i, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(i[0], 0);
      dup2(o[1], 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(i[0]);
    close(o[1]);
    in = i[1];
    out = o[0];
  }
  ~Program() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }
  // Reads standard output until it holds `n` bytes in all (bounded); false when it did not.
  bool read_until_size(size_t n, int ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      pollfd p{out, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buf[65536];
      const ssize_t r = read(out, buf, sizeof buf);
      if (r <= 0) return false;
      got.append(buf, static_cast<size_t>(r));
    }
    return true;
  }
  bool read_until(const std::string& text) {
    while (got.find(text) == std::string::npos)
      if (!read_until_size(got.size() + 1)) return false;
    return true;
  }
  void write_all(const std::string& bytes) {
    for (size_t off = 0; off < bytes.size();) {
      const ssize_t w = write(in, bytes.data() + off, bytes.size() - off);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  }
};

uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Connects to 127.0.0.1:port, retrying while the program is still starting (bounded).
int connect_when_listening(uint16_t port) {
  for (int tries = 0; tries < 500; ++tries) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// The relay's script: answers the preamble, then moves bytes both ways between the client and
// the program on `port` until one side closes.
ScriptedPeer::Script relay_to(uint16_t port, const std::string& preamble) {
  return [port, preamble](testpeer::PeerSocket& s) {
    testpeer::accept_preamble(s, preamble);
    const int peer = connect_when_listening(port);
    ASSERT_GE(peer, 0) << "the program does not listen";
    pollfd p[2] = {{s.fd, POLLIN, 0}, {peer, POLLIN, 0}};
    for (bool open = true; open;) {
      if (poll(p, 2, 15000) <= 0) break;
      for (int k = 0; k < 2 && open; ++k) {
        if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        const ssize_t r = recv(p[k].fd, buf, sizeof buf, 0);
        open = r > 0 && send(p[1 - k].fd, buf, static_cast<size_t>(r), MSG_NOSIGNAL) == r;
      }
    }
    close(peer);
  };
}

// The console's folder (ssl/ and gmssl/ of the test PKI) as the current directory.
struct InPkiFolder {
  fs::path back = fs::current_path();
  InPkiFolder() {
    forget_tls_contexts();
    fs::current_path(secure_test::pki_dir());
  }
  ~InPkiFolder() {
    fs::current_path(back);
    forget_tls_contexts();
  }
};

// A connect through `relay` that must fail with `want`, the set-up saying `messages`.
void expect_refused(ScriptedPeer& relay, const char* mode, ConnectFailure want, const std::string& messages) {
  ConnectFailure why = ConnectFailure::NONE;
  MessageLog log;
  EXPECT_EQ(connect_secure(relay.port(), mode, &why, &log), nullptr);
  relay.join();
  EXPECT_EQ(why, want);
  EXPECT_EQ(log.text(), messages);
}

std::vector<std::string> s_server(uint16_t port, const std::string& cert) {
  const std::string d = secure_test::pki_dir() + "/";
  return {"openssl",
          "s_server",
          "-accept",
          "127.0.0.1:" + std::to_string(port),
          "-cert",
          d + cert + ".crt",
          "-key",
          d + cert + ".key",
          "-CAfile",
          d + "ssl/cacert.pem",
          "-Verify",
          "1",
          "-verify_return_error",
          "-quiet",
          "-naccept",
          "1"};
}

}  // namespace

// The whole exchange with OpenSSL's own server: handshake with both certificates checked, the
// 256-byte login, a statement of more than one record, and a row set answered through it.
TEST(SecurePeers, OpensslServerCarriesTheLoginAndAStatement) {
  InPkiFolder here;
  const uint16_t port = free_port();
  Program server(s_server(port, "ssl/server"));
  ASSERT_GT(server.pid, 0);
  ScriptedPeer relay(relay_to(port, "~tls~"));
  const std::string login =
      "login database = test user='scott' password='tiger' auto_commit = 'on' version = '202'";
  const std::string sql = "select '" + std::string(40000, 'w') + "'";
  const std::string request = testpeer::request_of(sql);
  testpeer::Response answer;
  answer.columns({{"v", result::TYPE_CHAR}});
  for (int i = 0; i < 3000; ++i) answer.row({"value-" + std::to_string(i)});
  answer.tag('K');
  std::thread operator_([&] {
    if (!server.read_until_size(256)) return;
    server.write_all("K");
    if (!server.read_until_size(256 + request.size())) return;
    server.write_all(answer.bytes());
  });
  ConnectFailure why = ConnectFailure::NONE;
  MessageLog log;
  Connection* c = connect_secure(relay.port(), "tls", &why, &log);
  result::ResultSet* r = c ? execute_sql(c, sql.c_str()) : nullptr;
  operator_.join();
  ASSERT_NE(c, nullptr) << static_cast<int>(why) << " " << log.text();
  EXPECT_EQ(server.got.substr(0, 256), login + std::string(256 - login.size(), '\0'));
  EXPECT_EQ(server.got.substr(256), request);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(result::result_row_count(r), 3000);
  const result::ResultRow* last = result::result_row_at(r, 2999);
  EXPECT_EQ(std::string(result::value_data(last, 0), result::value_length(last, 0)), "value-2999");
  result::result_free(r);
  close_connection(c);
}

TEST(SecurePeers, OpensslServerWithABadCertificateIsRefused) {
  InPkiFolder here;
  struct Case {
    const char* cert;
    ConnectFailure why;
  };
  const Case cases[] = {
      {"tls/other-server", ConnectFailure::CERTIFICATE},
      {"tls/revoked-server", ConnectFailure::CERTIFICATE_REVOKED},
      {"tls/elsewhere-server", ConnectFailure::CERTIFICATE_ADDRESS},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cert);
    const uint16_t port = free_port();
    Program server(s_server(port, k.cert));
    ScriptedPeer relay(relay_to(port, "~tls~"));
    expect_refused(relay, "tls", k.why, "secure: Connect ssl server failed\n");
  }
}

// vorn-tlcp serve echoes what it receives: the handshake passes, and the login's first reply
// byte is the "l" of the echoed login text, a refusal. A revoked signature certificate stops the
// handshake.
TEST(SecurePeers, VornTlcpServeHandshakesAndEchoes) {
  InPkiFolder here;
  struct Case {
    const char* sign;
    ConnectFailure why;
    const char* messages;
  };
  const Case cases[] = {
      {"srv-sign", ConnectFailure::LOGIN_REFUSED, ""},
      {"revoked-sign", ConnectFailure::CERTIFICATE_REVOKED, "secure: Connect ssl server failed\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sign);
    const std::string t = secure_test::pki_dir() + "/tlcp/";
    Program server({std::string(VORN_BIN_DIR) + "/vorn-tlcp", "serve", "127.0.0.1:0", "--sign-cert",
                    t + k.sign + ".crt", "--sign-key", t + k.sign + ".key", "--enc-cert", t + "srv-enc.crt",
                    "--enc-key", t + "srv-enc.key", "--timeout", "10000"});
    ASSERT_TRUE(server.read_until("\n")) << "vorn-tlcp did not start";
    const uint16_t port = static_cast<uint16_t>(std::stoi(server.got.substr(server.got.rfind(':') + 1)));
    ScriptedPeer relay(relay_to(port, "gmssl"));
    expect_refused(relay, "gmssl", k.why, k.messages);
  }
}
