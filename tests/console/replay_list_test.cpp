// The ReplayList's bookkeeping: what each answered text leaves in the open transaction, when the
// transaction can no longer be replayed (said once, at once), and how a lost one is announced.
#include "console/replay_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "client/params.h"

namespace vorn::console {
namespace {

using test::capture_output;

// Compared with the whole captured output, so a notice printed twice fails as surely as a missing
// one.
const std::string GIVEN_UP = "The open transaction can no longer be replayed if the connection is lost\r\n";

struct Answer {
  const char* text;
  // Cases name only the text when it succeeded; false means that the text ended in an error.
  bool ok = true;
};

// The entries' texts joined by " | ", with "!" after one that is not replayable and "o" after a
// block or call.
std::string entries(const ReplayList& t) {
  std::string out;
  for (const ReplayEntry& e : t.entries) {
    if (!out.empty()) out += " | ";
    out += e.text;
    // The two marks are independent and come in this order, so an entry that is both reads
    // "text!o".
    if (!e.replayable) out += "!";
    if (e.kind == StatementKind::OPAQUE) out += "o";
  }
  return out;
}

// Each case feeds its answers in order to a fresh list and checks what is left. In the savepoint
// case "rollback to a" drops the insert of 2, keeps "savepoint a" itself and adds no entry of its
// own, so the insert of 3 follows the savepoint directly.
TEST(ReplayList, WhatEachAnswerLeavesInTheTransaction) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    const char* entries;
    // The list's own flag, apart from the "!" on an entry: the last case has an entry marked "!"
    // while the list stays replayable.
    bool replayable;
  } cases[] = {
      {"reads are left out",
       {{"insert into t values(1)"}, {"select 1"}, {"insert into t values(2)"}},
       "insert into t values(1) | insert into t values(2)",
       true},
      {"a failed statement left nothing",
       {{"insert into t values(1)"}, {"insert into nosuch values(2)", false}},
       "insert into t values(1)",
       true},
      {"the end of the transaction empties it",
       {{"insert into t values(1)"}, {"commit"}, {"insert into t values(2)"}},
       "insert into t values(2)",
       true},
      {"a rollback empties it", {{"insert into t values(1)"}, {"rollback"}}, "", true},
      {"statement by statement, the read inside a quoting form seen as one",
       {{"select [a'b;] from w; insert into t values(1); commit; insert into t values(';')"}},
       "insert into t values(';')",
       true},
      {"rollback to a savepoint cuts after it",
       {{"insert into t values(1)"},
        {"savepoint a"},
        {"insert into t values(2)"},
        {"rollback to a"},
        {"insert into t values(3)"}},
       "insert into t values(1) | savepoint a | insert into t values(3)",
       true},
      {"rollback to a savepoint the list does not hold",
       {{"insert into t values(1)"}, {"rollback to b"}},
       "insert into t values(1)",
       false},
      {"a block counts even when it failed",
       {{"begin insert into t values(1); end;", false}},
       "begin insert into t values(1); end;o",
       true},
      {"a text that failed half-way cannot be replayed",
       {{"insert into t values(1); insert into nosuch values(2)", false}},
       "insert into t values(1); insert into nosuch values(2)!",
       false},
      {"one that failed half-way and may have committed",
       {{"insert into t values(1); commit; insert into nosuch values(2)", false}},
       "insert into t values(1); commit; insert into nosuch values(2)!o",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayList t;
    // One capture spans all answers of the case, so a notice at any step is seen.
    const std::string said = capture_output([&] {
      for (const Answer& a : c.answers) record_answer(t, a.text, nullptr, a.ok);
    });
    EXPECT_EQ(entries(t), c.entries);
    EXPECT_EQ(t.replayable, c.replayable);
    // The notice is tied to the list's flag: a list that stays replayable must print nothing at
    // all.
    EXPECT_EQ(said, c.replayable ? "" : GIVEN_UP);
  }
}

std::shared_ptr<const client::ParamList> params_of(const char* statement, size_t bytes) {
  // The custom deleter frees the list with its last owner, so an entry that drops its pointer
  // releases the bytes.
  std::shared_ptr<client::ParamList> l(client::param_list_new(statement), client::param_list_free);
  const std::string value(bytes, 'x');
  // Index 0 is the statement's single "?".
  EXPECT_TRUE(client::param_list_set(l.get(), 0, value.data(), static_cast<int64_t>(value.size()),
                                     client::PARAM_BINARY));
  return l;
}

// The parameter bytes the transaction keeps are counted; past 64 MiB it is given up once, its
// bytes freed, and later statements keep none; a rollback to a savepoint gives back what it cut.
TEST(ReplayList, ParameterBytesUpToTheirLimit) {
  ReplayList t;
  // Rounded down, so three values together do not exceed the limit and a fourth goes past it.
  const size_t third = static_cast<size_t>(REPLAY_PARAM_BYTES_MAX / 3);
  std::string said = capture_output([&] {
    record_answer(t, "savepoint a", nullptr, true);
    record_answer(t, "insert into b values(?)", params_of("insert into b values(?)", third), true);
    record_answer(t, "insert into b values(?)", params_of("insert into b values(?)", third), true);
    record_answer(t, "rollback to a", nullptr, true);
  });
  EXPECT_EQ(said, "");
  // The count is back at zero before the next round, which therefore starts with the full
  // allowance.
  EXPECT_EQ(t.param_bytes, 0);
  ASSERT_EQ(t.entries.size(), 1u);
  said = capture_output([&] {
    for (int i = 0; i < 4; ++i)
      record_answer(t, "insert into b values(?)", params_of("insert into b values(?)", third), true);
  });
  EXPECT_EQ(said, GIVEN_UP) << "said once, when the limit is passed";
  EXPECT_FALSE(t.replayable);
  EXPECT_EQ(t.param_bytes, 0);
  // The savepoint and all four inserts: giving up drops the parameters but still records the
  // statements.
  ASSERT_EQ(t.entries.size(), 5u);
  for (const ReplayEntry& e : t.entries) EXPECT_EQ(e.params, nullptr);
  // Giving up lasts only until the list is cleared.
  t.clear();
  EXPECT_TRUE(t.replayable);
}

// A lost transaction is announced with its count and each statement named by its first 60
// characters, white space made single blanks; a block makes its fate unknown.
TEST(ReplayList, ALostTransactionIsAnnouncedAndNamed) {
  ReplayList t;
  // 22 characters, 70 x's and 2 more make 94, so the name is cut after the 38th x and gets the
  // dots.
  const std::string long_text = "insert into t values('" + std::string(70, 'x') + "')";
  record_answer(t, "insert into t\n\tvalues(1)", nullptr, true);
  record_answer(t, long_text, nullptr, true);
  EXPECT_EQ(capture_output([&] { announce_lost(t); }),
            "The open transaction was lost: none of its 2 statement(s) are on the server.\r\n"
            "  insert into t values(1)\r\n  " +
                long_text.substr(0, 60) + "...\r\n");
  // Announcing also empties the list, which is why the next announcement counts 1 statement and
  // not 3.
  EXPECT_TRUE(t.empty());
  record_answer(t, "call p()", nullptr, true);
  EXPECT_EQ(capture_output([&] { announce_lost(t); }),
            "The open transaction held a block or procedure call that may have committed inside: its fate "
            "is unknown, and none of its 1 statement(s) were sent again.\r\n  call p()\r\n");
  EXPECT_EQ(capture_output([&] { announce_lost(t); }), "") << "nothing to announce";
}

TEST(ReplayList, StatementNamesCountCharactersNotBytes) {
  // The 60th character is the first "é"; a cut at 60 bytes would split it in half.
  const std::string sixty_one = std::string(59, 'a') + "éé";  // 59 + 2 characters, 63 bytes
  EXPECT_EQ(statement_name(sixty_one), std::string(59, 'a') + "é...");
  // Blanks at both ends are dropped, and the run of CR, LF and space becomes one blank.
  EXPECT_EQ(statement_name("  select\r\n 1  "), "select 1");
  // Exactly 60 characters is still a whole name: the dots appear only when something was cut.
  EXPECT_EQ(statement_name(std::string(60, 'b')), std::string(60, 'b'));
}

}  // namespace
}  // namespace vorn::console
