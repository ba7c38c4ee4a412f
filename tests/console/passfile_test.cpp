// The password file's lines: which one matches a login and what its password is (escapes, the
// wildcard, comments, line ends). The file itself, its permissions and the login that uses it
// are tested end to end (tests/e2e/automation_e2e_test.cpp).
#include "console/passfile.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorn::console {
namespace {

const PassKey KEY{.host = "127.0.0.1", .port = "5238", .database = "demo", .user = "ann"};

std::optional<std::string> lookup(const std::string& text, const PassKey& k = KEY) {
  std::string pw = "left over";
  if (!match_password(text, k, pw)) return std::nullopt;
  return pw;
}

TEST(PasswordFile, TheFirstMatchingLineGivesThePassword) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {"exact", "127.0.0.1:5238:demo:ann:s3cret\n", "s3cret"},
      {"no final line end", "127.0.0.1:5238:demo:ann:s3cret", "s3cret"},
      {"CR LF", "127.0.0.1:5238:demo:ann:s3cret\r\n", "s3cret"},
      {"first match wins", "127.0.0.1:5238:demo:ann:one\n127.0.0.1:5238:demo:ann:two\n", "one"},
      {"other lines skipped",
       "10.0.0.1:5238:demo:ann:no\n127.0.0.1:5239:demo:ann:no\n"
       "127.0.0.1:5238:demo2:ann:no\n127.0.0.1:5238:demo:bob:no\n127.0.0.1:5238:demo:ann:yes\n",
       "yes"},
      {"wildcards", "*:*:demo:*:any\n", "any"},
      {"wildcard host and port only", "*:*:*:ann:mine\n", "mine"},
      {"a star inside a field is a star", "127.0.0.*:5238:demo:ann:no\n", std::nullopt},
      {"escaped colon and backslash in the password", "127.0.0.1:5238:demo:ann:a\\:b\\\\c\n", "a:b\\c"},
      {"other backslashes stay", "127.0.0.1:5238:demo:ann:a\\nb\n", "a\\nb"},
      {"an unescaped colon in the password is kept", "127.0.0.1:5238:demo:ann:a:b\n", "a:b"},
      {"an empty password", "127.0.0.1:5238:demo:ann:\n", ""},
      {"comments and blank lines", "# 127.0.0.1:5238:demo:ann:no\n\n127.0.0.1:5238:demo:ann:yes\n", "yes"},
      {"too few fields", "127.0.0.1:5238:demo:ann\n", std::nullopt},
      {"no match", "127.0.0.1:5238:demo:bob:x\n", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(lookup(c.text), c.password) << c.name;
}

TEST(PasswordFile, EscapedColonsInTheMatchedFields) {
  const PassKey k{.host = "127.0.0.1", .port = "5238", .database = "db:1", .user = "a\\b"};
  EXPECT_EQ(lookup("127.0.0.1:5238:db\\:1:a\\\\b:pw\n", k), "pw");
  // Unescaped, the colon splits the field: this line names database "db" and user "1".
  EXPECT_EQ(lookup("127.0.0.1:5238:db:1:a\\\\b:pw\n", k), std::nullopt);
}

}  // namespace
}  // namespace vorn::console
