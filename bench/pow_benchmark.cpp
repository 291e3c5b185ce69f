// What the proof of work costs the front: making a challenge, and checking
// an answer at a given difficulty (d modular squarings of 1279 bits).
#include <benchmark/benchmark.h>

#include <string>

#include "serve/admission/proof_of_work.h"

namespace {

void BM_MakeChallenge(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rcbc::serve::PowChallenge::Make(1500));
}
BENCHMARK(BM_MakeChallenge);

// A wrong answer of full size costs exactly what a right one does: the
// rounds run in full either way.
void BM_CheckAnswer(benchmark::State& state) {
  const auto difficulty = static_cast<std::uint32_t>(state.range(0));
  const auto challenge = rcbc::serve::PowChallenge::Make(difficulty).value();
  const rcbc::serve::BnPtr y(BN_new());
  BN_rand(y.get(), 1278, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  const std::string answer = "s." + rcbc::serve::EncodePowNumber(*y);
  for (auto _ : state) benchmark::DoNotOptimize(challenge.Accepts(answer));
}
BENCHMARK(BM_CheckAnswer)->Arg(500)->Arg(1500)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
