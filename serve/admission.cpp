#include "serve/admission.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace rcbc::serve {
namespace {

// How long a player refused because the server is full should wait: games
// end all the time, and a shorter hint would only bring the retries sooner.
constexpr std::chrono::seconds kFullRetry{10};

}  // namespace

Source SourceOf(const sockaddr_storage& peer) {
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
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      std::fill(source.bytes.begin() + 8, source.bytes.end(), 0);  // the /64
    }
  }
  return source;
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
    case Refusal::kRatePerSource: return "rate-per-source";
  }
  return "accepted";
}

Decision Admission::Admit(const Source& source, TimePoint now) {
  Entry& entry = sources_[source];
  if (limits_.ratePerMinute > 0) {
    // A token is |interval| of time; the bucket holds ratePerMinute of them.
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::minutes(1)) /
                          limits_.ratePerMinute;
    const auto tolerance = interval * (limits_.ratePerMinute - 1);
    const TimePoint full = std::max(entry.full, now);
    if (full - now > tolerance) {
      const auto wait = std::chrono::ceil<std::chrono::seconds>(full - now - tolerance);
      return {Refusal::kRatePerSource, wait};
    }
    entry.full = full + interval;
  }
  if (limits_.maxPerSource > 0 && entry.live >= limits_.maxPerSource) {
    return {Refusal::kMaxPerSource, std::chrono::seconds(0)};
  }
  if (live_ >= limits_.maxSessions) return {Refusal::kMaxSessions, kFullRetry};
  ++entry.live;
  ++live_;
  return {};
}

void Admission::Release(const Source& source) {
  const auto found = sources_.find(source);
  if (found == sources_.end() || found->second.live == 0) return;
  --found->second.live;
  --live_;
}

void Admission::Prune(TimePoint now) {
  std::erase_if(sources_, [now](const auto& item) {
    return item.second.live == 0 && item.second.full <= now;
  });
}

}  // namespace rcbc::serve
