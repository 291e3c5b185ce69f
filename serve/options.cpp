#include "serve/options.h"

#include <arpa/inet.h>

#include <charconv>
#include <functional>
#include <cstring>
#include <map>
#include <string_view>

namespace rcbc::serve {

const char kUsage[] =
    "Usage: REWARD_TEXT_FILE=/path/to/reward rcbc-serve [options]\n"
    "\n"
    "Serves rcbc-challenge over TCP: one process per connection, confined and\n"
    "limited, one JSON log line per connection. SIGTERM drains (no new\n"
    "connections, those still owing their work or a PROXY header end at once,\n"
    "live games run to their limits, then exit 0); a second SIGTERM or a\n"
    "SIGINT ends the live games at once. Under namespaces this process forks\n"
    "the server (rcbc-server, in the network namespace the sessions share)\n"
    "and passes SIGTERM, SIGINT and SIGHUP on to it: signal this one.\n"
    "\n"
    "  option                  what                                        default\n"
    "  --address ADDR          address to listen on, IPv4 or IPv6          127.0.0.1\n"
    "  --port PORT             TCP port                                    1337\n"
    "  --exe PATH              the service executable        rcbc-challenge beside this\n"
    "  --max-sessions N        live sessions in all; also --max-children   100\n"
    "  --max-per-source N      live sessions per IPv4 address or IPv6 /64  8\n"
    "                          0 turns the cap off\n"
    "  --max-per-network N     live sessions per IPv4 /24 or IPv6 /48;     32\n"
    "                          0 turns the cap off\n"
    "  --rate-per-source N     new connections a minute per source, up to  60\n"
    "                          N at once (a token bucket); 0 turns it off\n"
    "  --idle-timeout SECONDS  a session ends after this long without a    120\n"
    "                          byte from the player\n"
    "  --time-limit SECONDS    a session ends after this long in all; also 600\n"
    "                          its CPU seconds\n"
    "  --memory-limit MIB      address space of a session's process        64\n"
    "  --log PATH              append the log to this file          standard output\n"
    "  --no-namespaces         run sessions without namespaces: the service's\n"
    "                          system-call filter and the limits remain\n"
    "  --session-uids FIRST-LAST  uids and gids of sessions  1879048192-1879113727\n"
    "                          without namespaces under a root front, one of\n"
    "                          its own for each; --max-sessions + 2 at least\n"
    "  --no-cgroups            give confined sessions no cgroup of their own,\n"
    "                          even where the front has one to divide (the\n"
    "                          start line says whether it has)\n"
    "  --pow-difficulty N      rounds of proof of work before each game    0 (off)\n"
    "                          (handout/pow.py solves it; deploy/README.md\n"
    "                          maps N to seconds)\n"
    "  --pow-difficulty-file PATH                                          off\n"
    "                          the rounds, read from this file at start and\n"
    "                          within 0.25 s of each change; a bad value is\n"
    "                          logged and the last good one kept (in place\n"
    "                          of --pow-difficulty)\n"
    "  --pow-auto-max N        raise the rounds under a flood, up to N:    off\n"
    "                          ceiling/16, /8, /4, /2, ceiling, a step a\n"
    "                          second, never below the organiser's rounds\n"
    "  --pow-auto-above N      the flood: more than N connections owing    100\n"
    "                          a proof of work now or refused in a second\n"
    "  --pow-auto-quiet SECONDS                                            60\n"
    "                          a step back down after this long without one\n"
    "  --pow-bypass-key PEM    public key of the operators' signed pass:   off\n"
    "                          the answer b.<hex signature of the challenge>\n"
    "                          (kCTF's form) is let in as the health check\n"
    "  --pow-timeout SECONDS   time to answer the proof of work            60\n"
    "  --max-pending N         connections owing a proof of work or a      1000\n"
    "                          balancer's PROXY header; they hold no game\n"
    "  --max-teardown N        sessions whose game is over, their     4 x --max-sessions\n"
    "                          processes still being ended (they hold no\n"
    "                          slot of --max-sessions)\n"
    "  --proxy-from LIST       trust PROXY protocol headers (v1, v2) from  off\n"
    "                          these addresses or CIDR ranges, comma-\n"
    "                          separated; their clients count for limits\n"
    "  --metrics ADDR:PORT     serve GET /metrics (Prometheus) and GET     off\n"
    "                          /livez there, e.g. 0.0.0.0:9100, [::1]:9100\n"
    "  --reserved-for LIST     exact addresses, comma-separated, served    none\n"
    "                          from a free slot or 2 beyond --max-sessions,\n"
    "                          with no per-source cap (the health check),\n"
    "                          at most 4 at once owing a proof of work\n"
    "                          (apart from --max-pending); none turns it off.\n"
    "                          Never an address a relay on this host can\n"
    "                          connect from: its players would all pass\n"
    "                          as the health check (deploy/README.md, The\n"
    "                          health check's way in)\n"
    "  -h, --help              this text\n"
    "\n"
    "A connection refused by a limit gets one line naming the limit and when to\n"
    "try again; it costs no process. Every connection takes a token from its\n"
    "source's bucket, refused ones too, and a wrong proof-of-work answer takes\n"
    "4 more; the wait a refusal names counts its own token, so a client that\n"
    "waits that long gets past the bucket on its next try. A slot is a game:\n"
    "it is free once the player has gone and the service has ended, however\n"
    "long the kernel then takes to tear the session down. When the front is\n"
    "full, a source holding two or more games fewer than the source holding\n"
    "the most is admitted in place of that source's game quiet longest (logged\n"
    "as preempted); pending places are shared alike.\n";

namespace {

bool ParseNumber(std::string_view text, std::uint64_t min, std::uint64_t max, std::uint64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= min && value <= max;
}

// ParseAddressPort reads a numeric IPv4 address or a bracketed IPv6 address,
// a colon and a port: 127.0.0.1:9100, [::]:9100.
bool ParseAddressPort(std::string_view text, std::string& address, std::uint16_t& port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) return false;
  } else {
    in_addr v4{};
    if (inet_pton(AF_INET, std::string(host).c_str(), &v4) != 1) return false;
  }
  std::uint64_t number = 0;
  if (!ParseNumber(text.substr(colon + 1), 1, 65535, number)) return false;
  address = host;
  port = static_cast<std::uint16_t>(number);
  return true;
}

}  // namespace

