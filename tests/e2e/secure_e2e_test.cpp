// vornsql against vornd in the TLS ("tls") and NTLS ("gmssl") modes, through pipes: the console
// runs in a folder holding its ssl/ and gmssl/ files from scripts/make-test-pki, vornd with
// --tls-dir on a folder of the same PKI. Outputs are compared byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/e2e/console_run.h"
#include "tests/support/relay.h"
#include "tests/support/test_pki.h"
#include "tests/support/vornd_fixture.h"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
constexpr int ROWS = 100000;

// One PKI per test process, removed at exit.
const fs::path& pki() {
  static const fs::path root = testsupport::test_pki();
  return root;
}

// A folder with copies of the PKI's ssl/ and gmssl/, which a test may then change.
struct Folder {
  fs::path dir;
  Folder() {
    char tmpl[] = "/tmp/vorn-e2e-dir-XXXXXX";
    dir = mkdtemp(tmpl);
    for (const char* sub : {"ssl", "gmssl"}) fs::copy(pki() / sub, dir / sub);
  }
  ~Folder() { fs::remove_all(dir); }
  void take(const std::string& pki_rel, const std::string& rel) {
    fs::copy_file(pki() / pki_rel, dir / rel, fs::copy_options::overwrite_existing);
  }
};

// What vornd presents: its own files of the PKI, or another certificate in their place.
struct ServerCert {
  const char* name;
  const char* tls;   // tls/NAME.crt and .key as ssl/server.*; null: the PKI's own
  const char* sign;  // tlcp/NAME.crt and .key as gmssl/server-sign.*; null: the PKI's own
};

class SecureConsole : public ::testing::Test {
 protected:
  // Starts vornd on a folder of the PKI with `cert` in place of its own certificates, and makes
  // a console folder the current directory.
  void start(const ServerCert& cert = {"own", nullptr, nullptr}, std::vector<std::string> args = {}) {
    back_ = fs::current_path();
    if (cert.tls) {
      server_dir_.take(std::string("tls/") + cert.tls + ".crt", "ssl/server.crt");
      server_dir_.take(std::string("tls/") + cert.tls + ".key", "ssl/server.key");
    }
    if (cert.sign) {
      server_dir_.take(std::string("tlcp/") + cert.sign + ".crt", "gmssl/server-sign.crt");
      server_dir_.take(std::string("tlcp/") + cert.sign + ".key", "gmssl/server-sign.key");
    }
    args.insert(args.begin(), {"--tls-dir", server_dir_.dir.string()});
    srv_ = std::make_unique<Vornd>(testsupport::quiet_config(
        "create table big(n integer);"
        "with recursive c(x) as (select 1 union all select x + 1 from c where x < " +
            std::to_string(ROWS) + ") insert into big select x from c;",
        std::move(args)));
    ASSERT_TRUE(srv_->running()) << srv_->error();
    fs::current_path(console_dir_.dir);
  }
  void TearDown() override {
    if (!back_.empty()) fs::current_path(back_);
  }

  std::string port() const { return std::to_string(srv_->port()); }
  std::vector<std::string> args(const std::string& mode) const { return login_args(*srv_, mode); }
  std::string connected() const { return e2e::connected(*srv_); }
  // The output of a start-up whose login failed after the mode's own `message` (no line end): the
  // restart's banner, the line with the reason, and the first prompt, where the input ends.
  // A failed start-up login: the set-up's message and the reason under the restart's banner
  // (the screen is cleared before it), each on its line.
  static std::string failed_with(const std::string& message, const std::string& reason) {
    return BANNER + BANNER + message + "\r\n" + reason + "\r\nPlease input server URL:";
  }

  Folder console_dir_, server_dir_;
  std::unique_ptr<Vornd> srv_;
  fs::path back_;
};

const char* const MODES[] = {"tls", "gmssl"};

