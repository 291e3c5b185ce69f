/*
 * Checks the JSON text that log lines are made of, without opening a log: first the escaping of
 * single strings, then the layout of a whole line.
 */
#include "serve/observe/json_log.h"

#include <gtest/gtest.h>

#include <string>

namespace rcbc::serve {
namespace {

TEST(JsonLogTest, StringsAreEscapedAndInvalidUtf8IsReplaced) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\n\t\x01\x7f", 4), "\"\\u000a\\u0009\\u0001\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc3", "\"\\ufffd\""},                   // cut short
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},        // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
      {"\x80x", "\"\\ufffdx\""},                 // a stray continuation byte
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonLogTest, ALineStartsWithEventAndTimeAndKeepsFieldOrder) {
  const std::string text = JsonLine("session").Add("session", 7).Add("peer", "[::1]:5").AddSeconds("duration", 1.5).Text();
  // The time differs on each run, so only the text before and after its value is compared.
  EXPECT_TRUE(text.starts_with("{\"event\":\"session\",\"time\":\"")) << text;
  EXPECT_TRUE(text.ends_with(",\"session\":7,\"peer\":\"[::1]:5\",\"duration\":1.500}\n")) << text;
}

}  // namespace
}  // namespace rcbc::serve
