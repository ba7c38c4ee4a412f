// ParamList: slots, param_count, the zero-length rule and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/params.h"

using namespace vorn::client;

// param_count is the highest filled slot plus one, not the number of values: slots 0 and 2 give 3
// while params[1] is still null.
TEST(ParamList, SlotsAndCount) {
  ParamList* list = param_list_new("insert into t values(?, ?, ?)");
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->statement, "insert into t values(?, ?, ?)");
  EXPECT_EQ(list->param_count, 0);
  ASSERT_TRUE(param_list_set(list, 0, "abc", 3, PARAM_TEXT));
  // The value begins with a NUL byte, so the explicit length 2 has to decide how much is stored.
  ASSERT_TRUE(param_list_set(list, 2, "\x00\x01", 2, PARAM_BINARY));
  EXPECT_EQ(list->param_count, 3);
  EXPECT_EQ(list->params[1], nullptr);
  EXPECT_EQ(list->params[0]->length, 3);
  EXPECT_EQ(list->params[0]->kind, PARAM_TEXT);
  EXPECT_EQ(std::string(list->params[2]->data, 2), std::string("\x00\x01", 2));
  ASSERT_TRUE(param_list_set(list, 1, "x", 1, PARAM_TEXT));
  EXPECT_EQ(list->param_count, 3) << "a lower slot does not lower the count";
  // Setting a filled slot again replaces its bytes, length and kind together.
  ASSERT_TRUE(param_list_set(list, 0, "replaced", 8, PARAM_BINARY));
  EXPECT_EQ(list->params[0]->length, 8);
  EXPECT_EQ(list->params[0]->kind, PARAM_BINARY);
  // 99 is the last slot that can be used; RefusedRequestsStoreNothing shows 100 being turned down.
  ASSERT_TRUE(param_list_set(list, 99, "last", 4, PARAM_TEXT));
  EXPECT_EQ(list->param_count, 100);
  param_list_free(list);
}

TEST(ParamList, ValuesAreCopies) {
  char buf[] = "before";
  ParamList* list = param_list_new(buf);
  ASSERT_TRUE(param_list_set(list, 0, buf, 6, PARAM_TEXT));
  // Overwrites the caller's buffer after both calls, so a list that kept the pointer for the
  // statement or the value would now show "after!".
  std::memcpy(buf, "after!", 6);
  EXPECT_STREQ(list->statement, "before");
  EXPECT_EQ(std::string(list->params[0]->data, 6), "before");
  param_list_free(list);
}

TEST(ParamList, ZeroLengthBecomesOneNulByte) {
  ParamList* list = param_list_new("x");
  // A null pointer is accepted when the length is 0, whereas null with length 5 is refused below.
  ASSERT_TRUE(param_list_set(list, 0, nullptr, 0, PARAM_BINARY));
  EXPECT_EQ(list->params[0]->length, 1);
  EXPECT_EQ(list->params[0]->data[0], '\0');
  param_list_free(list);
}

TEST(ParamList, RefusedRequestsStoreNothing) {
  struct Case {
    const char* name;
    int32_t n;
    const void* bytes;
    int64_t length;
    int32_t kind;
  };
  const Case cases[] = {
      {"number below 0", -1, "a", 1, PARAM_TEXT},
      {"number 100", 100, "a", 1, PARAM_TEXT},
      {"unknown kind", 0, "a", 1, 2},
      {"negative length", 0, "a", -1, PARAM_TEXT},
      {"length beyond the wire's int32", 0, "a", int64_t{INT32_MAX} + 1, PARAM_BINARY},
      {"no bytes for a length", 0, nullptr, 5, PARAM_BINARY},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ParamList* list = param_list_new("x");
    EXPECT_FALSE(param_list_set(list, k.n, k.bytes, k.length, k.kind));
    EXPECT_EQ(list->param_count, 0);
    // The slots are checked as well as the count, because a refusal that left a value behind could
    // still report a count of 0.
    for (ParamValue* v : list->params) EXPECT_EQ(v, nullptr);
    param_list_free(list);
  }
  // Null arguments are tolerated: no statement gives no list, setting on a null list is refused,
  // and freeing null does nothing.
  EXPECT_EQ(param_list_new(nullptr), nullptr);
  EXPECT_FALSE(param_list_set(nullptr, 0, "a", 1, PARAM_TEXT));
  param_list_free(nullptr);
}
