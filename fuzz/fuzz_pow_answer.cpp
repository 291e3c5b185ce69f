// libFuzzer target: proof-of-work answers, decoded and checked, against a
// decoder and a check written beside it.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/serve_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = rcbc::fuzz::CheckPowAnswer(data, size);
  if (!problem.empty()) {
    (void)std::fprintf(stderr, "pow answer: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
