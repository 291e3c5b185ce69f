#ifndef RCBC_SERVE_ADMISSION_H_
#define RCBC_SERVE_ADMISSION_H_

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace rcbc::serve {

// Source is who a connection counts against: an IPv4 address, or the /64
// network of an IPv6 address (one subscriber's usual allocation, so that a
// player cannot dodge the caps by rotating addresses within it). An IPv4
// address mapped into IPv6 counts as the IPv4 address.
struct Source {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 as ::ffff:a.b.c.d.
  bool operator==(const Source&) const = default;
};
Source SourceOf(const sockaddr_storage& peer);

struct SourceHash {
  std::size_t operator()(const Source& source) const;
};

struct AdmissionLimits {
  std::size_t maxSessions = 100;   // live sessions in all
  std::size_t maxPerSource = 8;    // live sessions per source; 0: no cap
  std::size_t ratePerMinute = 60;  // new connections per source; 0: no cap
};

enum class Refusal { kNone, kMaxSessions, kMaxPerSource, kRatePerSource };

// RefusalName gives the option that sets the limit, as logged: "accepted"
// for kNone, else "max-sessions", "max-per-source" or "rate-per-source".
std::string_view RefusalName(Refusal refusal);

struct Decision {
  Refusal refusal = Refusal::kNone;
  std::chrono::seconds retryAfter{0};  // for kRatePerSource and kMaxSessions
};

// Admission decides, before any process is started, whether a new connection
// may have a session. Every connection takes a token from its source's bucket
// (ratePerMinute tokens a minute, at most ratePerMinute held), refused ones
// too, so that hammering is itself limited; then the per-source and the total
// cap of live sessions apply. An admitted connection counts as live until
// Release.
//
// The bucket is kept as the time at which it would be full again (the
// generic cell rate algorithm): one time point per source, exact, with no
// fractions of a token to round.
class Admission {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit Admission(AdmissionLimits limits) : limits_(limits) {}

  Decision Admit(const Source& source, TimePoint now);
  void Release(const Source& source);
  // Prune forgets sources with no live session and a full bucket: they are
  // exactly as a source never seen.
  void Prune(TimePoint now);

  std::size_t Live() const { return live_; }
  std::size_t TrackedSources() const { return sources_.size(); }

 private:
  struct Entry {
    std::size_t live = 0;
    TimePoint full{};  // when the bucket holds ratePerMinute tokens again
  };

  AdmissionLimits limits_;
  std::size_t live_ = 0;
  std::unordered_map<Source, Entry, SourceHash> sources_;
};

}  // namespace rcbc::serve

#endif  // RCBC_SERVE_ADMISSION_H_
