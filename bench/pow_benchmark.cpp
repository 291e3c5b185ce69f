// What the proof of work costs the front: making a challenge, checking an
// answer at a given difficulty (d modular squarings of 1279 bits), and
// checking the operators' signed pass in its place, by key type.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <vector>

#include "serve/admission/pow_bypass.h"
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

// A signed pass over a challenge, checked as the front checks it: |type| 0
// an RSA key of 2048 bits (PKCS #1 v1.5), 1 ECDSA on P-256, 2 Ed25519. A
// good pass and a wrong one (another key's) cost alike.
void BM_CheckSignedPass(benchmark::State& state) {
  EVP_PKEY* key = state.range(0) == 0   ? EVP_RSA_gen(2048)
                  : state.range(0) == 1 ? EVP_EC_gen("P-256")
                                        : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  const std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PUBKEY(pem.get(), key);
  char* data = nullptr;
  const long length = BIO_get_mem_data(pem.get(), &data);
  const std::string text(data, static_cast<std::size_t>(length));
  std::string problem;
  const auto bypass = rcbc::serve::PowBypassKey::Load(text, problem).value();
  const std::string challenge = rcbc::serve::PowChallenge::Make(1500).value().Text();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = state.range(0) == 2 ? nullptr : EVP_sha256();
  std::size_t size = 0;
  const auto* tbs = reinterpret_cast<const unsigned char*>(challenge.data());
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, key);
  EVP_DigestSign(ctx, nullptr, &size, tbs, challenge.size());
  std::vector<unsigned char> signature(size);
  EVP_DigestSign(ctx, signature.data(), &size, tbs, challenge.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  std::string answer = "b.";
  for (std::size_t i = 0; i < size; ++i) {
    answer += "0123456789abcdef"[signature[i] >> 4];
    answer += "0123456789abcdef"[signature[i] & 15];
  }
  if (!bypass.Verifies(challenge, answer)) state.SkipWithError("the pass does not verify");
  state.SetLabel(bypass.Describe());
  for (auto _ : state) benchmark::DoNotOptimize(bypass.Verifies(challenge, answer));
}
BENCHMARK(BM_CheckSignedPass)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
