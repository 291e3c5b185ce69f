/*
 * Checks the command-line parser from both sides: what it yields for good arguments and what it
 * refuses. ParseOptions returns an empty optional on failure and puts the reason in the caller's
 * string, so the tests assert a result before reading its fields, or look for the option's name in
 * that string. ParseReserved is also called directly, both as a subject of its own and to build an
 * expected value.
 */
#include "serve/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rcbc::serve {
namespace {

// Reads the defaults from an empty argument list first, then passes one long list that mixes the
// "--name value" and "--name=value" forms, so both spellings are exercised in a single parse.
TEST(OptionsTest, DefaultsAreOnAndEveryOptionReachesItsSetting) {
  std::string problem;
  const std::optional<Options> defaults = ParseOptions({}, problem);
  // Stops the test here on failure, since the lines below dereference the optional.
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->maxSessions, 100u);
  EXPECT_EQ(defaults->maxPerSource, 8u);
  EXPECT_EQ(defaults->ratePerSource, 60u);
  EXPECT_EQ(defaults->idleTimeout.count(), 120);
  EXPECT_EQ(defaults->timeLimit.count(), 600);
  EXPECT_TRUE(defaults->namespaces);
  EXPECT_TRUE(defaults->cgroups);
  EXPECT_EQ(defaults->powDifficulty, 0u);
  EXPECT_EQ(defaults->proxyFrom, "");
  EXPECT_EQ(defaults->maxPerNetwork, 32u);
  EXPECT_EQ(defaults->maxPending, 1000u);
  EXPECT_EQ(defaults->maxTeardown, 400u);  // 4 x --max-sessions
  // The teardown default follows the session limit actually given, 4 x 30 = 120, and does not stay
  // at the 400 that goes with the default of 100.
  EXPECT_EQ(ParseOptions({"--max-sessions", "30"}, problem)->maxTeardown, 120u);
  EXPECT_EQ(defaults->powTimeout.count(), 60);
  // No address passes as the health check unless named: a relay on the
  // front's own host would bring every player from 127.0.0.1.
  EXPECT_TRUE(defaults->reservedFor.empty());
  EXPECT_EQ(defaults->reservedText, "none");
  EXPECT_EQ(defaults->powDifficultyFile, "");
  EXPECT_EQ(defaults->powAutoMax, 0u);
  EXPECT_EQ(defaults->powBypassKey, "");

  // Here --max-children sets the same field as --max-sessions, and two of the per-source limits
  // are given as 0, which is accepted for them though --max-sessions refuses it.
  const std::optional<Options> set = ParseOptions(
      {"--address", "::", "--port=2000", "--max-children", "7", "--max-per-source", "0",
       "--rate-per-source=0", "--idle-timeout", "5", "--time-limit", "9", "--memory-limit", "32",
       "--log", "/tmp/x", "--no-namespaces", "--no-cgroups", "--exe", "/bin/x", "--pow-difficulty", "1500",
       "--proxy-from=10.0.0.0/8,fd00::/8", "--max-per-network", "0", "--max-pending", "5",
       "--pow-timeout", "7", "--reserved-for", "192.0.2.9", "--pow-auto-max", "3000",
       "--pow-auto-above=20", "--pow-auto-quiet", "9", "--pow-bypass-key", "/k.pem", "--max-teardown", "3"},
      problem);
  ASSERT_TRUE(set) << problem;
  EXPECT_EQ(set->address, "::");
  EXPECT_EQ(set->port, 2000);
  EXPECT_EQ(set->maxSessions, 7u);
  EXPECT_EQ(set->maxPerSource, 0u);
  EXPECT_EQ(set->ratePerSource, 0u);
  EXPECT_EQ(set->idleTimeout.count(), 5);
  EXPECT_EQ(set->timeLimit.count(), 9);
  EXPECT_EQ(set->memoryLimitMib, 32u);
  EXPECT_EQ(set->logPath, "/tmp/x");
  EXPECT_FALSE(set->namespaces);
  EXPECT_FALSE(set->cgroups);
  EXPECT_EQ(set->exe, "/bin/x");
  EXPECT_EQ(set->powDifficulty, 1500u);
  EXPECT_EQ(set->proxyFrom, "10.0.0.0/8,fd00::/8");
  EXPECT_EQ(set->maxPerNetwork, 0u);
  EXPECT_EQ(set->maxPending, 5u);
  // An explicit value wins over the derived one, which would be 4 x 7 = 28.
  EXPECT_EQ(set->maxTeardown, 3u);
  EXPECT_EQ(set->powTimeout.count(), 7);
  EXPECT_EQ(set->reservedFor, *ParseReserved("192.0.2.9"));
  EXPECT_EQ(set->reservedText, "192.0.2.9");
  EXPECT_EQ(set->powAutoMax, 3000u);
  EXPECT_EQ(set->powAutoAbove, 20u);
  EXPECT_EQ(set->powAutoQuiet.count(), 9);
  EXPECT_EQ(set->powBypassKey, "/k.pem");
  EXPECT_FALSE(defaults->help);
  EXPECT_TRUE(ParseOptions({"-h"}, problem)->help);
  EXPECT_TRUE(ParseOptions({"--help"}, problem)->help);
  // Parsed on its own because the list above sets --pow-difficulty, and the two options are
  // refused together.
  const std::optional<Options> file = ParseOptions({"--pow-difficulty-file", "/etc/pow"}, problem);
  ASSERT_TRUE(file) << problem;
  EXPECT_EQ(file->powDifficultyFile, "/etc/pow");
}

