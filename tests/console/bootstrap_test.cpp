// Start-up pieces that need no server: the dotted-address check, the port text, the command
// line (with the password wiped from it).
#include "console/bootstrap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/execute.h"

namespace vorn::console {
namespace {

// The accepted rows are looser than a full IPv4 address: "10.0.0" passes with three groups, and
// "1.2.3." passes with a dot at the end, while "1.2.3.4." does not. Leading zeros are harmless,
// and 16 characters is the longest text taken.
TEST(DottedAddress, Table) {
  struct Row {
    const char* host;
    bool ok;
  };
  const Row rows[] = {
      {"127.0.0.1", true},
      {"10.0.0.1", true},
      {"10.0.0", true},
      {"1.2.3.", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"001.002.003.004", true},
      {"1234567890123456", false},  // one group of value >= 256
      {"0000000000000001", true},
      {"00000000000000001", false},  // 17 characters
      {"", false},
      {"localhost", false},
      {"256.1.1.1", false},
      {".1.2.3", false},
      {"1..2", false},
      {"1.2.3.4.", false},
      {"1.2.3.4.5", false},
      {"1.2.3.-4", false},
      {" 1.2.3.4", false},
      {"1.2.3.255", true},
      {"1.2.3.256", false},
  };
  for (const Row& r : rows) EXPECT_EQ(is_dotted_address(r.host), r.ok) << r.host;
}

// Leading blanks and a sign are skipped over, and reading stops at the first character that is no
// digit, so "  +80x" gives 80. Text without digits gives 0, which a caller cannot tell from a
// typed 0, and a negative number is passed on as it is.
TEST(Port, Text) {
  EXPECT_EQ(parse_port("5236"), 5236);
  EXPECT_EQ(parse_port("  +80x"), 80);
  EXPECT_EQ(parse_port("-1"), -1);
  EXPECT_EQ(parse_port("abc"), 0);
  EXPECT_EQ(parse_port(""), 0);
  EXPECT_EQ(parse_port("99999999999999"), INT32_MAX);  // out of range, never wraps into it
  // 4294967297 is 2^32 + 1, so plain 32-bit wrapping would turn it into the believable port 1.
  EXPECT_EQ(parse_port("4294967297"), INT32_MAX);
}

TEST(SecureMode, OnlyTheSixTexts) {
  for (const char* m : {"ssl", "SSL", "tls", "TLS", "gmssl", "GMSSL"}) EXPECT_TRUE(is_secure_mode(m));
  // Only wholly lower or wholly upper case counts; mixed case and a trailing blank are refused.
  for (const char* m : {"Ssl", "NSSL", "", "gmSSL", "ssl "}) EXPECT_FALSE(is_secure_mode(m));
}

// Stands in for main's arguments with writable buffers, which the password wiping needs. ptrs
// points into the strings of store, so store must not change after construction, and a copy of the
// struct would still point into the original.
struct Argv {
  std::vector<std::string> store;
  std::vector<char*> ptrs;
  explicit Argv(std::vector<std::string> a) : store(std::move(a)) {
    for (auto& s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(store.size()); }
};

TEST(CommandLine, SevenAndEightEntries) {
  Argv a({"vornsql", "ssl", "127.0.0.1", "5236", "db", "me", "s3cret"});
  ConnectParams p;
  parse_command_line(p, a.argc(), a.ptrs.data());
  EXPECT_EQ(p.mode, "ssl");
  EXPECT_EQ(*p.host, "127.0.0.1");
  EXPECT_EQ(p.port, 5236);
  EXPECT_EQ(*p.database, "db");
  EXPECT_EQ(*p.user, "me");
  EXPECT_EQ(*p.password, "s3cret");
  EXPECT_FALSE(p.encryptor);
  // The argument itself no longer holds the password.
  EXPECT_EQ(std::strlen(a.ptrs[6]), 0u);
  // A zero first byte would satisfy strlen alone; this checks that each of the six bytes of
  // "s3cret" is gone. The string keeps its size of 6, so the read stays inside it.
  EXPECT_EQ(std::memcmp(a.store[6].data(), "\0\0\0\0\0\0", 6), 0);

  Argv b({"vornsql", "NSSL", "127.0.0.1", "abc", "db", "me", "pw", "enc"});
  ConnectParams q;
  parse_command_line(q, b.argc(), b.ptrs.data());
  // A port that is no number becomes 0 and does not stop the entries after it from being taken.
  EXPECT_EQ(q.port, 0);
  EXPECT_EQ(*q.encryptor, "enc");
}

TEST(CommandLine, OtherCountsTakeNothing) {
  // These counts lie on both sides of the two accepted ones, 7 and 8; resize cuts the nine entries
  // down to n.
  for (size_t n : {1u, 5u, 6u, 9u}) {
    std::vector<std::string> args = {"vornsql", "ssl", "127.0.0.1", "1", "db", "u", "p", "e", "x"};
    args.resize(n);
    Argv a(args);
    ConnectParams p;
    parse_command_line(p, a.argc(), a.ptrs.data());
    // The arguments say "ssl" from n = 5 on, so "NSSL" here shows that the default mode was left
    // alone.
    EXPECT_EQ(p.mode, "NSSL") << n;
    EXPECT_FALSE(p.host || p.database || p.user || p.password || p.encryptor) << n;
  }
}

}  // namespace
}  // namespace vorn::console
