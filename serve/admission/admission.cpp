#include "serve/admission/admission.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace rcbc::serve {
namespace {

// How long a player refused because the server is full (or busy ending
// games) should wait: games end all the time, and a shorter hint would only
// bring the retries sooner.
constexpr std::chrono::seconds kFullRetry{10};

bool IsV4(const Source& source) {
  return std::all_of(source.bytes.begin(), source.bytes.begin() + 10, [](auto b) { return b == 0; }) &&
         source.bytes[10] == 0xff && source.bytes[11] == 0xff;
}

}  // namespace

Source SourceOf(const sockaddr_storage& peer) {
  Source source = AddressOf(peer);
  if (peer.ss_family == AF_INET6 && !IsV4(source)) {
    std::fill(source.bytes.begin() + 8, source.bytes.end(), 0);  // the /64
  }
  return source;
}

Source AddressOf(const sockaddr_storage& peer) {
  Source source;
  if (peer.ss_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, &peer, sizeof v4);
    source.bytes[10] = source.bytes[11] = 0xff;
    std::memcpy(&source.bytes[12], &v4.sin_addr, 4);
  } else if (peer.ss_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, &peer, sizeof v6);
    std::memcpy(source.bytes.data(), &v6.sin6_addr, 16);
  }
  return source;
}

Source NetworkOf(const Source& source) {
  Source network = source;
  // IPv4: the last byte (the /24); IPv6: all after the first 48 bits.
  const std::ptrdiff_t keep = IsV4(source) ? 15 : 6;
  std::fill(network.bytes.begin() + keep, network.bytes.end(), 0);
  return network;
}

std::string SourceText(const Source& source) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (IsV4(source)) {
    (void)inet_ntop(AF_INET, &source.bytes[12], text, sizeof text);
    return text;
  }
  (void)inet_ntop(AF_INET6, source.bytes.data(), text, sizeof text);
  return std::string(text) + "/64";
}

std::size_t SourceHash::operator()(const Source& source) const {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, source.bytes.data(), 8);
  std::memcpy(&low, source.bytes.data() + 8, 8);
  return std::hash<std::uint64_t>()(high * 0x9e3779b97f4a7c15ULL ^ low);
}

std::string_view RefusalName(Refusal refusal) {
  switch (refusal) {
    case Refusal::kNone: return "accepted";
    case Refusal::kMaxSessions: return "max-sessions";
    case Refusal::kMaxPerSource: return "max-per-source";
    case Refusal::kMaxPerNetwork: return "max-per-network";
    case Refusal::kRatePerSource: return "rate-per-source";
    case Refusal::kMaxPending: return "max-pending";
    case Refusal::kMaxTeardown: return "max-teardown";
  }
  return "accepted";
}

Decision Admission::Arrive(const Claimant& claimant, TimePoint now) {
  if (claimant.reserved) return {};
  Entry& entry = sources_[claimant.source];
  if (limits_.ratePerMinute == 0) return {};
  const bool empty = std::max(entry.full, now) - now > Tolerance();
  // The token is taken whatever the answer, and the wait a refusal names
  // counts it: told before, it would be one token short every time.
  Charge(claimant, 1, now);
  if (empty) return {Refusal::kRatePerSource, RetryAfter(claimant, now), std::nullopt};
  return {};
}

std::chrono::seconds Admission::RetryAfter(const Claimant& claimant, TimePoint now) const {
  if (claimant.reserved) return std::chrono::seconds(0);
  const auto found = sources_.find(claimant.source);
  if (limits_.ratePerMinute == 0 || found == sources_.end()) return std::chrono::seconds(0);
  const TimePoint::duration wait = found->second.full - now - Tolerance();
  return wait > TimePoint::duration::zero() ? std::chrono::ceil<std::chrono::seconds>(wait)
                                            : std::chrono::seconds(0);
}

void Admission::Charge(const Claimant& claimant, std::size_t tokens, TimePoint now) {
  if (claimant.reserved || limits_.ratePerMinute == 0) return;
  Entry& entry = sources_[claimant.source];
  // The debt stops where the next connection waits one minute.
  entry.full = std::min(std::max(entry.full, now) + Interval() * static_cast<std::int64_t>(tokens),
                        now + std::chrono::minutes(1) + Tolerance());
}

Admission::TimePoint::duration Admission::Interval() const {
  return std::chrono::duration_cast<TimePoint::duration>(std::chrono::minutes(1)) /
         static_cast<std::int64_t>(limits_.ratePerMinute);
}