// Login, a listing of 100,000 rows, a statement of more than 16 KiB, and the reconnection after
// vornd dropped the connection, in both modes.
TEST_F(SecureConsole, LoginRowsLongStatementAndReconnection) {
  start({"own", nullptr, nullptr}, {"--fault-drop-at", "MARK_TLS", "--fault-drop-at", "MARK_NTLS"});
  // More than 16 KiB in lines the console takes (a line has a limit of its own).
  std::string long_sql = "select count(*) from big where n > 0";
  std::string continuation_prompts;
  for (int line = 2; line <= 19; ++line) {
    long_sql += "\n and '" + std::string(1000, 'x') + "' <> ''";
    continuation_prompts += (line < 10 ? std::to_string(line) + "    " : std::to_string(line) + "   ");
  }
  long_sql += ";\n";
  std::string listing;
  for (int i = 1; i <= ROWS; ++i) {
    if (i % 10 == 1) listing += "\r\nn | " + RULE;  // the heading again on every page
    listing += std::to_string(i) + " |\r\n";
  }
  for (const char* mode : MODES) {
    SCOPED_TRACE(mode);
    const std::string mark = std::string(mode) == "tls" ? "MARK_TLS" : "MARK_NTLS";
    RunResult r = run_piped(args(mode), {{"select n from big;\n" + long_sql +
                                          "select n from big where n = 7 or '" + mark + "' = '';\nexit\n"}});
    ASSERT_FALSE(r.timed_out);
    const std::string out = normalize_times(r.out);
    const std::string expected = BANNER + connected() + P + listing + "\r\nTotal 100000 records.\r\n" + UT +
                                 P + continuation_prompts + "\r\ncount(*) | " + RULE +
                                 "100000 |\r\n\r\nTotal 1 records.\r\n" + UT + P +
                                 "Net disconnect,reconnect.\r\n\r\nSSL Connect ok.\r\n\r\nn | " + RULE +
                                 "7 |\r\n\r\nTotal 1 records.\r\n" + UT + P;
    EXPECT_TRUE(out == expected)
        << "first difference at byte "
        << std::mismatch(out.begin(), out.end(), expected.begin(), expected.end()).first - out.begin()
        << "; the output ends with:\n"
        << out.substr(out.size() > 600 ? out.size() - 600 : 0);
    EXPECT_EQ(r.status, 0);
  }
}

// The debug monitor logs in through the console's secure transport: each of the two connections
// begins with its mode's preamble, and the statement the monitor shows never crosses in clear.
TEST_F(SecureConsole, DebugMonitorRunsInTheConsolesMode) {
  start();
  for (const char* mode : MODES) {
    SCOPED_TRACE(mode);
    testsupport::Relay relay(srv_->port());
    ASSERT_NE(relay.port, 0);
    std::vector<std::string> a = args(mode);
    a[2] = std::to_string(relay.port);
    const std::string shown = ": select 'monitored_secret' as x;\r\n";
    RunResult r = run_piped(
        a,
        {{"#\n"}, {"select 'monitored_secret' as x;\n", "Debug monitor beging:\r\n"}, {"#\nexit\n", shown}});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    const size_t at = r.out.find(shown);
    EXPECT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Debug monitor stop.\r\n" + P, at), std::string::npos) << r.out;
    const std::string preamble = std::string(mode) == "tls" ? "~tls~" : "gmssl";
    auto links = relay.links();
    ASSERT_EQ(links.size(), 2u);
    for (const auto& l : links) {
      EXPECT_EQ(l.from_client.substr(0, 5), preamble);
      EXPECT_EQ(l.from_client.find("monitored_secret"), std::string::npos);
      EXPECT_EQ(l.from_server.find("monitored_secret"), std::string::npos);
    }
  }
}

