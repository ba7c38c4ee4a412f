// The plain login parser: complete texts, every prefix of them (still arriving), and texts that
// no continuation can make valid.
#include "session/login.h"

#include <gtest/gtest.h>

#include "engine/database.h"

namespace vorn::server {
namespace {

// Sets each optional clause, so the test on it can tell a parsed value from a default. The
// database name and lock_timeout stand bare, while the other values are quoted.
const std::string FULL =
    "login database = test user='ann' password='pw' encryptor = 'enc' char_set = 'GBK'"
    " time_zone = '+08:00' iso_level = 'read committed' lock_timeout = 30 auto_commit = 'off'"
    " version = '202'";
// Leaves out encryptor, char_set, time_zone, iso_level and lock_timeout. The auto_commit clause
// has to stay, since a text without it is malformed.
const std::string MINIMAL = "login database = db1 user='u' password='' auto_commit = 'on' version = '202'";

TEST(LoginParse, FullTextFillsEveryField) {
  LoginRequest r;
  ASSERT_EQ(parse_login(FULL, r), LoginParse::COMPLETE);
  EXPECT_EQ(r.database, "test");
  EXPECT_EQ(r.user, "ann");
  EXPECT_EQ(r.password, "pw");
  EXPECT_EQ(r.encryptor, "enc");
  EXPECT_EQ(r.char_set, "GBK");
  EXPECT_EQ(r.time_zone, "+08:00");
  EXPECT_EQ(r.iso_level, "read committed");
  EXPECT_EQ(r.lock_timeout, 30);
  // The minimal text says 'on' and must give true, so between them the two tests show that the
  // flag follows the text, whatever its initial value.
  EXPECT_FALSE(r.auto_commit);
  EXPECT_EQ(r.version, "202");
}

TEST(LoginParse, MinimalTextWithEmptyPassword) {
  LoginRequest r;
  ASSERT_EQ(parse_login(MINIMAL, r), LoginParse::COMPLETE);
  EXPECT_EQ(r.password, "");
  EXPECT_TRUE(r.auto_commit);
  // A missing char_set stays without a value, so it differs from an empty one; a missing
  // lock_timeout reads as 0.
  EXPECT_FALSE(r.char_set.has_value());
  EXPECT_EQ(r.lock_timeout, 0);
}

TEST(LoginParse, DoubledQuotesInValues) {
  LoginRequest r;
  // Inside quotes, two quotes stand for one. The password's a''''b''' is thus a, two pairs, b, one
  // pair and the closing quote, which gives a''b'.
  std::string t = "login database = d user='o''brien' password='a''''b''' auto_commit = 'on' version = '202'";
  ASSERT_EQ(parse_login(t, r), LoginParse::COMPLETE);
  EXPECT_EQ(r.user, "o'brien");
  EXPECT_EQ(r.password, "a''b'");
}

// A login may arrive in pieces: every proper prefix of a valid text must read as incomplete,
// never as complete or malformed.
TEST(LoginParse, EveryPrefixIsIncomplete) {
  // The third text puts cuts inside doubled quotes. After user='x' the last quote may close the
  // value or be half of a pair, so the parser has to wait for the next byte.
  for (const std::string& t :
       {FULL, MINIMAL,
        std::string("login database = d user='x''y' password='''' auto_commit = 'on' version = '202'")}) {
    // Starts at 0 to cover empty input and stops one byte short of the whole text, where only the
    // closing quote of the version is missing.
    for (size_t n = 0; n < t.size(); ++n) {
      LoginRequest r;
      EXPECT_EQ(parse_login(t.substr(0, n), r), LoginParse::INCOMPLETE)
          << "prefix of " << n << ": " << t.substr(0, n);
    }
  }
}

TEST(LoginParse, ZeroFillAfterTheTextIsAccepted) {
  LoginRequest r;
  // MINIMAL has 76 bytes, so 180 zeros follow. It must stay within 256 bytes, or the unsigned
  // subtraction wraps.
  std::string t = MINIMAL + std::string(256 - MINIMAL.size(), '\0');
  EXPECT_EQ(parse_login(t, r), LoginParse::COMPLETE);
}

TEST(LoginParse, MalformedTexts) {
  struct Case {
    const char* what;
    // A std::string with an explicit length keeps the NUL bytes that some cases contain; a plain C
    // string would end at the first one.
    std::string text;
  } cases[] = {
      {"other first word", "logon database = d user='u' password='p' auto_commit = 'on' version = '202'"},
      {"quote in database", "login database = d'x user='u' password='p' auto_commit = 'on' version = '202'"},
      {"slash in database",
       "login database = ../etc user='u' password='p' auto_commit = 'on' version = '202'"},
      {"clauses out of order", "login database = d password='p' user='u' auto_commit = 'on' version = '202'"},
      {"auto_commit maybe", "login database = d user='u' password='p' auto_commit = 'maybe' version = '202'"},
      {"missing auto_commit", "login database = d user='u' password='p' version = '202'"},
      {"other version", "login database = d user='u' password='p' auto_commit = 'on' version = '999'"},
      {"bytes after version", "login database = d user='u' password='p' auto_commit = 'on' version = '202'x"},
      {"lock_timeout not a number",
       "login database = d user='u' password='p' lock_timeout = x auto_commit = 'on' version = '202'"},
      {"lock_timeout too large",
       "login database = d user='u' password='p' lock_timeout = 99999999999 auto_commit = 'on' version = "
       "'202'"},
      {"line feed in a value",
       "login database = d user='u\n' password='p' auto_commit = 'on' version = '202'"},
      {"garbage", std::string("\x01\x02\x03\xff\xfe", 5)},
      {"NUL inside then text", std::string("login\0database = d", 18)},
      {"truncated but zero filled", std::string("login database = d user='u'") + std::string(20, '\0')},
  };
  for (const auto& c : cases) {
    LoginRequest r;
    // Fresh for each case, so a reason left by an earlier text cannot satisfy the check below.
    std::string why;
    EXPECT_EQ(parse_login(c.text, r, &why), LoginParse::MALFORMED) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

TEST(LoginParse, DatabaseNames) {
  for (const char* ok : {"test", "demo", "a_b-c", "DB1"}) EXPECT_TRUE(valid_database_name(ok)) << ok;
  for (const char* bad : {"", "-x", "a b", "a/b", "..", "a.db", "x'y"})
    EXPECT_FALSE(valid_database_name(bad)) << bad;
  // The letter itself is allowed, so this name is refused for its length alone.
  EXPECT_FALSE(valid_database_name(std::string(65, 'a')));
}

}  // namespace
}  // namespace vorn::server
