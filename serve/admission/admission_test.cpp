#include "serve/admission/admission.h"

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
  const Case cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},  // not cut to a /64
  };
  for (const Case& c : cases) EXPECT_EQ(From(c.a) == From(c.b), c.same) << c.a << " " << c.b;
}

TEST(SourceTest, NetworksAreIpv4Slash24AndIpv6Slash48AndSourcesAreNamedAsLogged) {
  EXPECT_EQ(NetworkOf(From("192.0.2.1")), NetworkOf(From("192.0.2.200")));
  EXPECT_NE(NetworkOf(From("192.0.2.1")), NetworkOf(From("192.0.3.1")));
  EXPECT_EQ(NetworkOf(From("2001:db8:1:2::1")), NetworkOf(From("2001:db8:1:ffff::1")));
  EXPECT_NE(NetworkOf(From("2001:db8:1::1")), NetworkOf(From("2001:db8:2::1")));
  EXPECT_EQ(SourceText(From("192.0.2.1")), "192.0.2.1");
  EXPECT_EQ(SourceText(From("::ffff:192.0.2.1")), "192.0.2.1");
  EXPECT_EQ(SourceText(From("2001:db8:1:2::1")), "2001:db8:1:2::/64");
}

// A reserved address: what it is does not matter to Admission.
const Claimant kReserved{.source = {}, .reserved = true};

// Admit is a connection's whole way to a slot without proof of work.
Decision Admit(Admission& admission, const Source& source, Admission::TimePoint now) {
  const Decision arrived = admission.Arrive({source}, now);
  return arrived.refusal != Refusal::kNone ? arrived : admission.Take({source});
}

TEST(AdmissionTest, LiveCapsPerSourcePerNetworkAndInAll) {
  Admission admission({.maxSessions = 4, .maxPerSource = 2, .maxPerNetwork = 3, .ratePerMinute = 0});
  const auto now = Admission::TimePoint{};
  const Source a = From("192.0.2.1");
  EXPECT_EQ(Admit(admission, a, now).refusal, Refusal::kNone);
  EXPECT_EQ(Admit(admission, a, now).refusal, Refusal::kNone);
  EXPECT_EQ(Admit(admission, a, now).refusal, Refusal::kMaxPerSource);
  EXPECT_EQ(Admit(admission, From("192.0.2.2"), now).refusal, Refusal::kNone);
  EXPECT_EQ(Admit(admission, From("192.0.2.3"), now).refusal, Refusal::kMaxPerNetwork);
  EXPECT_EQ(Admit(admission, From("198.51.100.1"), now).refusal, Refusal::kNone);
  // Full; 198.51.100.1 holds 1, nobody holds 3: nobody to preempt for it.
  const Decision full = Admit(admission, From("198.51.100.1"), now);
  EXPECT_EQ(full.refusal, Refusal::kMaxSessions);
  EXPECT_GT(full.retryAfter.count(), 0);
  admission.Release({a});
  EXPECT_EQ(admission.Live(), 3u);
  EXPECT_EQ(Admit(admission, From("192.0.2.3"), now).refusal, Refusal::kNone);  // the network has room

}

TEST(AdmissionTest, WhenFullTheHeaviestSourceGivesUpASlotToOneHoldingTwoFewer) {
  Admission admission({.maxSessions = 6, .maxPerSource = 8, .maxPerNetwork = 0, .ratePerMinute = 0});
  const auto now = Admission::TimePoint{};
  const Source hog = From("192.0.2.1");
  const Source other = From("192.0.2.2");
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Admit(admission, hog, now).refusal, Refusal::kNone);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Admit(admission, other, now).refusal, Refusal::kNone);
  const Source newcomer = From("192.0.2.3");
  const Decision first = Admit(admission, newcomer, now);
  EXPECT_EQ(first.refusal, Refusal::kNone);
  EXPECT_EQ(first.preempt, hog);
  EXPECT_EQ(admission.Live(), 6u);  // the hog's count moved to the newcomer
  // Shares 3, 2, 1: the newcomer may still take one from the hog, 3 -> 2...
  EXPECT_EQ(Admit(admission, newcomer, now).preempt, hog);
  // ... but at 2, 2, 2 nobody holds two more than anyone: full is full.
  EXPECT_EQ(Admit(admission, newcomer, now).refusal, Refusal::kMaxSessions);
  EXPECT_EQ(Admit(admission, hog, now).refusal, Refusal::kMaxSessions);
}

TEST(AdmissionTest, PendingPlacesAreCappedAndSharedTheSameWay) {
  Admission admission({.maxSessions = 1, .maxPending = 3});
  const Source hog = From("192.0.2.1");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(admission.Wait({hog}).refusal, Refusal::kNone);
  EXPECT_EQ(admission.Wait({hog}).refusal, Refusal::kMaxPending);
  EXPECT_EQ(admission.Wait({From("192.0.2.2")}).preempt, hog);
  EXPECT_EQ(admission.Pending(), 3u);
  EXPECT_EQ(admission.Live(), 0u);  // owing work holds no game slot
  admission.StopWaiting({hog});
  EXPECT_EQ(admission.Wait({hog}).refusal, Refusal::kNone);
}

