// Response decoding: every tag at the top level and during the row fetch, the byte-order
// conversions by type, nested results, cancellation, and lost connections. Canned responses come
// from the peer end of a real socket pair.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture_output.h"
#include "message_log.h"
#include "client/execute.h"
#include "result/result.h"
#include "scripted_peer.h"

using namespace vorn;
using namespace vorn::client;
using namespace vorn::result;
using testpeer::be;
using testpeer::CaptureOutput;
using testpeer::MessageLog;
using testpeer::PairedConnection;
using testpeer::Response;

namespace {

// Takes the length from the row instead of stopping at a NUL, so zero bytes inside binary values
// are compared too.
std::string value(const ResultRow* row, int i) {
  return std::string(value_data(row, i), static_cast<size_t>(value_length(row, i)));
}

}  // namespace

// ---- top level ----------------------------------------------------------------------------------

TEST(ReadResponse, TopLevelTags) {
  struct Case {
    const char* name;
    std::string bytes;
    // The expected numbers in the order they are checked below. A kind of 0 goes with responses
    // that report no update, delete or insert, and a level of 0 with those that carry no W, E or
    // F.
    int ok, kind, inserted, updated, deleted, level;
    const char* message;  // nullptr: none
    const char* last_id;
    const char* handed;  // the messages handed to the callback (MessageLog lines)
  };
  // 30 characters, six more than the result keeps: the expected identifier stops at x, the 24th
  // letter.
  const std::string id30 = "abcdefghijklmnopqrstuvwxyz0123";
  // The result has room for one message. A later one replaces an earlier one, except that a
  // warning does not displace an error: E then W keeps "e", though the warning still reaches the
  // callback. Errors and fatal messages stay in the result only, so their handed text is empty. R
  // and $ carry data during a row fetch, but at this level just the tag byte is consumed.
  const Case cases[] = {
      {"two updates add up", Response().tag('U').i32(3).tag('U').i32(4).tag('K').bytes(), 1, RESULT_UPDATE, 0,
       7, 0, 0, nullptr, "", ""},
      {"deletes add up", Response().tag('D').i32(2).tag('D').i32(5).tag('K').bytes(), 1, RESULT_DELETE, 0, 0,
       7, 0, nullptr, "", ""},
      {"an insert keeps its identifier", Response().tag('I').text("17").tag('K').bytes(), 1, RESULT_INSERT, 1,
       0, 0, 0, nullptr, "17", ""},
      {"the last insert identifier wins", Response().tag('I').text("1").tag('I').text("2").tag('K').bytes(),
       1, RESULT_INSERT, 2, 0, 0, 0, nullptr, "2", ""},
      {"a long identifier keeps 24 bytes and is read in full",
       Response().tag('I').text(id30).tag('U').i32(1).tag('K').bytes(), 1, RESULT_UPDATE, 1, 1, 0, 0, nullptr,
       "abcdefghijklmnopqrstuvwx", ""},
      {"the last report decides the kind", Response().tag('U').i32(1).tag('I').text("9").tag('K').bytes(), 1,
       RESULT_INSERT, 1, 1, 0, 0, nullptr, "9", ""},
      {"a warning leaves ok and is handed over at once", Response().tag('W').text("careful").tag('K').bytes(),
       1, 0, 0, 0, 0, MSG_WARNING, "careful", "", "warning: careful\n"},
      {"an error clears ok", Response().tag('E').text("bad").tag('K').bytes(), 0, 0, 0, 0, 0, MSG_ERROR,
       "bad", "", ""},
      {"a fatal error clears ok", Response().tag('F').text("worse").tag('K').bytes(), 0, 0, 0, 0, 0,
       MSG_FATAL, "worse", "", ""},
      {"a later message replaces an earlier one",
       Response().tag('W').text("w").tag('E').text("e").tag('K').bytes(), 0, 0, 0, 0, 0, MSG_ERROR, "e", "",
       "warning: w\n"},
      {"a warning does not take an error's place",
       Response().tag('E').text("e").tag('W').text("w").tag('K').bytes(), 0, 0, 0, 0, 0, MSG_ERROR, "e", "",
       "warning: w\n"},
      {"every warning is handed over in arrival order, the result keeps the last",
       Response().tag('W').text("one").tag('M').text("note").tag('W').text("two").tag('K').bytes(), 1, 0, 0,
       0, 0, MSG_WARNING, "two", "", "warning: one\nnotice: note\nwarning: two\n"},
      {"an empty message text", Response().tag('E').text("").tag('K').bytes(), 0, 0, 0, 0, 0, MSG_ERROR, "",
       "", ""},
      {"a notice is handed over, not kept", Response().tag('M').text("hello").tag('K').bytes(), 1, 0, 0, 0, 0,
       0, nullptr, "", "notice: hello\n"},
      {"a function without a value", Response().tag('O').i32(0).i32(0).tag('K').bytes(), 1, 0, 0, 0, 0, 0,
       nullptr, "", "function return NONE\n"},
      {"a negative value length counts as none", Response().tag('O').i32(9).i32(-5).tag('K').bytes(), 1, 0, 0,
       0, 0, 0, nullptr, "", "function return NONE\n"},
      {"a function value is read and discarded",
       Response().tag('O').i32(0).i32(3).raw("abc").tag('U').i32(1).tag('K').bytes(), 1, RESULT_UPDATE, 0, 1,
       0, 0, nullptr, "", ""},
      {"R, $ and unknown bytes are consumed as tags only",
       Response().tag('R').tag('$').tag('?').tag('z').tag('U').i32(1).tag('K').bytes(), 1, RESULT_UPDATE, 0,
       1, 0, 0, nullptr, "", ""},
      {"just the end", Response().tag('K').bytes(), 1, 0, 0, 0, 0, 0, nullptr, "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The callback holds a pointer to log, so log is declared before the connection and is
    // destroyed after it.
    MessageLog log;
    PairedConnection p({.on_message = log.callback()});
    CaptureOutput out;
    // Eight more bytes sit behind the final K. If read_response consumed even one of them, fewer
    // than eight would be left for the read at the end of the loop.
    ASSERT_TRUE(p.peer.send(k.bytes + "trailing"));
    ResultSet* r = read_response(p.c);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(result_ok(r), k.ok);
    EXPECT_EQ(result_kind(r), k.kind);
    EXPECT_EQ(result_inserted_count(r), k.inserted);
    EXPECT_EQ(result_updated_count(r), k.updated);
    EXPECT_EQ(result_deleted_count(r), k.deleted);
    EXPECT_EQ(result_message_level(r), k.level);
    if (k.message) {
      ASSERT_NE(result_message(r), nullptr);
      EXPECT_STREQ(result_message(r), k.message);
    } else {
      EXPECT_EQ(result_message(r), nullptr);
    }
    // Without an insert the identifier is an empty string, not a null pointer as the message is.
    EXPECT_STREQ(result_last_insert_id(r), k.last_id);
    EXPECT_TRUE(result_complete(r));
    // Stays 0 in the error cases too: as sent here, E and F carry a text and no code.
    EXPECT_EQ(result_error_code(r), 0);
    EXPECT_EQ(log.text(), k.handed);
    EXPECT_EQ(out.text(), "") << "the client library prints nothing";
    char rest[8];
    ASSERT_EQ(read_exact(p.c, rest, 8), 8u);
    EXPECT_EQ(std::string(rest, 8), "trailing") << "the response is read exactly to its end";
    result_free(r);
  }
}

TEST(ReadResponse, NoticeIsHandedOverBeforeTheResponseEnds) {
  MessageLog log;
  PairedConnection p({.on_message = log.callback()});
  // read_response blocks this thread until the K, so the peer needs a thread of its own. Its wait
  // is bounded at 500 times 10 ms, 5 seconds, after which the K goes out even if no notice was
  // recorded, and the read still ends.
  std::thread server([&] {
    p.peer.send(Response().tag('M').text("first notice").bytes());
    // The rest comes only once the notice has been handed over: the client must not wait for "K".
    for (int i = 0; i < 500 && log.text().empty(); ++i) usleep(10000);
    p.peer.send(Response().tag('K').bytes());
  });
  ResultSet* r = read_response(p.c);
  server.join();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(log.text(), "notice: first notice\n");
  result_free(r);
}

TEST(ReadResponse, TransportFailureAtTheTopLevelGivesNone) {
  // The cuts fall at different depths: no byte at all, a tag without its count, a whole report
  // without the K, 3 of 10 message bytes, an identifier length without its bytes, and a list of
  // two columns that stops after the first name. Even the whole U report gives no result, since a
  // response counts only once its end is read.
  const std::string cuts[] = {"",
                              "U",
                              Response().tag('U').i32(1).bytes(),
                              Response().tag('E').i32(10).raw("abc").bytes(),
                              Response().tag('I').i32(5).bytes(),
                              Response().tag('A').i32(2).text("a").bytes()};
  for (const std::string& bytes : cuts) {
    SCOPED_TRACE(bytes.size());
    PairedConnection p;
    p.peer.send(bytes);
    // Bytes sent before the close are still delivered, so the client decodes up to the cut and
    // meets the end of the stream there.
    p.peer.close();
    EXPECT_EQ(read_response(p.c), nullptr);
    EXPECT_FALSE(connection_open(p.c));
  }
}

// Counts and lengths the client will not hold end the response as a lost transport, before any
// allocation: the peer has broken the framing, and nothing after it can be trusted.
TEST(ReadResponse, ImpossibleCountsAndLengthsAreTransportFailures) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The limits are tried at the first value past them: MAX_COLUMN_COUNT + 1 is 65536 columns, and
  // MAX_WIRE_LENGTH_DEFAULT + 1 is one byte over the longest message.
  const Case cases[] = {
      {"a negative column count", Response().tag('A').i32(-1).tag('K').bytes()},
      {"a column count over 65535", Response().tag('A').i32(MAX_COLUMN_COUNT + 1).tag('K').bytes()},
      {"the largest column count", Response().tag('A').i32(INT32_MAX).tag('K').bytes()},
      {"a negative message length", Response().tag('E').i32(-1).tag('K').bytes()},
      {"a message over 1 GiB", Response().tag('W').i32(MAX_WIRE_LENGTH_DEFAULT + 1).tag('K').bytes()},
      {"a negative insert identifier length", Response().tag('I').i32(-3).tag('K').bytes()},
      {"a function value over 1 GiB", Response().tag('O').i32(0).i32(INT32_MAX).tag('K').bytes()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PairedConnection p;
    // The peer stays open here, so a closed connection afterwards is the client's own decision
    // about the number it read, not a reaction to the end of the stream.
    p.peer.send(k.bytes);
    EXPECT_EQ(read_response(p.c), nullptr);
    EXPECT_FALSE(connection_open(p.c));
  }
}

// ---- queries ------------------------------------------------------------------------------------

TEST(FetchRows, QueryResultWithRows) {
  PairedConnection p;
  Response resp;
  // A column list is the tag, an int32 column count, and then for each column its name followed by
  // three int32 values: type, precision and flags. Here "t.id" has precision -1 and is not null,
  // and "name" has precision 10 and no flags.
  resp.tag('A')
      .i32(2)
      .text("t.id")
      .i32(TYPE_INTEGER)
      .i32(-1)
      .i32(COLUMN_NOT_NULL)
      .text("name")
      .i32(TYPE_CHAR)
      .i32(10)
      .i32(0);
  // The second row's name is sent with length 0. It must come back as an empty terminated string,
  // not as a null pointer, which the checks on length and data below tell apart.
  resp.row({be<int32_t>(1), "one"}).row({be<int32_t>(2), ""}).tag('K');
  p.peer.send(resp.bytes());
  ResultSet* r = read_response(p.c);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(result_ok(r), 1);
  EXPECT_EQ(result_kind(r), RESULT_ROWS);
  EXPECT_TRUE(result_complete(r));
  ASSERT_EQ(result_column_count(r), 2);
  EXPECT_STREQ(column_name(r, 0), "t.id");
  EXPECT_EQ(column_type(r, 0), TYPE_INTEGER);
  EXPECT_EQ(result_column(r, 0).flags, COLUMN_NOT_NULL);
  EXPECT_EQ(result_column(r, 1).precision, 10);
  EXPECT_STREQ(type_name(r, 1), "CHAR");
  ASSERT_EQ(result_row_count(r), 2);
  // The cursor starts in front of the first row, so result_next has to be called once before there
  // is a current row.
  EXPECT_EQ(result_position(r), -1);
  ResultRow* row = result_next(r);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(value_int32(row, 0), 1);
  EXPECT_EQ(value(row, 1), "one");
  row = result_next(r);
  EXPECT_EQ(value_int32(row, 0), 2);
  EXPECT_EQ(value_length(row, 1), 0);
  EXPECT_STREQ(value_data(row, 1), "");
  EXPECT_EQ(result_next(r), nullptr);
  result_free(r);
}

TEST(FetchRows, QueryWithoutRows) {
  PairedConnection p;
  p.peer.send(Response().columns({{"a", TYPE_INTEGER}}).tag('K').bytes());
  ResultSet* r = read_response(p.c);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(result_ok(r), 1);
  EXPECT_EQ(result_row_count(r), 0);
  EXPECT_TRUE(result_complete(r));
  EXPECT_EQ(result_next(r), nullptr);
  // The failed result_next still moved the cursor, from -1 to 0, which is one past the last row of
  // an empty result.
  EXPECT_EQ(result_position(r), 0);
  result_free(r);
}

TEST(FetchRows, MessagesAndOtherTagsAmongTheRows) {
  struct Case {
    const char* name;
    std::string between;  // bytes between the first and the second row
    // Among rows a warning takes ok to 0, while at the top level it leaves ok at 1. Notices leave
    // both ok and level alone in either place.
    int ok, level;
    const char* message;
    const char* handed;  // the messages handed to the callback (MessageLog lines)
  };
  const Case cases[] = {
      {"an error half-way keeps the rows", Response().tag('E').text("division by zero").bytes(), 0, MSG_ERROR,
       "division by zero", ""},
      {"a warning among rows clears ok and is handed over", Response().tag('W').text("truncated").bytes(), 0,
       MSG_WARNING, "truncated", "warning: truncated\n"},
      {"notices and warnings among rows in arrival order",
       Response().tag('W').text("w1").tag('M').text("n").tag('W').text("w2").bytes(), 0, MSG_WARNING, "w2",
       "warning: w1\nnotice: n\nwarning: w2\n"},
      {"a warning after an error among rows", Response().tag('E').text("bad").tag('W').text("w").bytes(), 0,
       MSG_ERROR, "bad", "warning: w\n"},
      {"a fatal error", Response().tag('F').text("gone").bytes(), 0, MSG_FATAL, "gone", ""},
      {"a notice is handed over", Response().tag('M').text("note").bytes(), 1, 0, nullptr, "notice: note\n"},
      {"D U I O and unknown bytes are tags only", "DUIOxy", 1, 0, nullptr, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MessageLog log;
    PairedConnection p({.on_message = log.callback()});
    CaptureOutput out;
    Response resp;
    // The second row shows that the decoder is still in step after the bytes under test. Had it
    // taken too many or too few of them, "r2" would be read from the wrong offset or not at all,
    // and the row count would not be 2.
    resp.columns({{"a", TYPE_CHAR}}).row({"r1"}).raw(k.between).row({"r2"}).tag('K');
    p.peer.send(resp.bytes());
    ResultSet* r = read_response(p.c);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(result_row_count(r), 2);
    EXPECT_EQ(result_ok(r), k.ok);
    EXPECT_EQ(result_message_level(r), k.level);
    if (k.message) {
      EXPECT_STREQ(result_message(r), k.message);
    } else {
      EXPECT_EQ(result_message(r), nullptr);
    }
    // At the top level a U is followed by an int32 count. Among rows it is a single byte, so the
    // case with the bare letters must leave the counter untouched.
    EXPECT_EQ(result_updated_count(r), 0);
    EXPECT_EQ(log.text(), k.handed);
    EXPECT_EQ(out.text(), "") << "the client library prints nothing";
    result_free(r);
  }
}

TEST(FetchRows, WarningBeforeTheColumnListLeavesOk) {
  PairedConnection p;
  // The warning is decoded at the top level, since the row fetch begins only with the column list
  // behind it. That is why ok stays 1, and the message has to survive the change from one stage to
  // the other.
  p.peer.send(Response().tag('W').text("early").columns({{"a", TYPE_CHAR}}).row({"x"}).tag('K').bytes());
  ResultSet* r = read_response(p.c);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(result_ok(r), 1);
  EXPECT_EQ(result_message_level(r), MSG_WARNING);
  EXPECT_STREQ(result_message(r), "early");
  result_free(r);
}

TEST(FetchRows, DollarEndsTheRowsWithItsInt32) {
  PairedConnection p;
  // The 77 has to be consumed together with the dollar. Left unread, its bytes 0, 0, 0 and 0x4D
  // would be taken by the next read as three unknown tags and an M, a notice whose length would
  // then come from the U behind it.
  p.peer.send(
      Response().columns({{"a", TYPE_CHAR}}).row({"x"}).tag('$').i32(77).tag('U').i32(5).tag('K').bytes());
  ResultSet* r = read_response(p.c);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(result_row_count(r), 1);
  EXPECT_TRUE(result_complete(r));
  result_free(r);
  // What followed "$" and its int32 is the next response.
  ResultSet* next = read_response(p.c);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(result_updated_count(next), 5);
  result_free(next);
}

TEST(FetchRows, NestedResultIsReadAndDropped) {
  PairedConnection p;
  Response resp;
  // The outer result has two columns and two rows. Both rows must come out unchanged although two
  // further column lists with rows of their own follow before the end.
  resp.columns({{"a", TYPE_INTEGER}, {"b", TYPE_CHAR}}).row({be<int32_t>(1), "x"}).row({be<int32_t>(2), "y"});
  // A nested result: every "R" after its column list is its own; the first other tag ends it.
  resp.columns({{"n", TYPE_CHAR}}).row({"nested1"}).row({"nested2"});
  resp.tag('W').text("after nested");  // handled by the fetch as its own tag
  // This nested result has three columns against the outer two, so its row can be skipped only by
  // its own column count. Counting two would consume "p" and "q" and leave the length and text of
  // "r" to be read as tags.
  resp.columns({{"m1", TYPE_CHAR}, {"m2", TYPE_CHAR}, {"m3", TYPE_CHAR}}).row({"p", "q", "r"});
  // One K ends the nested result and the outer rows together, so the U with its 3 and the second K
  // are left for the next read_response.
  resp.tag('K').tag('U').i32(3).tag('K');
  p.peer.send(resp.bytes());
  ResultSet* r = read_response(p.c);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(result_column_count(r), 2);
  EXPECT_STREQ(column_name(r, 1), "b");
  ASSERT_EQ(result_row_count(r), 2);
  EXPECT_EQ(value_int32(result_row_at(r, 1), 0), 2);
  EXPECT_EQ(value(result_row_at(r, 1), 1), "y");
  EXPECT_STREQ(result_message(r), "after nested");
  // The warning behind the nested result counts as one among the outer rows, so it clears ok.
  EXPECT_EQ(result_ok(r), 0);
  EXPECT_TRUE(result_complete(r));
  result_free(r);
  ResultSet* next = read_response(p.c);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(result_updated_count(next), 3) << "the nested result's end handled as the fetch's own tag";
  result_free(next);
}

// At the top level a lost transport gives nullptr. Once the column list has been read, the result
// is returned instead: whole rows stay, the broken one is dropped, and ok, level and message tell
// of the loss. A caller who looks only for nullptr would take the two rows for the full answer.
TEST(FetchRows, LostConnectionKeepsRowsAndSaysSo) {
  struct Case {
    const char* name;
    std::string third_row;  // what comes after two good rows
    bool peer_closes;
  };
  // The first case delivers 2 of 5 value bytes and then closes. In the other two the peer stays
  // open and the length alone ends the fetch, because with an impossible length there is no
  // telling where the next value starts.
  const Case cases[] = {
      {"the peer closes in the middle of a value", Response().tag('R').i32(5).raw("ab").bytes(), true},
      {"a negative value length breaks the framing", Response().tag('R').i32(-1).raw("ab").tag('K').bytes(),
       false},
      {"a value over 1 GiB", Response().tag('R').i32(MAX_WIRE_LENGTH_DEFAULT + 1).tag('K').bytes(), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PairedConnection p;
    p.peer.send(Response().columns({{"a", TYPE_CHAR}}).row({"r1"}).row({"r2"}).raw(k.third_row).bytes());
    if (k.peer_closes) p.peer.close();
    ResultSet* r = read_response(p.c);
    ASSERT_NE(r, nullptr) << "the rows read so far are handed back";
    EXPECT_EQ(result_row_count(r), 2);
    EXPECT_TRUE(result_complete(r));
    EXPECT_EQ(result_ok(r), 0);
    EXPECT_EQ(result_message_level(r), MSG_FATAL);
    EXPECT_STREQ(result_message(r), LOST_DURING_FETCH);
    EXPECT_FALSE(connection_open(p.c));
    result_free(r);
    EXPECT_EQ(execute_sql(p.c, "select 1"), nullptr) << "the next operation fails and returns none";
  }
}

// A second fetch on a result already read to its end must not take the next response's bytes for
// rows; a result with no connection has nothing to read and is simply marked complete.
TEST(FetchRows, LeavesACompleteOrUnconnectedResultAlone) {
  PairedConnection p;
  p.peer.send(Response().columns({{"a", TYPE_CHAR}}).row({"x"}).tag('K').tag('U').i32(4).tag('K').bytes());
  p.peer.close();  // a fetch that took the next response would then fail instead of waiting
  ResultSet* r = read_response(p.c);
  ASSERT_NE(r, nullptr);
  // The second fetch has a meaning only if the first one has read up to the K, so this is a
  // precondition of what follows.
  ASSERT_TRUE(result_complete(r));
  fetch_rows(p.c, r);
  EXPECT_EQ(result_row_count(r), 1);
  EXPECT_EQ(result_ok(r), 1);
  ResultSet* next = read_response(p.c);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(result_updated_count(next), 4) << "the next response is still there, whole";
  result_free(next);
  result_free(r);

  ResultSet* unconnected = result_new();
  fetch_rows(nullptr, unconnected);
  EXPECT_TRUE(result_complete(unconnected));
  EXPECT_EQ(result_row_count(unconnected), 0);
  result_free(unconnected);
}

// ---- byte order ---------------------------------------------------------------------------------

TEST(FetchRows, ValuesArePutIntoHostOrderByType) {
  // memcpy carries the bit pattern into an integer of the same size, whose bytes can then be put
  // in wire order. A numeric cast would convert the value instead, turning 1.5 into 1.
  auto d = [](double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    return be<uint64_t>(u);
  };
  auto f = [](float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return be<uint32_t>(u);
  };
  struct Case {
    int32_t type;
    std::string wire;
    std::string host;  // the expected stored bytes (host order)
  };
  // Gives the value's bytes as they lie in memory, so the expected text follows the byte order of
  // the machine that runs the test.
  auto host = [](auto v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); };
  // Composite values are converted field by field: TYPE_TIME_TZ is 4 bytes of time and 2 of
  // offset, TYPE_DATETIME_TZ 8 and 2, TYPE_BOX four doubles of 8. Reversing the 6 bytes of a
  // TYPE_TIME_TZ as one block would mix its two fields. TYPE_35 arrives in the same form as the
  // box and still stays in wire order. A TYPE_TIME_TZ of just 4 bytes keeps even its time part
  // unconverted, so the length is judged for the whole value and not for each field.
  std::vector<Case> cases = {
      {TYPE_SMALLINT, be<int16_t>(5), host(int16_t{5})},
      {TYPE_SMALLINT, be<int16_t>(-300), host(int16_t{-300})},
      {TYPE_INTEGER, be<int32_t>(-123456), host(int32_t{-123456})},
      {TYPE_BIGINT, be<int64_t>(-1234567890123LL), host(int64_t{-1234567890123LL})},
      {TYPE_FLOAT, f(1.5f), host(1.5f)},
      {TYPE_DOUBLE, d(-2.25), host(-2.25)},
      {TYPE_DATE, be<int32_t>(19000), host(int32_t{19000})},
      {TYPE_TIME, be<int32_t>(3600000), host(int32_t{3600000})},
      {TYPE_TIME_TZ, be<int32_t>(1000) + be<int16_t>(-480), host(int32_t{1000}) + host(int16_t{-480})},
      {TYPE_DATETIME, be<int64_t>(1700000000000LL), host(int64_t{1700000000000LL})},
      {TYPE_DATETIME_TZ, be<int64_t>(1700000000000000LL) + be<int16_t>(60),
       host(int64_t{1700000000000000LL}) + host(int16_t{60})},
      {TYPE_POINT, d(1.0) + d(-2.0), host(1.0) + host(-2.0)},
      {TYPE_BOX, d(1) + d(2) + d(3) + d(4), host(1.0) + host(2.0) + host(3.0) + host(4.0)},
      // left as received
      {TYPE_BOOLEAN, "1", "1"},
      {TYPE_TINYINT, "\xff", "\xff"},
      {TYPE_NUMERIC, "12.50", "12.50"},
      {TYPE_CHAR, "ab\0c", "ab\0c"},
      {TYPE_CLOB, "text", "text"},
      {TYPE_BINARY, std::string("\x01\x02\x03\x04", 4), std::string("\x01\x02\x03\x04", 4)},
      {TYPE_BLOB, be<int32_t>(1), be<int32_t>(1)},
      {TYPE_35, d(1) + d(2) + d(3) + d(4), d(1) + d(2) + d(3) + d(4)},
      {TYPE_POLYLINE, be<int64_t>(9), be<int64_t>(9)},
      {TYPE_GUID, "0f-1e", "0f-1e"},
      {TYPE_ROWID, "AAAB", "AAAB"},
      {46, be<int32_t>(7), be<int32_t>(7)},
      {-1, be<int32_t>(7), be<int32_t>(7)},
      // a value too short for its type is kept as it came
      {TYPE_INTEGER, std::string("\x00\x05", 2), std::string("\x00\x05", 2)},
      {TYPE_TIME_TZ, be<int32_t>(1), be<int32_t>(1)},
  };
  // Both loops rely on the interval types being numbered without gaps. The range up to
  // TYPE_INTERVAL_MI holds 4-byte values, the one from TYPE_INTERVAL_D2S to TYPE_INTERVAL_S 8-byte
  // values.
  for (int32_t t = TYPE_INTERVAL_Y; t <= TYPE_INTERVAL_MI; ++t)
    cases.push_back({t, be<int32_t>(-7), host(int32_t{-7})});
  for (int32_t t = TYPE_INTERVAL_D2S; t <= TYPE_INTERVAL_S; ++t)
    cases.push_back({t, be<int64_t>(-7), host(int64_t{-7})});

  std::vector<std::pair<std::string, int32_t>> cols;
  std::vector<std::string> values;
  // Each case becomes one column of a single result, so a column's index is the index of its case.
  for (size_t i = 0; i < cases.size(); ++i) {
    cols.push_back({"c" + std::to_string(i), cases[i].type});
    values.push_back(cases[i].wire);
  }
  // A second row with a zero-length value in every column, so each type also meets a value that
  // has no bytes to convert.
  std::vector<std::string> nulls(cases.size());
  PairedConnection p;
  p.peer.send(Response().columns(cols).row(values).row(nulls).tag('K').bytes());
  ResultSet* r = read_response(p.c);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(result_row_count(r), 2);
  ResultRow* row = result_row_at(r, 0);
  ResultRow* null_row = result_row_at(r, 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("type " + std::to_string(cases[i].type));
    int ci = static_cast<int>(i);
    EXPECT_EQ(value(row, ci), cases[i].host);
    // The byte just past the value is a terminator that the length does not count, and it has to
    // be there for binary types as well.
    EXPECT_EQ(value_data(row, ci)[value_length(row, ci)], '\0');
    EXPECT_EQ(value_length(null_row, ci), 0) << "an empty value is NULL and never swapped";
    EXPECT_STREQ(value_data(null_row, ci), "");
  }
  // These columns are picked by their place in cases: 0 is the first TYPE_SMALLINT, 11 the
  // TYPE_POINT, whose second double starts at byte 8, and 8 the TYPE_TIME_TZ, whose offset starts
  // at byte 4. A case inserted ahead of them shifts these numbers.
  EXPECT_EQ(value_int16(row, 0), 5);
  EXPECT_EQ(value_double_at(row, 11, 8), -2.0);
  EXPECT_EQ(value_int16_at(row, 8, 4), -480);
  result_free(r);
}

// ---- cancellation and deferred fetch -------------------------------------------------------------

TEST(FetchRows, CancelSendsADotEvery200Rows) {
  PairedConnection p({.deferred_fetch = true});
  p.peer.send(Response().columns({{"a", TYPE_INTEGER}}).bytes());
  ResultSet* r = read_response(p.c);
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(result_complete(r)) << "with deferred_fetch the rows are left on the connection";
  EXPECT_EQ(result_row_count(r), 0);
  // Cancelling before the first row is fetched makes the dots depend on the row count alone: 450
  // rows pass 200 and 400, which gives two dots, and the last 50 rows give none.
  result_request_cancel(r);
  std::thread server([&] {
    Response rows;
    for (int i = 0; i < 450; ++i) rows.row({be<int32_t>(i)});
    p.peer.send(rows.bytes());
    p.peer.read_exact(2);  // the client's "." after rows 200 and 400
    // The K is held back until both dots have arrived, so the fetch cannot finish without having
    // sent them while rows were still coming in.
    p.peer.send(Response().tag('K').bytes());
  });
  fetch_rows(p.c, r);
  server.join();
  EXPECT_EQ(p.peer.got, "..");
  // This kind of cancel only asks the server to stop. Rows that arrive anyway are kept, unlike
  // with cancel_rows, which drops them.
  EXPECT_EQ(result_row_count(r), 450);
  EXPECT_TRUE(result_complete(r));
  result_free(r);
}

TEST(FetchRows, NoDotWithoutCancel) {
  PairedConnection p;
  Response resp;
  resp.columns({{"a", TYPE_INTEGER}});
  for (int i = 0; i < 450; ++i) resp.row({be<int32_t>(i)});
  resp.tag('K');
  // Sending from a second thread keeps the peer from blocking on a full socket buffer before the
  // client has begun to read.
  std::thread server([&] { p.peer.send(resp.bytes()); });
  ResultSet* r = read_response(p.c);
  server.join();
  ASSERT_NE(r, nullptr);
  // A dot would have been sent during the fetch, so whatever the client wrote is already on its
  // way when the peer looks for it.
  p.peer.drain(50);
  EXPECT_EQ(p.peer.got, "");
  result_free(r);
}

// A fetch on a second thread while the consumer walks the rows: the cursor waits for rows, and
// releasing the result early cancels and waits for the fetch to end.
TEST(FetchRows, ConsumerReadsWhileASecondThreadFetches) {
  PairedConnection p({.deferred_fetch = true});
  constexpr int ROWS = 2500;
  std::thread server([&] {
    Response head;
    head.columns({{"n", TYPE_INTEGER}});
    p.peer.send(head.bytes());
    // 25 chunks of 100 rows with a short pause after each, so the consumer can catch up with the
    // fetch. result_next must then wait for more rows and not report the end.
    for (int i = 0; i < ROWS; i += 100) {
      Response chunk;
      for (int k = i; k < i + 100; ++k) chunk.row({be<int32_t>(k)});
      p.peer.send(chunk.bytes());
      usleep(500);
    }
    p.peer.send(Response().tag('K').bytes());
  });
  ResultSet* r = read_response(p.c);
  ASSERT_NE(r, nullptr);
  std::thread fetcher([&p, r] { fetch_rows(p.c, r); });
  // Row k carries the value k, so n is both the number of rows seen and the next value expected. A
  // lost, repeated or reordered row fails at the point where it happens.
  int n = 0;
  while (ResultRow* row = result_next(r)) ASSERT_EQ(value_int32(row, 0), n++);
  EXPECT_EQ(n, ROWS);
  // The fetcher writes into the result, so it is joined before the result is freed.
  fetcher.join();
  server.join();
  result_free(r);
}

// Releasing waits for the fetch whatever the result's ok: a warning among the rows clears ok while
// rows still arrive, and the fetch must not go on writing into a released result.
TEST(FetchRows, ReleasingAnUnfinishedResultCancelsAndWaits) {
  struct Case {
    const char* name;
    bool warning_among_rows;
  };
  const Case cases[] = {{"rows only", false}, {"a warning among the rows has cleared ok", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PairedConnection p({.deferred_fetch = true});
    p.peer.send(Response().columns({{"n", TYPE_INTEGER}}).bytes());
    ResultSet* r = read_response(p.c);
    ASSERT_NE(r, nullptr);
    std::atomic<bool> stop{false};
    std::thread server([&] {
      // Rows until the client asks to stop, then the end of the rows.
      int i = 0;
      // Without a dot the server goes on sending rows, so the fetch cannot reach its end on its
      // own before the release asks for it.
      while (!stop) {
        Response chunk;
        for (int n = 0; n < 200; ++n) chunk.row({be<int32_t>(i++)});
        // i is 200 only after the first chunk, so the warning goes out once, directly behind the
        // first 200 rows.
        if (k.warning_among_rows && i == 200) chunk.tag('W').text("careful");
        if (!p.peer.send(chunk.bytes())) return;
        p.peer.read_some(1);
        if (p.peer.got.find('.') != std::string::npos) break;
      }
      p.peer.send(Response().tag('K').bytes());
    });
    std::thread fetcher([&p, r] { fetch_rows(p.c, r); });
    while (result_row_count(r) < 500) usleep(1000);
    // More than 400 rows are in by now, so the third chunk has begun and the warning behind the
    // first one has been decoded. The fetch is still running, which makes this the state that
    // matters: ok may already be 0 while rows keep arriving.
    EXPECT_EQ(result_ok(r), k.warning_among_rows ? 0 : 1);
    result_free(r);  // sets cancel_requested, waits until the fetch has set complete
    fetcher.join();
    // Ends the server loop even where it has not seen a dot, so the join does not depend on what
    // the next line checks.
    stop = true;
    server.join();
    // The server thread adds to got while it runs, so it is read only after the join.
    EXPECT_NE(p.peer.got.find('.'), std::string::npos);
  }
}

// ---- rows on demand ------------------------------------------------------------------------------

namespace {

// Turns an event into a short text that can be compared. A ROW event is described by the last row
// of the result, so this has to be called right after source_next: one more event read in between
// could make it show a later row. The const_cast is there because result_row_at takes a non-const
// result.
std::string describe(const RowEvent& e, const ResultSet* r) {
  switch (e.kind) {
    case RowEventKind::ROW:
      return "row " + std::to_string(
                          value_int32(result_row_at(const_cast<ResultSet*>(r), result_row_count(r) - 1), 0));
    case RowEventKind::NOTICE: return "notice " + std::string(e.text);
    case RowEventKind::MESSAGE: return "message " + std::to_string(e.level) + " " + std::string(e.text);
    // END stands for both ways a result can finish, and the lost flag tells a broken transport
    // from a regular end.
    case RowEventKind::END: return e.lost ? "end, lost" : "end";
  }
  return "?";
}

}  // namespace

// With fetch_on_demand the result comes back after its column list; its row source reads one
// event at a time, only when asked: each row, each notice and each message in the order they
// came (a notice is not handed to on_message then). A nested result among the rows is read and
// dropped as in fetch_rows.
TEST(OnDemand, EventsComeOneAtATimeInTheOrderTheyArrived) {
  MessageLog log;
  PairedConnection p({.fetch_on_demand = true, .on_message = log.callback()});
  Response resp;
  resp.columns({{"n", TYPE_INTEGER}}).row({be<int32_t>(1)}).tag('M').text("one");
  resp.row({be<int32_t>(2)}).tag('A').i32(1).text("x").i32(TYPE_INTEGER).i32(0).i32(0);
  // The nested result's only row, 99, is dropped. The notice behind it is the first tag other than
  // R and so ends the nested result, which makes row 3 an outer row again.
  resp.row({be<int32_t>(99)}).tag('M').text("nested").row({be<int32_t>(3)});
  // The rows end with the dollar and its int32 and no K follows, so a client that waited for one
  // would not come back.
  resp.tag('W').text("careful").tag('M').text("last").tag('$').i32(0);
  p.peer.send(resp.bytes());
  ResultSet* r = read_response(p.c);
  ASSERT_NE(r, nullptr);
  // The peer has already sent everything, so a count of 0 shows that the client left the rows
  // alone and not that they were late.
  EXPECT_EQ(result_row_count(r), 0) << "no row read before one is asked for";
  EXPECT_FALSE(result_complete(r));
  // A source has ops only while the result is the connection's pending one. The same call after
  // the end gives null ops.
  const RowSource source = row_source(p.c, r);
  ASSERT_NE(source.ops, nullptr);
  std::vector<std::string> seen;
  // Each event is described before the next one is asked for, as describe requires.
  for (RowEvent e;;) {
    e = source_next(source, r);
    seen.push_back(describe(e, r));
    if (e.kind == RowEventKind::END) break;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"row 1", "notice one", "row 2", "notice nested", "row 3",
                                            "message 1 careful", "notice last", "end"}));
  EXPECT_EQ(log.text(), "") << "the notices went to the consumer instead";
  EXPECT_TRUE(result_complete(r));
  // Rows handed out one at a time are also kept in the result. The three are 1, 2 and 3; the
  // nested 99 is not among them.
  EXPECT_EQ(result_row_count(r), 3);
  EXPECT_EQ(result_ok(r), 0) << "a warning among the rows";
  EXPECT_STREQ(result_message(r), "careful");
  EXPECT_NE(result_complete_ms(r), 0);
  EXPECT_EQ(row_source(p.c, r).ops, nullptr) << "no longer the connection's pending result";
  EXPECT_EQ(source_next(source, r).kind, RowEventKind::END) << "and its old source reads nothing";
  result_free(r);
}

// The rows a consumer left on the connection end where the caller decides: cancelled (the server
// asked to stop with "." every 200 rows of the transfer, the rest dropped), finished into the
// result, or read by the next statement first: into the result its owner still holds, or, after
// its owner released it, cancelled. Every way the next statement gets its own response, and a
// warning on the way is handed over as it arrives.
TEST(OnDemand, EndingThePendingRows) {
  enum class End { CANCEL, FINISH, NEXT_STATEMENT, RELEASED };
  struct Case {
    const char* name;
    End end;
    bool dots;     // the client asks the server to stop
    int32_t kept;  // rows the result holds afterwards (RELEASED: none left to look at)
  };
  // 590 is the 450 rows sent at first plus the 140 that the server thread adds, 450 to 589.
  // cancel_rows keeps just the 50 rows read before the cancel and drops what comes after them.
  const Case cases[] = {
      {"cancel_rows", End::CANCEL, true, 50},
      {"finish_rows", End::FINISH, false, 590},
      {"the next statement reads them into the result", End::NEXT_STATEMENT, false, 590},
      {"released early: the next statement cancels them", End::RELEASED, true, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MessageLog log;
    PairedConnection p({.fetch_on_demand = true, .on_message = log.callback()});
    Response head;
    head.columns({{"n", TYPE_INTEGER}});
    for (int i = 0; i < 450; ++i) head.row({be<int32_t>(i)});
    p.peer.send(head.bytes());
    ResultSet* r = read_response(p.c);
    ASSERT_NE(r, nullptr);
    const RowSource source = row_source(p.c, r);
    // These 50 rows count towards the transfer, so with a cancel right after them the first dot is
    // due 150 rows later, at row 200, and not 200 rows later.
    for (int i = 0; i < 50; ++i) ASSERT_NE(next_row(source, r, nullptr), nullptr);
    std::thread server([&] {
      if (k.dots) p.peer.read_exact(2);  // the "." after rows 200 and 400 of the transfer
      Response rest;
      for (int i = 450; i < 590; ++i) rest.row({be<int32_t>(i)});
      // The warning and the K finish the pending rows. The U with its 7 and the last K, added to
      // the same buffer below, answer the update statement, so the two responses follow each other
      // without a gap.
      rest.tag('W').text("late").tag('K');
      p.peer.send(rest.tag('U').i32(7).tag('K').bytes());
    });
    switch (k.end) {
      case End::CANCEL: cancel_rows(p.c, r); break;
      case End::FINISH: finish_rows(p.c, r); break;
      // Nothing is done here on purpose of the case: execute_sql finds the pending rows itself and
      // has to read them before its own response.
      case End::NEXT_STATEMENT: break;
      case End::RELEASED:
        result_free(r);  // no I/O here: the connection still owes the rows
        // Clearing the pointer makes the checks on the result at the end of the loop skip this
        // case, as the result is no longer the caller's to look at.
        r = nullptr;
        break;
    }
    ResultSet* next = execute_sql(p.c, "update t set a = 1");
    server.join();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(result_updated_count(next), 7) << "the next response is read from where the rows ended";
    result_free(next);
    // rfind with position 0 matches only at the very start, so the dots must come ahead of the
    // request bytes of the next statement. In the cases without a cancel, got begins with that
    // request.
    EXPECT_EQ(p.peer.got.rfind("..", 0) == 0, k.dots) << p.peer.got.substr(0, 8);
    // The warning lies behind the last row, yet it is reported even where the rows are dropped:
    // cancelling discards rows, not messages. It goes to the callback because no one is asking the
    // row source for events at that point.
    EXPECT_EQ(log.text(), "warning: late\n");
    if (r == nullptr) continue;
    EXPECT_TRUE(result_complete(r));
    EXPECT_STREQ(result_message(r), "late");
    ASSERT_EQ(result_row_count(r), k.kept);
    // next_row has moved the result's cursor past the first 50 rows, so result_next continues with
    // the value 50. After cancel_rows nothing is left, the loop body does not run, and n stays 50.
    int32_t n = 50;
    while (ResultRow* row = result_next(r)) ASSERT_EQ(value_int32(row, 0), n++);
    EXPECT_EQ(n, k.kept);
    result_free(r);
  }
}

// A transport lost among on-demand rows ends the result at the row where it broke, as fetch_rows
// does; closing the connection under a pending result ends that result the same way.
TEST(OnDemand, LostTransportOrClosedConnectionEndsTheResultAsLost) {
  struct Case {
    const char* name;
    bool close_connection;
  };
  for (const Case& k : {Case{"the peer closes in a row", false}, Case{"the connection is closed", true}}) {
    SCOPED_TRACE(k.name);
    // Allocated with new so that one case can destroy the connection in the middle of the test
    // while the result lives on.
    auto* p = new PairedConnection({.fetch_on_demand = true});
    // The third row has its length of 5 but none of its bytes, so it stays incomplete once the
    // peer closes.
    p->peer.send(Response().columns({{"a", TYPE_CHAR}}).row({"r1"}).row({"r2"}).tag('R').i32(5).bytes());
    ResultSet* r = read_response(p->c);
    ASSERT_NE(r, nullptr);
    RowSource source = row_source(p->c, r);
    ASSERT_NE(next_row(source, r, nullptr), nullptr);
    if (k.close_connection) {
      delete p;  // closes the connection while the result still has rows on it
      p = nullptr;
      source = RowSource{};  // it went with the connection
    } else {
      p->peer.close();
    }
    // Starts at 1 for the row already taken. When the peer closes, "r2" has been delivered and can
    // still be read, which gives 2. When the connection itself is closed, the unread "r2" goes
    // with it, which leaves 1.
    int32_t n = 1;
    while (next_row(source, r, nullptr)) ++n;
    EXPECT_EQ(n, k.close_connection ? 1 : 2);
    EXPECT_TRUE(result_complete(r));
    EXPECT_EQ(result_ok(r), 0);
    EXPECT_EQ(result_message_level(r), MSG_FATAL);
    EXPECT_STREQ(result_message(r), LOST_DURING_FETCH);
    result_free(r);
    // In the case that closed the connection p is null by now, and deleting a null pointer does
    // nothing.
    delete p;
  }
}