TEST(OptionsTest, ReservedAddressesAreExactAndNoneTurnsThemOff) {
  const auto reserved = ParseReserved("192.0.2.1,2001:db8::1");
  ASSERT_TRUE(reserved);
  ASSERT_EQ(reserved->size(), 2u);
  // Both addresses share their first 64 bits and differ only in the last group, so they would
  // compare equal if the parser kept just the prefix.
  EXPECT_NE((*reserved)[1], *ParseReserved("2001:db8::2")->begin());  // not cut to a /64
  // "none" parses successfully to an empty list, whereas an empty string is refused as a value of
  // --reserved-for.
  EXPECT_TRUE(ParseReserved("none")->empty());
}

TEST(OptionsTest, BadArgumentsAreNamed) {
  // The first element of each case is the option the message must name, so order matters when
  // adding one. Several cases sit just past a bound: 65536 for a port, 1000001 for a difficulty.
  // An automatic maximum of 1500 with a difficulty of 1500 is refused, while 3000 with 1500 is
  // accepted above, so equality is not enough.
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "0"},        {"--port", "65536"},          {"--port", "12x"},
      {"--max-sessions", "0"}, {"--idle-timeout", "-1"},    {"--time-limit"},
      {"--memory-limit", "1"}, {"--frobnicate"},            {"--address="},
      {"--pow-difficulty", "1000001"}, {"--pow-difficulty", "-5"},
      {"--proxy-from", "10.0.0.0/33"}, {"--proxy-from", "balancer.example"},
      {"--max-pending", "0"},  {"--pow-timeout", "0"},      {"--max-per-network", "x"},
      {"--max-teardown", "0"},
      {"--reserved-for", "10.0.0.0/8"}, {"--reserved-for", "localhost"}, {"--reserved-for", ""},
      {"--pow-difficulty-file", ""}, {"--pow-auto-max", "0"}, {"--pow-auto-max", "1000001"},
      {"--pow-auto-quiet", "0"}, {"--pow-bypass-key="},
      // Settings that contradict each other, named by the one to change.
      {"--pow-difficulty", "5", "--pow-difficulty-file", "/etc/pow"},
      {"--pow-auto-above", "5"}, {"--pow-auto-quiet", "5"},
      {"--pow-auto-max", "1500", "--pow-difficulty", "1500"},
      {"--session-uids", "0-200"}, {"--session-uids", "300-200"}, {"--session-uids", "300"},
      {"--session-uids", "1-4294967295"},
      // A flag takes no value.
      {"--no-cgroups=1"}, {"--help=yes"},
  };
  for (const auto& args : cases) {
    // A fresh string for each case keeps an earlier message from satisfying the search below.
    std::string problem;
    EXPECT_FALSE(ParseOptions(args, problem)) << args[0];
    // Cuts the argument at its equals sign, so "--address=" is looked up as "--address"; without
    // one, find gives npos and substr keeps the whole name.
    EXPECT_NE(problem.find(args[0].substr(0, args[0].find('='))), std::string::npos) << problem;
  }
}

TEST(OptionsTest, MetricsIsOffUnlessGivenANumericAddressAndPort) {
  std::string problem;
  EXPECT_EQ(ParseOptions({}, problem)->metrics, "");
  const std::optional<Options> v4 = ParseOptions({"--metrics", "0.0.0.0:9100"}, problem);
  ASSERT_TRUE(v4) << problem;
  EXPECT_EQ(v4->metricsAddress, "0.0.0.0");
  EXPECT_EQ(v4->metricsPort, 9100);
  const std::optional<Options> v6 = ParseOptions({"--metrics=[::1]:9101"}, problem);
  ASSERT_TRUE(v6) << problem;
  // The brackets only separate the address from the port and are not stored.
  EXPECT_EQ(v6->metricsAddress, "::1");
  EXPECT_EQ(v6->metricsPort, 9101);
  // In order: no address, a host name, IPv6 without brackets, no port, port zero, an empty port,
  // and IPv4 inside brackets.
  for (const char* bad : {"9100", "localhost:9100", "::1:9100", "[::1]", "127.0.0.1:0", "127.0.0.1:", "[10.0.0.1]:80"}) {
    EXPECT_FALSE(ParseOptions({"--metrics", bad}, problem)) << bad;
    EXPECT_NE(problem.find("--metrics"), std::string::npos) << problem;
  }
}

}  // namespace
}  // namespace rcbc::serve