TEST(AdmissionTest, ReservedSourcesUseAFreeSlotElseTheReserveAndCountAgainstNoSource) {
  Admission admission({.maxSessions = 2, .maxPerSource = 1, .ratePerMinute = 0});
  const auto now = Admission::TimePoint{};
  EXPECT_EQ(admission.Take(kReserved).refusal, Refusal::kNone);  // a free slot
  EXPECT_EQ(Admit(admission, From("192.0.2.1"), now).refusal, Refusal::kNone);
  EXPECT_EQ(Admit(admission, From("192.0.2.2"), now).refusal, Refusal::kMaxSessions);
  for (std::size_t i = 0; i < kReservedSlots; ++i) {
    EXPECT_EQ(admission.Take(kReserved).refusal, Refusal::kNone);  // beyond --max-sessions
  }
  EXPECT_EQ(admission.Take(kReserved).refusal, Refusal::kMaxSessions);
  EXPECT_EQ(admission.Live(), 2 + kReservedSlots);
  for (std::size_t i = 0; i <= kReservedSlots; ++i) admission.Release(kReserved);
  EXPECT_EQ(admission.Live(), 1u);
}

// A game over frees its slot at once; what is still being torn down is
// bounded apart, with its own refusal, and the reserve beyond it.
TEST(AdmissionTest, SessionsInTeardownHoldNoSlotAndAreCappedApart) {
  Admission admission({.maxSessions = 1, .maxPerSource = 1, .ratePerMinute = 0, .maxTeardown = 2});
  const auto now = Admission::TimePoint{};
  const Source a = From("192.0.2.1");
  for (int game = 0; game < 2; ++game) {
    ASSERT_EQ(Admit(admission, a, now).refusal, Refusal::kNone) << game;
    admission.Release({a});  // its game over...
    admission.BeginTeardown();  // ... its processes not yet reaped
  }
  EXPECT_EQ(admission.Live(), 0u);
  EXPECT_EQ(admission.Teardown(), 2u);
  const Decision busy = Admit(admission, a, now);
  EXPECT_EQ(busy.refusal, Refusal::kMaxTeardown);
  EXPECT_GT(busy.retryAfter.count(), 0);
  EXPECT_EQ(RefusalName(busy.refusal), "max-teardown");
  for (std::size_t i = 0; i < kReservedSlots; ++i) {
    EXPECT_EQ(admission.Take(kReserved).refusal, Refusal::kNone);
    admission.Release(kReserved);
    admission.BeginTeardown();
  }
  EXPECT_EQ(admission.Take(kReserved).refusal, Refusal::kMaxTeardown);
  for (std::size_t i = 0; i < kReservedSlots + 1; ++i) admission.EndTeardown();
  EXPECT_EQ(Admit(admission, a, now).refusal, Refusal::kNone);
}

TEST(AdmissionTest, ReservedSourcesWaitInPlacesOfTheirOwnCappedApartFromMaxPending) {
  Admission admission({.maxSessions = 1, .maxPending = 1});
  for (std::size_t i = 0; i < kReservedPending; ++i) {
    ASSERT_EQ(admission.Wait(kReserved).refusal, Refusal::kNone);
  }
  EXPECT_EQ(admission.Wait(kReserved).refusal, Refusal::kMaxPending);
  // Players' pending places are untouched by them, and vice versa.
  EXPECT_EQ(admission.Wait({From("192.0.2.1")}).refusal, Refusal::kNone);
  EXPECT_EQ(admission.Pending(), 1u);
  admission.StopWaiting(kReserved);
  EXPECT_EQ(admission.Wait(kReserved).refusal, Refusal::kNone);
}

// A refusal's seconds are when the same client gets in: waiting that long
// passes the bucket, a second less does not. Its own token is in them.
TEST(AdmissionTest, AClientThatWaitsAsItIsToldGetsInOnItsNextTry) {
  for (const std::size_t rate : {std::size_t{60}, std::size_t{6}, std::size_t{1}}) {
    Admission admission({.maxSessions = 100, .maxPerSource = 0, .ratePerMinute = rate});
    const Source a = From("192.0.2.1");
    auto now = Admission::TimePoint{} + 1h;
    for (std::size_t i = 0; i < rate; ++i) ASSERT_EQ(admission.Arrive({a}, now).refusal, Refusal::kNone);
    for (int round = 0; round < 4; ++round) {
      now += 137ms * round;  // refused at any time, not only on a whole second
      const Decision refused = admission.Arrive({a}, now);
      ASSERT_EQ(refused.refusal, Refusal::kRatePerSource) << rate;
      ASSERT_GT(refused.retryAfter, 0s);
      EXPECT_LE(refused.retryAfter, 60s);
      Admission sooner = admission;
      EXPECT_EQ(sooner.Arrive({a}, now + refused.retryAfter - 1s).refusal, Refusal::kRatePerSource)
          << rate << ": the wait named is longer than it needs to be";
      now += refused.retryAfter;
      EXPECT_EQ(admission.Arrive({a}, now).refusal, Refusal::kNone) << rate << ", round " << round;
    }
  }
}

