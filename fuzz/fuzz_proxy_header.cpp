// libFuzzer target: the PROXY protocol header parser, split every way.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/serve_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = rcbc::fuzz::CheckProxyHeader(data, size);
  if (!problem.empty()) {
    (void)std::fprintf(stderr, "proxy header: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