Admission::TimePoint::duration Admission::Tolerance() const {
  return std::chrono::duration_cast<TimePoint::duration>(std::chrono::minutes(1)) - Interval();
}

void Admission::Rank(Ranking& ranking, const Source& source, std::size_t from, std::size_t to) {
  if (from > 0) ranking.erase({from, source});
  if (to > 0) ranking.emplace(to, source);
}

std::optional<Source> Admission::Heaviest(const Ranking& ranking, std::size_t mine) {
  if (ranking.empty() || ranking.rbegin()->first < mine + 2) return std::nullopt;
  return ranking.rbegin()->second;
}

Decision Admission::Wait(const Claimant& claimant) {
  if (!claimant.reserved) return WaitAs(claimant.source);
  if (reservedPending_ >= kReservedPending) return {Refusal::kMaxPending, kFullRetry, std::nullopt};
  ++reservedPending_;
  return {};
}

void Admission::StopWaiting(const Claimant& claimant) {
  if (!claimant.reserved) {
    StopWaitingAs(claimant.source);
  } else if (reservedPending_ > 0) {
    --reservedPending_;
  }
}

Decision Admission::Take(const Claimant& claimant) {
  if (!claimant.reserved) return TakeAs(claimant.source);
  if (teardown_ >= limits_.maxTeardown + kReservedSlots) {
    return {Refusal::kMaxTeardown, kFullRetry, std::nullopt};
  }
  if (Live() >= limits_.maxSessions + kReservedSlots) {
    return {Refusal::kMaxSessions, kFullRetry, std::nullopt};
  }
  ++reservedLive_;
  return {};
}

void Admission::Release(const Claimant& claimant) {
  if (!claimant.reserved) {
    ReleaseAs(claimant.source);
  } else if (reservedLive_ > 0) {
    --reservedLive_;
  }
}

Decision Admission::WaitAs(const Source& source) {
  Entry& entry = sources_[source];
  Decision decision;
  if (pending_ >= limits_.maxPending) {
    decision.preempt = Heaviest(pendingRanking_, entry.pending);
    if (!decision.preempt) return {Refusal::kMaxPending, kFullRetry, std::nullopt};
    StopWaitingAs(*decision.preempt);
  }
  Rank(pendingRanking_, source, entry.pending, entry.pending + 1);
  ++entry.pending;
  ++pending_;
  return decision;
}

void Admission::StopWaitingAs(const Source& source) {
  const auto found = sources_.find(source);
  if (found == sources_.end() || found->second.pending == 0) return;
  Rank(pendingRanking_, source, found->second.pending, found->second.pending - 1);
  --found->second.pending;
  --pending_;
}

Decision Admission::TakeAs(const Source& source) {
  Entry& entry = sources_[source];
  // Looked up, not made: a network enters the map with its first game, and
  // Release takes it out with its last, so that refusals leave nothing.
  const Source network = NetworkOf(source);
  const auto found = networks_.find(network);
  const std::size_t inNetwork = found == networks_.end() ? 0 : found->second;
  if (limits_.maxPerSource > 0 && entry.live >= limits_.maxPerSource) {
    return {Refusal::kMaxPerSource, std::chrono::seconds(0), std::nullopt};
  }
  if (limits_.maxPerNetwork > 0 && inNetwork >= limits_.maxPerNetwork) {
    return {Refusal::kMaxPerNetwork, std::chrono::seconds(0), std::nullopt};
  }
  if (teardown_ >= limits_.maxTeardown) return {Refusal::kMaxTeardown, kFullRetry, std::nullopt};
  Decision decision;
  if (Live() >= limits_.maxSessions) {
    decision.preempt = Heaviest(liveRanking_, entry.live);
    if (!decision.preempt) return {Refusal::kMaxSessions, kFullRetry, std::nullopt};
    ReleaseAs(*decision.preempt);
  }
  Rank(liveRanking_, source, entry.live, entry.live + 1);
  ++entry.live;
  ++networks_[network];
  ++live_;
  return decision;
}

void Admission::ReleaseAs(const Source& source) {
  const auto found = sources_.find(source);
  if (found == sources_.end() || found->second.live == 0) return;
  Rank(liveRanking_, source, found->second.live, found->second.live - 1);
  --found->second.live;
  --live_;
  const auto network = networks_.find(NetworkOf(source));
  if (network != networks_.end() && --network->second == 0) networks_.erase(network);
}

void Admission::Prune(TimePoint now) {
  std::erase_if(sources_, [now](const auto& item) {
    return item.second.live == 0 && item.second.pending == 0 && item.second.full <= now;
  });
}

}  // namespace rcbc::serve