TEST(AdmissionTest, EveryConnectionTakesATokenRefusedOnesTooAndTheDebtStopsAtAMinute) {
  Admission admission({.maxSessions = 100, .maxPerSource = 1, .ratePerMinute = 6});
  const Source a = From("192.0.2.1");
  auto now = Admission::TimePoint{} + 1h;
  EXPECT_EQ(Admit(admission, a, now).refusal, Refusal::kNone);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Admit(admission, a, now).refusal, Refusal::kMaxPerSource);
  // One token every ten seconds, and this refusal has taken one more.
  EXPECT_EQ(Admit(admission, a, now).retryAfter, 20s);
  EXPECT_EQ(Admit(admission, a, now).retryAfter, 30s);
  // A flood that ignores the advice runs the debt up to a minute's worth,
  // no further, and stays out for as long as it goes on.
  for (int i = 0; i < 1000; ++i) {
    now += 100ms;
    EXPECT_EQ(admission.Arrive({a}, now).refusal, Refusal::kRatePerSource);
  }
  EXPECT_EQ(Admit(admission, a, now).retryAfter, 60s);
  EXPECT_EQ(Admit(admission, From("192.0.2.2"), now).refusal, Refusal::kNone);  // its own bucket
  admission.Release({a});
  now += 60s;
  EXPECT_EQ(Admit(admission, a, now).refusal, Refusal::kNone);  // quiet a minute: back in
}

TEST(AdmissionTest, EveryRefusalThatNamesSecondsNamesNoFewerThanTheBucketNeeds) {
  Admission admission({.maxSessions = 1, .maxPerSource = 0, .ratePerMinute = 1});
  const Source a = From("192.0.2.1");
  const auto now = Admission::TimePoint{} + 1h;
  EXPECT_EQ(admission.RetryAfter({a}, now), 0s);  // never seen: passes now
  EXPECT_EQ(Admit(admission, From("192.0.2.2"), now).refusal, Refusal::kNone);
  const Decision full = Admit(admission, a, now);  // its one token taken, and the front full
  EXPECT_EQ(full.refusal, Refusal::kMaxSessions);
  EXPECT_EQ(admission.RetryAfter({a}, now), 60s);  // the server adds this to any refusal's wait
  EXPECT_EQ(admission.RetryAfter({a}, now + 60s), 0s);
}

TEST(AdmissionTest, AWrongAnswerTakesExtraTokens) {
  Admission admission({.maxSessions = 100, .maxPerSource = 0, .ratePerMinute = 6});
  const Source a = From("192.0.2.1");
  const auto now = Admission::TimePoint{} + 1h;
  EXPECT_EQ(admission.Arrive({a}, now).refusal, Refusal::kNone);
  admission.Charge({a}, kWrongAnswerTokens, now);
  for (std::size_t i = 1 + kWrongAnswerTokens; i < 6; ++i) {
    EXPECT_EQ(admission.Arrive({a}, now).refusal, Refusal::kNone);
  }
  EXPECT_EQ(admission.Arrive({a}, now).refusal, Refusal::kRatePerSource);
}

TEST(AdmissionTest, PruneForgetsOnlySourcesThatAreAsIfNeverSeen) {
  Admission admission({});
  const Source live = From("192.0.2.1");
  const Source recent = From("192.0.2.2");
  const Source waiting = From("192.0.2.3");
  auto now = Admission::TimePoint{} + 1h;
  EXPECT_EQ(Admit(admission, live, now).refusal, Refusal::kNone);
  EXPECT_EQ(Admit(admission, recent, now).refusal, Refusal::kNone);
  EXPECT_EQ(admission.Wait({waiting}).refusal, Refusal::kNone);
  admission.Release({recent});
  admission.Prune(now);
  EXPECT_EQ(admission.TrackedSources(), 3u);  // |recent| has spent a token
  admission.Prune(now + 2s);
  EXPECT_EQ(admission.TrackedSources(), 2u);
}

TEST(AdmissionTest, RefusedConnectionsLeaveNoTraceOfTheirNetworks) {
  Admission admission({.maxSessions = 1, .maxPerSource = 1, .ratePerMinute = 0});
  const auto now = Admission::TimePoint{} + 1h;
  const Source player = From("192.0.2.1");
  ASSERT_EQ(Admit(admission, player, now).refusal, Refusal::kNone);
  // A flood from many networks while the front is full: each is refused,
  // and none may leave a network behind to be kept for ever.
  for (int i = 0; i < 200; ++i) {
    const Source flooder = From("10." + std::to_string(i) + ".0.1");
    ASSERT_EQ(Admit(admission, flooder, now).refusal, Refusal::kMaxSessions);
  }
  EXPECT_EQ(admission.TrackedNetworks(), 1u);
  admission.Prune(now + 1h);
  EXPECT_EQ(admission.TrackedSources(), 1u);
  admission.Release({player});
  EXPECT_EQ(admission.TrackedNetworks(), 0u);
}

}  // namespace
}  // namespace rcbc::serve
