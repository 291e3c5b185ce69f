/*
 * Turns rcbc-serve's command line into an Options value and prints the --help text, both from one
 * table of rows. ParseOptions splits each argument into a name and a value, finds its row and lets
 * that row's function check the text and write it into the Options through a shared Parsing.
 * Checks between options wait until all arguments are read, so the order on the command line does
 * not matter to them. Usage lays the same rows out in columns, with defaults taken from a
 * default-constructed Options. The table is built once, on first use, and not changed afterwards.
 */
#include "serve/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <string_view>

namespace rcbc::serve {

namespace {

// Accepts plain decimal digits and nothing else: from_chars takes no leading space, plus sign or,
// for an unsigned type, minus sign, and the end check refuses trailing text such as "10s". Empty
// text and numbers too big for 64 bits come back as an error. |value| may already hold the number
// when the range check fails, so callers use it only after true.
bool ParseNumber(std::string_view text, std::uint64_t min, std::uint64_t max, std::uint64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= min && value <= max;
}

// ParseAddressPort reads a numeric IPv4 address or a bracketed IPv6 address,
// a colon and a port: 127.0.0.1:9100, [::]:9100.
bool ParseAddressPort(std::string_view text, std::string& address, std::uint16_t& port) {
  // The last colon divides host from port, as an IPv6 host has colons of its own. "[::1]" without
  // a port is cut to the host "[:", which then fails as an IPv4 address.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
    in6_addr v6{};
    // Only the verdict is wanted here; the binary address is dropped and the text kept. The copy
    // into a std::string is there because inet_pton needs a terminated string, which a view into a
    // longer text is not.
    if (inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) return false;
  } else {
    in_addr v4{};
    if (inet_pton(AF_INET, std::string(host).c_str(), &v4) != 1) return false;
  }
  std::uint64_t number = 0;
  // Port 0 is refused, and the bound of 65535 is what makes the cast below lossless.
  if (!ParseNumber(text.substr(colon + 1), 1, 65535, number)) return false;
  // The outputs are written only once both parts have passed, so a failed call leaves them as they
  // were. An IPv6 address is stored without its brackets.
  address = host;
  port = static_cast<std::uint16_t>(number);
  return true;
}

}  // namespace