std::optional<std::vector<Source>> ParseReserved(std::string_view list) {
  std::vector<Source> addresses;
  if (list == "none") return addresses;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string item(list.substr(0, comma));
    sockaddr_storage address{};
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET, item.c_str(), &v4.sin_addr) == 1) {
      v4.sin_family = AF_INET;
      std::memcpy(&address, &v4, sizeof v4);
    } else if (inet_pton(AF_INET6, item.c_str(), &v6.sin6_addr) == 1) {
      v6.sin6_family = AF_INET6;
      std::memcpy(&address, &v6, sizeof v6);
    } else {
      return std::nullopt;
    }
    addresses.push_back(AddressOf(address));
    if (comma == std::string_view::npos) return addresses;
    list.remove_prefix(comma + 1);
  }
}

std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& problem) {
  Options options;
  bool difficultyGiven = false;
  const char* autoTuned = nullptr;
  // Each option that takes a value: the smallest and largest number it
  // accepts (unused for text) and where the value goes.
  using Setter = std::function<bool(std::string_view)>;
  const auto number = [&](std::uint64_t min, std::uint64_t max, auto store) -> Setter {
    return [=](std::string_view text) {
      std::uint64_t value = 0;
      if (!ParseNumber(text, min, max, value)) return false;
      store(value);
      return true;
    };
  };
  constexpr std::uint64_t kDay = 86400;
  const std::map<std::string_view, Setter> valued = {
      {"--address", [&](std::string_view t) { options.address = t; return !t.empty(); }},
      {"--port", number(1, 65535, [&](auto v) { options.port = static_cast<std::uint16_t>(v); })},
      {"--exe", [&](std::string_view t) { options.exe = t; return !t.empty(); }},
      {"--max-sessions", number(1, 100000, [&](auto v) { options.maxSessions = v; })},
      {"--max-children", number(1, 100000, [&](auto v) { options.maxSessions = v; })},
      {"--max-per-source", number(0, 100000, [&](auto v) { options.maxPerSource = v; })},
      {"--max-per-network", number(0, 100000, [&](auto v) { options.maxPerNetwork = v; })},
      {"--rate-per-source", number(0, 1000000, [&](auto v) { options.ratePerSource = v; })},
      {"--max-pending", number(1, 100000, [&](auto v) { options.maxPending = v; })},
      {"--max-teardown", number(1, 200000, [&](auto v) { options.maxTeardown = v; })},
      {"--pow-timeout",
       number(1, kDay, [&](auto v) { options.powTimeout = std::chrono::seconds(v); })},
      {"--reserved-for",
       [&](std::string_view t) {
         std::optional<std::vector<Source>> parsed = ParseReserved(t);
         if (!parsed) return false;
         options.reservedText = t;
         options.reservedFor = std::move(*parsed);
         return true;
       }},
      {"--idle-timeout",
       number(1, kDay, [&](auto v) { options.idleTimeout = std::chrono::seconds(v); })},
      {"--time-limit", number(1, kDay, [&](auto v) { options.timeLimit = std::chrono::seconds(v); })},
      {"--memory-limit", number(8, 1 << 20, [&](auto v) { options.memoryLimitMib = v; })},
      {"--log", [&](std::string_view t) { options.logPath = t; return !t.empty(); }},
      {"--session-uids",
       [&](std::string_view t) {
         const std::size_t dash = t.find('-');
         std::uint64_t first = 0;
         std::uint64_t last = 0;
         // Never 0 (root), nor (uid_t) -1, which the kernel reads as "no change".
         if (dash == std::string_view::npos || !ParseNumber(t.substr(0, dash), 1, 0xFFFFFFFE, first) ||
             !ParseNumber(t.substr(dash + 1), first, 0xFFFFFFFE, last)) {
           return false;
         }
         options.sessionUidFirst = static_cast<std::uint32_t>(first);
         options.sessionUidLast = static_cast<std::uint32_t>(last);
         return true;
       }},
      {"--pow-difficulty", number(0, kMaxPowDifficulty, [&](auto v) {
         options.powDifficulty = static_cast<std::uint32_t>(v);
         difficultyGiven = true;
       })},
      {"--pow-difficulty-file", [&](std::string_view t) { options.powDifficultyFile = t; return !t.empty(); }},
      {"--pow-auto-max", number(1, kMaxPowDifficulty, [&](auto v) {
         options.powAutoMax = static_cast<std::uint32_t>(v);
       })},
      {"--pow-auto-above", number(0, 1000000, [&](auto v) {
         options.powAutoAbove = v;
         autoTuned = "--pow-auto-above";
       })},
      {"--pow-auto-quiet", number(1, kDay, [&](auto v) {
         options.powAutoQuiet = std::chrono::seconds(v);
         autoTuned = "--pow-auto-quiet";
       })},
      {"--pow-bypass-key", [&](std::string_view t) { options.powBypassKey = t; return !t.empty(); }},
      {"--proxy-from",
       [&](std::string_view t) {
         std::string unused;
         options.proxyFrom = t;
         options.proxies = TrustedProxies::Parse(t, unused);
         return options.proxies.has_value();
       }},
      {"--metrics",
       [&](std::string_view t) {
         options.metrics = t;
         return ParseAddressPort(t, options.metricsAddress, options.metricsPort);
       }},
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") {
      options.help = true;
      continue;
    }
    if (arg == "--no-namespaces") {
      options.namespaces = false;
      continue;
    }
    if (arg == "--no-cgroups") {
      options.cgroups = false;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const auto found = valued.find(name);
    if (found == valued.end()) {
      problem = "unknown option " + std::string(arg);
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 == args.size()) {
        problem = std::string(name) + " needs a value";
        return std::nullopt;
      }
      value = args[++i];
    }
    if (!found->second(*value)) {
      problem = "bad value for " + std::string(name) + ": " + std::string(*value);
      return std::nullopt;
    }
  }
  if (difficultyGiven && !options.powDifficultyFile.empty()) {
    problem = "--pow-difficulty and --pow-difficulty-file both set the rounds: give one";
    return std::nullopt;
  }
  if (options.powAutoMax != 0 && options.powAutoMax <= options.powDifficulty) {
    problem = "--pow-auto-max " + std::to_string(options.powAutoMax) + " would never raise --pow-difficulty " +
              std::to_string(options.powDifficulty) + ": give a ceiling above it";
    return std::nullopt;
  }
  if (autoTuned != nullptr && options.powAutoMax == 0) {
    problem = std::string(autoTuned) + " tunes the automatic raise, which is off: add --pow-auto-max";
    return std::nullopt;
  }
  if (options.maxTeardown == 0) options.maxTeardown = 4 * options.maxSessions;
  return options;
}

}  // namespace rcbc::serve