// Each file of the mode's folder, missing or unusable, stops the login with its message; the
// console then starts over.
TEST_F(SecureConsole, EachMissingOrBadFileHasItsMessage) {
  start();
  struct Case {
    const char* mode;
    const char* file;
    const char* spoil;  // null: removed; else the PKI file put in its place
    const char* message;
  };
  const Case cases[] = {
      {"tls", "ssl/cacert.pem", nullptr, "Load CA certificate file failed"},
      {"tls", "ssl/cacert.pem", "ssl/driver.key", "Load CA certificate file failed"},
      {"tls", "ssl/driver.crt", nullptr, "Load driver certificate file failed"},
      {"TLS", "ssl/driver.key", nullptr, "Load driver private key file failed"},
      {"tls", "ssl/driver.key", "tls/other-client.key", "Load driver private key file failed"},
      {"gmssl", "gmssl/cacert.pem", nullptr, "Load CA certificate chain file failed"},
      {"gmssl", "gmssl/driver-sign.crt", nullptr, "Load driver signature certificate file failed"},
      {"gmssl", "gmssl/driver-sign.key", nullptr, "Load driver signature private key file failed"},
      {"GMSSL", "gmssl/driver-enc.crt", nullptr, "Load driver encrypt certificate file failed"},
      {"gmssl", "gmssl/driver-enc.key", nullptr, "Load driver encrypt private key file failed"},
      {"gmssl", "gmssl/driver-enc.key", "tlcp/cli-sign.key", "Load driver encrypt private key file failed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.mode) + " " + k.file);
    const fs::path file = console_dir_.dir / k.file, saved = console_dir_.dir / "saved";
    fs::rename(file, saved);
    if (k.spoil) fs::copy_file(pki() / k.spoil, file);
    RunResult r = run_piped(args(k.mode), {});
    if (k.spoil) fs::remove(file);
    fs::rename(saved, file);
    // The folder is named as the console looked in it: under its working folder.
    const std::string folder = (console_dir_.dir / (k.file[0] == 's' ? "ssl/" : "gmssl/")).generic_string();
    EXPECT_EQ(r.out, failed_with(k.message, "The certificate files of the " + std::string(k.mode) +
                                                " mode could not be loaded from " + folder));
  }
}

// The server's certificate from another CA, revoked, or for another address: the handshake fails,
// and the line under the banner of the restart says which.
TEST_F(SecureConsole, ServerFromAnotherCa) {
  start({"another CA", "other-server", "other-sign"});
  for (const char* mode : MODES)
    EXPECT_EQ(run_piped(args(mode), {}).out,
              failed_with("Connect ssl server failed", "The server's certificate is not trusted"));
}
TEST_F(SecureConsole, RevokedServerCertificate) {
  start({"revoked", "revoked-server", "revoked-sign"});
  for (const char* mode : MODES)
    EXPECT_EQ(run_piped(args(mode), {}).out,
              failed_with("Connect ssl server failed", "The server's certificate is revoked"));
}
TEST_F(SecureConsole, ServerCertificateForAnotherAddress) {
  start({"another address", "elsewhere-server", "elsewhere-sign"});
  for (const char* mode : MODES)
    EXPECT_EQ(run_piped(args(mode), {}).out,
              failed_with("Connect ssl server failed", "The server's certificate is for another address"));
}

// A vornd that serves neither TLS nor NTLS answers the preamble with a refusal: the console's
// files are fine, so the line under the restart's banner names the mode.
TEST_F(SecureConsole, AModeTheServerDoesNotOfferIsNamed) {
  auto plain = std::make_unique<Vornd>(testsupport::quiet_config());
  ASSERT_TRUE(plain->running()) << plain->error();
  back_ = fs::current_path();
  fs::current_path(console_dir_.dir);
  for (const char* mode : MODES) {
    RunResult r = run_piped(
        {mode, "127.0.0.1", std::to_string(plain->port()), "test", plain->user(), plain->password()}, {});
    EXPECT_EQ(r.out, BANNER + BANNER + "The server does not offer the " + mode +
                         " mode\r\nPlease input server URL:");
  }
}

// Without a CRL the console says so and logs in; the same revoked certificate that a loaded CRL
// stops (above) then passes, which is what "going on without it" means.
TEST_F(SecureConsole, MissingCrlIsReportedAndTheLoginGoesOn) {
  start({"revoked", "revoked-server", "revoked-sign"});
  fs::remove(console_dir_.dir / "ssl/crl.pem");
  fs::remove(console_dir_.dir / "gmssl/crl.pem");
  RunResult r = run_piped(args("tls"), {{"exit\n"}});
  EXPECT_EQ(r.out, BANNER + "Load CA certificate revocation list file failed" + connected() + P);
  r = run_piped(args("gmssl"), {{"exit\n"}});
  EXPECT_EQ(r.out, BANNER + "Load CA certificate revocation list chain file failed" + connected() + P);
}

// A CRL file that is there but cannot be read or parsed refuses the login with the reason line,
// even against a server whose certificate that list would revoke. (A file of mode 000 is one such
// case, but root reads it: left out when the tests run as root.)
TEST_F(SecureConsole, ACrlThatCannotBeReadRefusesTheLogin) {
  start({"revoked", "revoked-server", "revoked-sign"});
  struct Case {
    const char* what;
    void (*spoil)(const fs::path& crl);
  };
  const Case cases[] = {
      {"corrupt bytes", [](const fs::path& p) { std::ofstream(p) << "-----BEGIN X509 CRL-----\n!!\n"; }},
      {"a folder",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       }},
      {"mode 000", [](const fs::path& p) { fs::permissions(p, fs::perms::none); }},
  };
  for (const char* mode : MODES) {
    const bool tls = std::string(mode) == "tls";
    const std::string crl = tls ? "ssl/crl.pem" : "gmssl/crl.pem";
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(mode) + ": " + k.what);
      if (std::string(k.what) == "mode 000" && ::geteuid() == 0) continue;
      Folder dir;
      fs::current_path(dir.dir);
      k.spoil(dir.dir / crl);
      RunResult r = run_piped(args(mode), {});
      EXPECT_EQ(r.out, failed_with(tls ? "Load CA certificate revocation list file failed"
                                       : "Load CA certificate revocation list chain file failed",
                                   "The revocation list " + crl + " cannot be read"));
      fs::current_path(console_dir_.dir);
    }
  }
}

// A built context is kept for the life of the process: RECONNECT logs in again after the
// folder is gone (that a half-built one is dropped and built again is shown in
// tests/client/secure_connect_test.cpp: a console cannot retry the same mode after a failed
// start-up, which falls back to the prompts and plain mode).
TEST_F(SecureConsole, BuiltContextIsKeptForReconnection) {
  start();
  for (const char* mode : MODES) {
    SCOPED_TRACE(mode);
    Folder again;
    fs::current_path(again.dir);
    RunResult r = run_piped(args(mode), {{"reconnect\nexit\n", "Connect ok.", [&] {
                                            fs::remove_all(again.dir / "ssl");
                                            fs::remove_all(again.dir / "gmssl");
                                          }}});
    EXPECT_EQ(r.out, BANNER + connected() + P + "SSL Connect ok.\r\nreconnected...\r\n" + P);
  }
}

}  // namespace
}  // namespace vorn::e2e
