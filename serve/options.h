#ifndef RCBC_SERVE_OPTIONS_H_
#define RCBC_SERVE_OPTIONS_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/admission/admission.h"
#include "serve/admission/pow_difficulty.h"
#include "serve/mechanism/proxy_protocol.h"

namespace rcbc::serve {

// ParseReserved reads --reserved-for: exact numeric addresses, comma-
// separated, or "none"; std::nullopt for anything else.
std::optional<std::vector<Source>> ParseReserved(std::string_view list);

// Options are rcbc-serve's settings; Usage lists them with units and
// defaults, from the table in options.cpp that also parses them. Every limit
// is on unless turned off by name.
struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 1337;
  std::string exe;  // empty: rcbc-challenge beside rcbc-serve
  std::size_t maxSessions = 100;
  std::size_t maxPerSource = 8;
  std::size_t maxPerNetwork = 32;
  std::size_t ratePerSource = 60;  // per minute
  std::size_t maxPending = 1000;
  std::size_t maxTeardown = 0;  // unless given: kTeardownPerSession x maxSessions, set by ParseOptions
  std::chrono::seconds idleTimeout{120};
  std::chrono::seconds timeLimit{600};
  std::uint64_t memoryLimitMib = 64;
  std::string logPath;  // empty: standard output
  bool namespaces = true;
  bool cgroups = true;  // a cgroup per session, where the front has one to divide
  // --session-uids: each session's uid and gid without namespaces under a
  // root front, one of its own from this range. The default lies past the
  // ranges systemd gives accounts and containers (below 0x70000000).
  std::uint32_t sessionUidFirst = 0x70000000;
  std::uint32_t sessionUidLast = 0x7000FFFF;
  std::uint32_t powDifficulty = 0;  // 0: no proof of work
  std::string powDifficultyFile;    // empty: the rounds are powDifficulty's for good
  std::uint32_t powAutoMax = 0;     // 0: the automatic raise is off
  std::size_t powAutoAbove = PowAutoRule{}.above;
  std::chrono::seconds powAutoQuiet = PowAutoRule{}.quiet;
  std::string powBypassKey;  // the signed pass's public key file; empty: off
  std::chrono::seconds powTimeout{60};
  // Off unless given: an address on the front's own host (a relay, a
  // tunnel) would pass every player through as the health check.
  std::string reservedText = "none";  // as given, for the log
  std::vector<Source> reservedFor = ParseReserved(reservedText).value();
  std::string proxyFrom;            // empty: the PROXY protocol is off
  std::optional<TrustedProxies> proxies;  // proxyFrom, parsed
  std::string metrics;                    // --metrics ADDR:PORT; empty: off
  std::string metricsAddress;             // metrics, parsed: IPv6 without brackets
  std::uint16_t metricsPort = 0;
  bool help = false;
};

inline constexpr std::uint64_t kMaxPowDifficulty = kMaxPowRounds;  // the file's bound too
// Sessions whose game is over that may still be ending, per --max-sessions,
// unless --max-teardown says otherwise.
inline constexpr std::size_t kTeardownPerSession = 4;

// Usage is --help's text: every option with its value, what it does and its
// default.
std::string Usage();

// ParseOptions reads the command line (without the program name). It returns
// std::nullopt, with |problem| naming the bad argument, on any error.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& problem);

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_OPTIONS_H_
