#ifndef RCBC_CHALLENGE_SIMD_H_
#define RCBC_CHALLENGE_SIMD_H_

// RCBC_WITH_AVX2_COPY marks a hot loop for an extra AVX2 copy, picked at load
// time where an x86-64 processor has AVX2; the executable still runs on any
// x86-64. Other targets (arm64's NEON is always there) compile the one copy.
#if defined(__x86_64__) && defined(__GNUC__)
#define RCBC_WITH_AVX2_COPY __attribute__((target_clones("avx2", "default")))
#else
#define RCBC_WITH_AVX2_COPY
#endif

#endif  // RCBC_CHALLENGE_SIMD_H_