std::optional<std::vector<Source>> ParseReserved(std::string_view list) {
  std::vector<Source> addresses;
  // An empty list is a valid result, distinct from std::nullopt. Options' own initialiser calls
  // value() on the result for "none", so this case has to succeed for an Options to be constructed
  // at all.
  if (list == "none") return addresses;
  while (true) {
    const std::size_t comma = list.find(',');
    // On the last item |comma| is npos and substr takes all that is left. An empty item, from an
    // empty list, a doubled comma or a trailing one, matches neither address family and fails the
    // whole list.
    const std::string item(list.substr(0, comma));
    sockaddr_storage address{};
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    // The address is parsed into its own family's structure and then copied into the zeroed
    // sockaddr_storage that AddressOf takes. The family has to be set by hand, as inet_pton fills
    // in only the address bytes.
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

namespace {

// What the options set: the settings, and what the checks between them need.
struct Parsing {
  // A reference to the Options that ParseOptions is filling, so rows write straight into it and it
  // must outlive this struct.
  Options& options;
  // Kept apart from the value because an explicit --pow-difficulty 0 looks just like the default,
  // yet still conflicts with --pow-difficulty-file.
  bool difficultyGiven = false;
  const char* autoTuned = nullptr;  // a --pow-auto-* tuning given, the last
};

// One option: how it is spelled, the name of its value (empty for a flag),
// its default and what it does as --help gives them, and what its value
// sets. |set| is false for a value it does not accept; a flag's gets none.
struct OptionRow {
  // The views in a row point at string literals, which last as long as the program; the default
  // and the help are owned strings because many are put together at run time.
  std::string_view name;
  std::string_view alias;  // also accepted in place of |name|
  std::string_view value;
  std::string byDefault;
  std::string help;
  std::function<bool(Parsing&, std::string_view)> set;
};

using Store = void (*)(Parsing&, std::uint64_t);
// Number takes a whole number from |min| to |max|.
std::function<bool(Parsing&, std::string_view)> Number(std::uint64_t min, std::uint64_t max, Store store) {
  // The bounds and |store| are captured by value, since the returned function outlives this call.
  // |store| runs only after the range check, so a row's bounds are what protect its narrowing
  // cast: --port allows 1 to 65535 and may then cast to 16 bits.
  return [=](Parsing& parsing, std::string_view text) {
    std::uint64_t value = 0;
    if (!ParseNumber(text, min, max, value)) return false;
    store(parsing, value);
    return true;
  };
}

// Text takes any value but the empty one.
std::function<bool(Parsing&, std::string_view)> Text(std::string Options::*field) {
  return [=](Parsing& parsing, std::string_view text) {
    // The field is set before the emptiness check; that does no harm because a false return makes
    // ParseOptions give up the whole Options.
    parsing.options.*field = text;
    return !text.empty();
  };
}

// Lets --help show "off" where the default is an empty string or a zero that means the feature is
// not in use.
std::string Off(bool off, const std::string& otherwise) { return off ? "off" : otherwise; }

// Gives whole seconds without a fraction and otherwise up to three decimals with trailing zeros
// removed: 2000 ms is "2 s", 1500 ms is "1.5 s".
std::string Seconds(std::chrono::milliseconds time) {
  const auto ms = time.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 before cutting off the first digit keeps the leading zeros: 1050 ms leaves 50,
    // which becomes "1050", then "050", then "05", giving "1.05 s". The loop below stops because
    // the remainder is not zero, so some other digit is left.
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

// The automatic raise's steps below its ceiling: "ceiling/16, /8, /4, /2".
std::string AutoSteps() {
  std::string steps = "ceiling";
  // The last step is the ceiling itself, which the help text adds, so the loop makes one fewer
  // than kAutoSteps. With five steps the shifts are 4, 3, 2 and 1, giving 16, 8, 4 and 2.
  for (int step = 0; step + 1 < kAutoSteps; ++step) {
    steps += (step == 0 ? "/" : ", /") + std::to_string(1 << (kAutoSteps - 1 - step));
  }
  return steps;
}

// The longest time, in seconds, that the timeout and quiet-period options accept.
constexpr std::uint64_t kDay = 86400;
// The upper bound shared by the session caps and --max-pending.
constexpr std::uint64_t kMostSessions = 100000;

// Rows are the options in --help's order.
const std::vector<OptionRow>& Rows() {
  // A function-local static is built on the first call and then stays put, so the reference
  // returned here and the row pointers from RowNamed remain valid.
  static const std::vector<OptionRow> rows = [] {
    // The defaults printed by --help are read from this object, so a changed initialiser in
    // Options shows up in the help without an edit here.
    const Options d;
    const std::string reservedSlots = std::to_string(kReservedSlots);
    return std::vector<OptionRow>{
        {"--address", "", "ADDR", d.address, "address to listen on, IPv4 or IPv6", Text(&Options::address)},
        {"--port", "", "PORT", std::to_string(d.port), "TCP port",
         Number(1, 65535, [](Parsing& p, std::uint64_t v) { p.options.port = static_cast<std::uint16_t>(v); })},
        {"--exe", "", "PATH", "rcbc-challenge beside this", "the service executable", Text(&Options::exe)},
        {"--max-sessions", "--max-children", "N", std::to_string(d.maxSessions),
         "live sessions in all; also --max-children",
         Number(1, kMostSessions, [](Parsing& p, std::uint64_t v) { p.options.maxSessions = v; })},
        {"--max-per-source", "", "N", std::to_string(d.maxPerSource),
         "live sessions per IPv4 address or IPv6 /64; 0 turns the cap off",
         Number(0, kMostSessions, [](Parsing& p, std::uint64_t v) { p.options.maxPerSource = v; })},
        {"--max-per-network", "", "N", std::to_string(d.maxPerNetwork),
         "live sessions per IPv4 /24 or IPv6 /48; 0 turns the cap off",
         Number(0, kMostSessions, [](Parsing& p, std::uint64_t v) { p.options.maxPerNetwork = v; })},
        {"--rate-per-source", "", "N", std::to_string(d.ratePerSource),
         "new connections a minute per source, up to N at once (a token bucket); 0 turns it off",
         Number(0, 1000000, [](Parsing& p, std::uint64_t v) { p.options.ratePerSource = v; })},
        {"--idle-timeout", "", "SECONDS", std::to_string(d.idleTimeout.count()),
         "a session ends after this long without a byte from the player",
         Number(1, kDay, [](Parsing& p, std::uint64_t v) { p.options.idleTimeout = std::chrono::seconds(v); })},
        {"--time-limit", "", "SECONDS", std::to_string(d.timeLimit.count()),
         "a session ends after this long in all; also its CPU seconds",
         Number(1, kDay, [](Parsing& p, std::uint64_t v) { p.options.timeLimit = std::chrono::seconds(v); })},
        {"--memory-limit", "", "MIB", std::to_string(d.memoryLimitMib), "address space of a session's process",
         Number(8, 1 << 20, [](Parsing& p, std::uint64_t v) { p.options.memoryLimitMib = v; })},
        {"--log", "", "PATH", "standard output", "append the log to this file", Text(&Options::logPath)},
        {"--no-namespaces", "", "", "",
         "run sessions without namespaces: the service's system-call filter and the limits remain",
         [](Parsing& p, std::string_view) { p.options.namespaces = false; return true; }},
        {"--session-uids", "", "FIRST-LAST",
         std::to_string(d.sessionUidFirst) + "-" + std::to_string(d.sessionUidLast),
         "uids and gids of sessions without namespaces under a root front, one of its own for each; "
         "--max-sessions + --max-teardown + " + std::to_string(2 * kReservedSlots) + " at least",
         [](Parsing& p, std::string_view t) {
           // Neither number can carry a sign, so the first dash is the divider. The second
           // number's minimum is the first number, which refuses a reversed range while "5-5"
           // passes as a range of one. That relies on the two ParseNumber calls running in this
           // order, which || guarantees.
           const std::size_t dash = t.find('-');
           std::uint64_t first = 0;
           std::uint64_t last = 0;
           // Never 0 (root), nor (uid_t) -1, which the kernel reads as "no change".
           if (dash == std::string_view::npos || !ParseNumber(t.substr(0, dash), 1, 0xFFFFFFFE, first) ||
               !ParseNumber(t.substr(dash + 1), first, 0xFFFFFFFE, last)) {
             return false;
           }
           p.options.sessionUidFirst = static_cast<std::uint32_t>(first);
           p.options.sessionUidLast = static_cast<std::uint32_t>(last);
           return true;
         }},
        {"--no-cgroups", "", "", "",
         "give confined sessions no cgroup of their own, even where the front has one to divide (the "
         "start line says whether it has)",
         [](Parsing& p, std::string_view) { p.options.cgroups = false; return true; }},
        {"--pow-difficulty", "", "N", std::to_string(d.powDifficulty) + " (off)",
         "rounds of proof of work before each game (handout/pow.py solves it; deploy/README.md maps N "
         "to seconds)",
         Number(0, kMaxPowDifficulty, [](Parsing& p, std::uint64_t v) {
           p.options.powDifficulty = static_cast<std::uint32_t>(v);
           // Set for any accepted value, zero included; ParseOptions reads it when it looks for a
           // clash with the file option.
           p.difficultyGiven = true;
         })},
        {"--pow-difficulty-file", "", "PATH", Off(d.powDifficultyFile.empty(), d.powDifficultyFile),
         "the rounds, read from this file at start and within " + Seconds(kDifficultyFilePoll) +
             " of each change; a bad value is logged and the last good one kept (in place of "
             "--pow-difficulty)",
         Text(&Options::powDifficultyFile)},
        {"--pow-auto-max", "", "N", Off(d.powAutoMax == 0, std::to_string(d.powAutoMax)),
         "raise the rounds under a flood, up to N: " + AutoSteps() +
             ", ceiling, a step a second, never below the organiser's rounds",
         Number(1, kMaxPowDifficulty,
                [](Parsing& p, std::uint64_t v) { p.options.powAutoMax = static_cast<std::uint32_t>(v); })},
        {"--pow-auto-above", "", "N", std::to_string(d.powAutoAbove),
         "the flood: more than N connections owing a proof of work now or refused in a second",
         Number(0, 1000000, [](Parsing& p, std::uint64_t v) {
           p.options.powAutoAbove = v;
           // Remembers the option's name so that ParseOptions can refuse a tuning without
           // --pow-auto-max and say which one was given. If both tunings are given, the later one
           // is named.
           p.autoTuned = "--pow-auto-above";
         })},
        {"--pow-auto-quiet", "", "SECONDS", std::to_string(d.powAutoQuiet.count()),
         "a step back down after this long without one",
         Number(1, kDay, [](Parsing& p, std::uint64_t v) {
           p.options.powAutoQuiet = std::chrono::seconds(v);
           p.autoTuned = "--pow-auto-quiet";
         })},
        {"--pow-bypass-key", "", "PEM", Off(d.powBypassKey.empty(), d.powBypassKey),
         "public key of the operators' signed pass: the answer b.<hex signature of the challenge> "
         "(kCTF's form) is let in as the health check",
         Text(&Options::powBypassKey)},
        {"--pow-timeout", "", "SECONDS", std::to_string(d.powTimeout.count()), "time to answer the proof of work",
         Number(1, kDay, [](Parsing& p, std::uint64_t v) { p.options.powTimeout = std::chrono::seconds(v); })},
        {"--max-pending", "", "N", std::to_string(d.maxPending),
         "connections owing a proof of work or a balancer's PROXY header; they hold no game",
         Number(1, kMostSessions, [](Parsing& p, std::uint64_t v) { p.options.maxPending = v; })},
        {"--max-teardown", "", "N", std::to_string(kTeardownPerSession) + " x --max-sessions",
         "sessions whose game is over, their processes still being ended (they hold no slot of "
         "--max-sessions)",
         Number(1, 200000,
                [](Parsing& p, std::uint64_t v) { p.options.maxTeardown = v; })},
        {"--proxy-from", "", "LIST", Off(d.proxyFrom.empty(), d.proxyFrom),
         "trust PROXY protocol headers (v1, v2) from these addresses or CIDR ranges, comma-separated; "
         "their clients count for limits",
         [](Parsing& p, std::string_view t) {
           // Parse asks for a second string, whose content is dropped here: the message for a bad
           // list is worded by ParseOptions from the option's name and value.
           std::string unused;
           p.options.proxyFrom = t;
           p.options.proxies = TrustedProxies::Parse(t, unused);
           return p.options.proxies.has_value();
         }},
        {"--metrics", "", "ADDR:PORT", Off(d.metrics.empty(), d.metrics),
         "serve GET /metrics (Prometheus) and GET /livez there, e.g. 0.0.0.0:9100, [::1]:9100",
         [](Parsing& p, std::string_view t) {
           // The text is kept as given beside its parsed address and port; an empty text means
           // that metrics are off.
           p.options.metrics = t;
           return ParseAddressPort(t, p.options.metricsAddress, p.options.metricsPort);
         }},
        {"--reserved-for", "", "LIST", d.reservedText,
         "exact addresses, comma-separated, served from a free slot or " + reservedSlots +
             " beyond --max-sessions, with no per-source cap (the health check), at most " +
             std::to_string(kReservedPending) +
             " at once owing a proof of work (apart from --max-pending); none turns it off. Never an "
             "address a relay on this host can connect from: its players would all pass as the health "
             "check (deploy/README.md, The health check's way in)",
         [](Parsing& p, std::string_view t) {
           // Parsed into a local first, so that the text and the address list change together and
           // only when the whole list is good.
           std::optional<std::vector<Source>> parsed = ParseReserved(t);
           if (!parsed) return false;
           p.options.reservedText = t;
           p.options.reservedFor = std::move(*parsed);
           return true;
         }},
        {"--help", "-h", "", "", "this text",
         [](Parsing& p, std::string_view) { p.options.help = true; return true; }},
    };
  }();
  return rows;
}

const OptionRow* RowNamed(std::string_view name) {
  for (const OptionRow& row : Rows()) {
    // The test for an empty alias matters: without it an empty argument, or one such as "=5" whose
    // name part is empty, would match the first row that has no alias.
    if (name == row.name || (!row.alias.empty() && name == row.alias)) return &row;
  }
  return nullptr;
}

// Wrap breaks |text| into lines at spaces: the first at most |first|
// characters long, the others |width|.
std::vector<std::string> Wrap(std::string_view text, std::size_t first, std::size_t width) {
  // Starting with one empty line keeps back() valid and makes an empty text yield one empty line
  // rather than none.
  std::vector<std::string> lines{""};
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    // Without the npos case the sum would wrap round to 0, nothing would be removed after the last
    // word, and the loop would never end.
    text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
    const std::size_t room = lines.size() == 1 ? first : width;
    // A word is never split: one longer than the room stands whole on a line of its own and runs
    // past the width. The extra 1 is the space that would join it to the line.
    if (!lines.back().empty() && lines.back().size() + 1 + word.size() > room) lines.emplace_back();
    if (!lines.back().empty()) lines.back() += ' ';
    lines.back() += word;
  }
  return lines;
}

// Only ever lengthens: a text already at or past |width| comes back uncut, so the caller has to
// see that it fits.
std::string Padded(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

}  // namespace

std::string Usage() {
  // The columns: the option and its value, what it does (which may run
  // on past the default's column on the lines after the first), its default,
  // which a long one ends at the line's end.
  constexpr std::size_t kOption = 24;
  // With the indent of two, the default's column starts at 2 + 24 + 44 = 70, which leaves ten
  // characters for a default before it has to move left.
  constexpr std::size_t kWhat = 44;
  constexpr std::size_t kWhatBelow = 47;
  constexpr std::size_t kLine = 80;
  std::string text =
      "Usage: REWARD_TEXT_FILE=/path/to/reward rcbc-serve [options]\n"
      "\n"
      "Serves rcbc-challenge over TCP: one process per connection, confined and\n"
      "limited, one JSON log line per connection. SIGTERM drains (no new\n"
      "connections, those still owing their work or a PROXY header end at once,\n"
      "live games run to their limits, then exit 0); a second SIGTERM or a\n"
      "SIGINT ends the live games at once. Under namespaces this process forks\n"
      "the server (rcbc-server, in the network namespace the sessions share)\n"
      "and passes SIGTERM, SIGINT and SIGHUP on to it: signal this one.\n"
      "\n";
  text += "  " + Padded("option", kOption) + Padded("what", kWhat) + "default\n";
  for (const OptionRow& row : Rows()) {
    // A short alias goes before the name, as in "-h, --help". A long alias is left out of this
    // column, and its row's help text mentions it instead.
    std::string spelled = row.alias.starts_with("--") || row.alias.empty()
                              ? std::string(row.name)
                              : std::string(row.alias) + ", " + std::string(row.name);
    if (!row.value.empty()) spelled += " " + std::string(row.value);
    // A default of up to ten characters starts at column 70; a longer one moves left to end at
    // column 80. "rcbc-challenge beside this" has 26 characters and so starts at 54. A default
    // beside its description must stay within 52 characters, or the unsigned width worked out for
    // Wrap below would wrap round.
    const std::size_t defaultAt = std::min(2 + kOption + kWhat, kLine - row.byDefault.size());
    // A spelling too long for its column has a line of its own.
    const bool alone = spelled.size() + 2 > kOption;
    // The first line is narrower only when it shares its row with a default, and then keeps two
    // spaces clear before it: 70 - 2 - 24 - 2 = 42 characters in the usual case, 26 for a default
    // starting at 54.
    std::vector<std::string> what =
        Wrap(row.help, alone || row.byDefault.empty() ? kWhatBelow : defaultAt - 2 - kOption - 2, kWhatBelow);
    // The empty entry takes the first line, which then holds the spelling and the default only,
    // and the description starts below it in its usual column. This happens to spellings over 22
    // characters, such as "--session-uids FIRST-LAST" with 25.
    if (alone) what.insert(what.begin(), "");
    for (std::size_t i = 0; i < what.size(); ++i) {
      std::string line = "  " + Padded(i == 0 ? spelled : "", kOption);
      line += what[i];
      if (i == 0 && !row.byDefault.empty()) {
        // The padding counts from the start of the line, indent and option column included, as
        // |defaultAt| does.
        line = Padded(std::move(line), defaultAt);
        line += row.byDefault;
      }
      while (line.ends_with(' ')) line.pop_back();
      text += line;
      text += '\n';
    }
  }
  text +=
      "\n"
      "A connection refused by a limit gets one line naming the limit and when to\n"
      "try again; it costs no process. Every connection takes a token from its\n"
      "source's bucket, refused ones too, and a wrong proof-of-work answer takes\n" +
      std::to_string(kWrongAnswerTokens) +
      " more; the wait a refusal names counts its own token, so a client that\n"
      "waits that long gets past the bucket on its next try. A slot is a game:\n"
      "it is free once the player has gone and the service has ended, however\n"
      "long the kernel then takes to tear the session down. When the front is\n"
      "full, a source holding two or more games fewer than the source holding\n"
      "the most is admitted in place of that source's game quiet longest (logged\n"
      "as preempted); pending places are shared alike.\n";
  return text;
}

// Stops at the first problem found. An option given twice keeps its last value. --help is a flag
// like the others, so a bad argument beside it is still an error.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& problem) {
  Options options;
  Parsing parsing{options};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Only the first '=' divides, so a value may contain more of them: "--exe=a=b" gives the value
    // "a=b". "--log=" has a value, though an empty one, which differs from having none and is left
    // for the row to refuse.
    if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const OptionRow* row = RowNamed(name);
    // A flag is spelled alone: --no-cgroups=1 is no option.
    if (row == nullptr || (row->value.empty() && value)) {
      problem = "unknown option " + std::string(arg);
      return std::nullopt;
    }
    if (row->value.empty()) {
      (void)row->set(parsing, "");
      continue;
    }
    if (!value) {
      if (i + 1 == args.size()) {
        problem = std::string(name) + " needs a value";
        return std::nullopt;
      }
      // The next argument is taken whatever it looks like: "--log --help" sets the log path to
      // "--help". The increment makes the loop skip it as an option.
      value = args[++i];
    }
    if (!row->set(parsing, *value)) {
      problem = "bad value for " + std::string(name) + ": " + std::string(*value);
      return std::nullopt;
    }
  }
  // Tests whether the option was given, not its value, so even --pow-difficulty 0 conflicts with a
  // file.
  if (parsing.difficultyGiven && !options.powDifficultyFile.empty()) {
    problem = "--pow-difficulty and --pow-difficulty-file both set the rounds: give one";
    return std::nullopt;
  }
  // A ceiling equal to the fixed rounds is refused too, since it leaves nothing to raise. With a
  // difficulty file, powDifficulty still has its default of 0 here, so the file's rounds play no
  // part in this check.
  if (options.powAutoMax != 0 && options.powAutoMax <= options.powDifficulty) {
    problem = "--pow-auto-max " + std::to_string(options.powAutoMax) + " would never raise --pow-difficulty " +
              std::to_string(options.powDifficulty) + ": give a ceiling above it";
    return std::nullopt;
  }
  if (parsing.autoTuned != nullptr && options.powAutoMax == 0) {
    problem = std::string(parsing.autoTuned) + " tunes the automatic raise, which is off: add --pow-auto-max";
    return std::nullopt;
  }
  // The row for --max-teardown accepts nothing below 1, so 0 can only mean that it was not given.
  // The product has to wait until the loop is done, as --max-sessions may come last; with the
  // default 100 sessions it is 4 x 100 = 400.
  if (options.maxTeardown == 0) options.maxTeardown = kTeardownPerSession * options.maxSessions;
  return options;
}

}  // namespace rcbc::serve
