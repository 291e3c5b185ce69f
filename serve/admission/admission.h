#ifndef RCBC_SERVE_ADMISSION_ADMISSION_H_
#define RCBC_SERVE_ADMISSION_ADMISSION_H_

// serve/admission/: who may connect and what a connection must prove first.
// Its public face, which the connection's stages, the options, the fuzzers
// and the benchmarks include: this header (the limits and their counters),
// proof_of_work.h (a challenge and its check) and pow_checker.h (checking
// answers off the event loop).

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace rcbc::serve {

// Source is who a connection counts against: an IPv4 address, or the /64
// network of an IPv6 address (one subscriber's usual allocation, so that a
// player cannot dodge the caps by rotating addresses within it). An IPv4
// address mapped into IPv6 counts as the IPv4 address.
struct Source {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 as ::ffff:a.b.c.d.
  auto operator<=>(const Source&) const = default;
};
Source SourceOf(const sockaddr_storage& peer);
// AddressOf is the whole address, never cut to a network, in the same form.
Source AddressOf(const sockaddr_storage& peer);
// NetworkOf is the wider network a source belongs to, for --max-per-network:
// an IPv4 /24 or an IPv6 /48 (one site's usual allocation).
Source NetworkOf(const Source& source);
// SourceText names a source as the log does: "192.0.2.1" or "2001:db8::/64".
std::string SourceText(const Source& source);

struct SourceHash {
  std::size_t operator()(const Source& source) const;
};

// Claimant is who asks Admission for a place: a player's source, or an
// address served from the reserve (rule 5 below), which counts against no
// source and whose |source| is then not looked at.
struct Claimant {
  Source source;
  bool reserved = false;
};

// A live session is a game: its player's connection is open, or its
// service still runs. Once both have ended, the game is over and its slot
// is free at once, whatever the kernel still has to tear down (the
// session's processes being reaped, its namespaces, its memory): such a
// session is in teardown, which maxTeardown bounds apart.
struct AdmissionLimits {
  std::size_t maxSessions = 100;   // live sessions in all
  std::size_t maxPerSource = 8;    // live sessions per source; 0: no cap
  std::size_t maxPerNetwork = 32;  // live sessions per network; 0: no cap
  std::size_t ratePerMinute = 60;  // new connections per source; 0: no cap
  std::size_t maxPending = 1000;   // connections owing a header or a proof of work
  std::size_t maxTeardown = 400;   // sessions in teardown, games over
};

// Slots beyond maxSessions kept for reserved addresses (the operators' own
// health check), so that it gets in when players have filled the front; as
// many places beyond maxTeardown.
inline constexpr std::size_t kReservedSlots = 2;
// Connections from reserved addresses owing a proof of work at once, apart
// from maxPending. The health check plays one game at a time; without a cap
// of their own, anything that can connect from a reserved address (any
// process on the front's machine, for 127.0.0.1) could hold descriptors
// until none were left for players.
inline constexpr std::size_t kReservedPending = 4;
// Tokens a wrong proof-of-work answer takes from its source's bucket on top
// of the one its connection took: checking it cost the front as much as a
// right one, so guessing is paid for at the rate of several connections.
inline constexpr std::size_t kWrongAnswerTokens = 4;

enum class Refusal {
  kNone,
  kMaxSessions,
  kMaxPerSource,
  kMaxPerNetwork,
  kRatePerSource,
  kMaxPending,
  kMaxTeardown,
};

// RefusalName gives the option that sets the limit, as logged: "accepted"
// for kNone, else "max-sessions", "max-per-source", "max-per-network",
// "rate-per-source", "max-pending" or "max-teardown".
std::string_view RefusalName(Refusal refusal);

struct Decision {
  Refusal refusal = Refusal::kNone;
  // For kRatePerSource: when this source's next connection passes its
  // bucket, this refusal's token taken; for kMaxSessions, kMaxPending and
  // kMaxTeardown, a guess, never sooner than that (see RetryAfter).
  std::chrono::seconds retryAfter{0};
  // Admitted in place of one connection of this source, which the caller
  // must end: its count has moved to the newcomer already.
  std::optional<Source> preempt;
};

// Admission is the front's policy, apart from the code that moves bytes:
// who may wait for a game, who gets one, who gives one up, and what a
// connection costs its source. The rules, in the order they apply:
//
//  1. Every connection from a known source takes a token from its bucket
//     (ratePerMinute tokens a minute, at most ratePerMinute held) when it
//     arrives, refused ones too: the bucket may go into debt down to one
//     minute's worth, so that a source that keeps hammering stays refused,
//     and one that stops is admitted again within about a minute. A wrong
//     proof-of-work answer takes kWrongAnswerTokens more. A refusal's
//     seconds are counted after its own token is taken: a client that waits
//     that long passes the bucket on its next try, and one that comes back
//     sooner only deepens its debt.
//  2. A connection owing a PROXY header or a proof of work is pending, not
//     live: it holds no game slot. At most maxPending are pending at once.
//  3. A live session: at most maxPerSource per source, maxPerNetwork per
//     network, maxSessions in all; and none starts while maxTeardown
//     sessions are in teardown.
//  4. Fair shares when full (max-min between sources): at the pending or the
//     session cap, a newcomer whose source holds at least two fewer than the
//     source holding the most takes the place of one of that source's (the
//     caller ends the one quiet longest). Two fewer, not one: a swap that
//     only mirrors the shares would let two sources take a slot back and
//     forth for ever.
//  5. Reserved claimants take no token, count against no source's cap and
//     preempt no one: they use a free slot, else one of kReservedSlots
//     beyond maxSessions (and beyond maxTeardown). While pending they hold
//     one of kReservedPending places (refused as kMaxPending), none of
//     maxPending.
//
// The bucket is kept as the time at which it would be full again (the
// generic cell rate algorithm): one time point per source, exact, with no
// fractions of a token to round.
class Admission {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit Admission(AdmissionLimits limits) : limits_(limits) {}

  // Arrive takes the connection's token (rule 1); a reserved claimant's
  // takes none.
  Decision Arrive(const Claimant& claimant, TimePoint now);
  // Charge takes |tokens| more from the claimant's bucket.
  void Charge(const Claimant& claimant, std::size_t tokens, TimePoint now);
  // Wait asks for a pending place (rules 2, 4 and 5); StopWaiting gives it
  // back.
  Decision Wait(const Claimant& claimant);
  void StopWaiting(const Claimant& claimant);
  // Take asks for a live slot (rules 3, 4 and 5); Release gives it back.
  Decision Take(const Claimant& claimant);
  void Release(const Claimant& claimant);
  // BeginTeardown counts a session whose slot is free again (its game over,
  // or given up to another) while its processes are still being ended;
  // EndTeardown, once they have been reaped.
  void BeginTeardown() { ++teardown_; }
  void EndTeardown() {
    if (teardown_ > 0) --teardown_;
  }
  // RetryAfter is how long the claimant's next connection waits for its
  // bucket: 0 if it would pass now, as a reserved claimant's always does.
  std::chrono::seconds RetryAfter(const Claimant& claimant, TimePoint now) const;
  // Prune forgets sources with nothing live or pending and a full bucket:
  // they are exactly as a source never seen.
  void Prune(TimePoint now);

  std::size_t Live() const { return live_ + reservedLive_; }
  std::size_t Pending() const { return pending_; }
  std::size_t Teardown() const { return teardown_; }
  std::size_t TrackedSources() const { return sources_.size(); }
  std::size_t TrackedNetworks() const { return networks_.size(); }

 private:
  struct Entry {
    std::size_t live = 0;
    std::size_t pending = 0;
    TimePoint full{};  // when the bucket holds ratePerMinute tokens again
  };
  // A player's source's places (rules 2 to 4).
  Decision WaitAs(const Source& source);
  void StopWaitingAs(const Source& source);
  Decision TakeAs(const Source& source);
  void ReleaseAs(const Source& source);
  // A token is Interval() of time; a bucket holding ratePerMinute tokens is
  // one whose full time is at most Tolerance() ahead.
  TimePoint::duration Interval() const;
  TimePoint::duration Tolerance() const;
  // Sources by how many they hold (live or pending), those holding any, so
  // that finding the heaviest costs no scan of every source.
  using Ranking = std::set<std::pair<std::size_t, Source>>;
  static void Rank(Ranking& ranking, const Source& source, std::size_t from, std::size_t to);
  // Heaviest is the source holding the most in |ranking|, if it holds at
  // least two more than |mine|.
  static std::optional<Source> Heaviest(const Ranking& ranking, std::size_t mine);

  AdmissionLimits limits_;
  std::size_t live_ = 0;  // players' sessions
  std::size_t reservedLive_ = 0;
  std::size_t pending_ = 0;
  std::size_t reservedPending_ = 0;
  std::size_t teardown_ = 0;  // players' and reserved alike
  std::unordered_map<Source, Entry, SourceHash> sources_;
  std::unordered_map<Source, std::size_t, SourceHash> networks_;  // live sessions, none at 0
  Ranking liveRanking_;
  Ranking pendingRanking_;
};

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_ADMISSION_ADMISSION_H_
