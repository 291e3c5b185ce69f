/*
 * Tests how clients are grouped into sources and when a source is admitted, refused or forgotten.
 * From() turns address text into the socket address that SourceOf reads, and the admission tests
 * use the resulting sources as keys. Time is passed in by hand, so refills and pruning are checked
 * to the second without waiting.
 */
#include "serve/admission.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace rcbc::serve {
namespace {

using namespace std::chrono_literals;

Source From(const std::string& address) {
  sockaddr_storage peer{};
  if (address.find(':') == std::string::npos) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &v4.sin_addr), 1);
    std::memcpy(&peer, &v4, sizeof v4);
  } else {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr), 1);
    std::memcpy(&peer, &v6, sizeof v6);
  }
  return SourceOf(peer);
}

TEST(SourceTest, AnIpv6SourceIsItsSlash64AndAMappedIpv4AddressIsTheAddress) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The first four groups make up the /64, so 2001:db8:1:2 matches itself and not 2001:db8:1:3.
  // Mapped addresses all share one /64, and cutting them there would make every IPv4 client a
  // single source.
  const Case cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},  // not cut to a /64
  };
  for (const Case& c : cases) EXPECT_EQ(From(c.a) == From(c.b), c.same) << c.a << " " << c.b;
}

TEST(AdmissionTest, LiveCapsPerSourceAndInAll) {
  // With a rate of 0, none of these calls at one instant is refused for its rate, which leaves the
  // two live caps to be tested alone.
  Admission admission({/*maxSessions=*/3, /*maxPerSource=*/2, /*ratePerMinute=*/0});
  const auto now = Admission::TimePoint{};
  const Source a = From("192.0.2.1");
  const Source b = From("192.0.2.2");
  EXPECT_EQ(admission.Admit(a, now).refusal, Refusal::kNone);
  EXPECT_EQ(admission.Admit(a, now).refusal, Refusal::kNone);
  EXPECT_EQ(admission.Admit(a, now).refusal, Refusal::kMaxPerSource);
  EXPECT_EQ(admission.Admit(b, now).refusal, Refusal::kNone);
  // Two sessions of a and one of b fill the total of 3, so even a source with no session is
  // refused.
  const Decision full = admission.Admit(From("192.0.2.3"), now);
  EXPECT_EQ(full.refusal, Refusal::kMaxSessions);
  EXPECT_GT(full.retryAfter.count(), 0);
  admission.Release(a);
  EXPECT_EQ(admission.Live(), 2u);
  EXPECT_EQ(admission.Admit(a, now).refusal, Refusal::kNone);
}

TEST(AdmissionTest, TheBucketHoldsABurstRefillsOverTimeAndCountsRefusalsToo) {
  Admission admission({/*maxSessions=*/100, /*maxPerSource=*/1, /*ratePerMinute=*/6});
  const Source a = From("192.0.2.1");
  auto now = Admission::TimePoint{} + 1h;
  EXPECT_EQ(admission.Admit(a, now).refusal, Refusal::kNone);
  // A burst of 6 tokens is spent by one admission and these five refusals, so the next call finds
  // the bucket empty.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(admission.Admit(a, now).refusal, Refusal::kMaxPerSource);
  const Decision empty = admission.Admit(a, now);
  EXPECT_EQ(empty.refusal, Refusal::kRatePerSource);
  EXPECT_EQ(empty.retryAfter, 10s);  // one token every ten seconds
  now += 9s;
  // This refusal costs nothing: had it taken from the partly filled bucket, the call one second
  // later would fail.
  EXPECT_EQ(admission.Admit(a, now).retryAfter, 1s);
  // Without this release the per-source cap of 1 would refuse the call that tests the refill.
  admission.Release(a);
  now += 1s;
  EXPECT_EQ(admission.Admit(a, now).refusal, Refusal::kNone);
  EXPECT_EQ(admission.Admit(From("192.0.2.2"), now).refusal, Refusal::kNone);  // its own bucket
}

TEST(AdmissionTest, PruneForgetsOnlySourcesThatAreAsIfNeverSeen) {
  Admission admission({100, 8, 60});
  const Source live = From("192.0.2.1");
  const Source recent = From("192.0.2.2");
  auto now = Admission::TimePoint{} + 1h;
  EXPECT_EQ(admission.Admit(live, now).refusal, Refusal::kNone);
  EXPECT_EQ(admission.Admit(recent, now).refusal, Refusal::kNone);
  admission.Release(recent);
  admission.Prune(now);
  EXPECT_EQ(admission.TrackedSources(), 2u);  // |recent| has spent a token
  // At 60 a minute the spent token is back after one second, so |recent| has a full bucket and no
  // session. |live| stays because its session is still counted.
  admission.Prune(now + 2s);
  EXPECT_EQ(admission.TrackedSources(), 1u);
}

}  // namespace
}  // namespace rcbc::serve
