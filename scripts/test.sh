#!/usr/bin/env bash
# Sets the project up and runs every test:
#   1. the release build (a compiler warning fails it) and its unit,
#      black-box, socket, deploy, attack and benchmark-smoke tests
#      (Prometheus and haproxy among them);
#   2. the container images built (on a Debian base made here) and run with
#      podman and Debian's Docker: the service, the health check, the
#      restricted Kubernetes overlay, compose.yaml, the arm64 images, a push;
#   3. an arm64 cross build, its unit and black-box tests run under qemu-user;
#      the shipped arm64 build booted with Debian's arm64 kernel under
#      qemu-system-aarch64 and played from the host (scripts/arm64-vm.sh);
#   4. the same suite built with AddressSanitizer and UndefinedBehaviorSanitizer;
#   5. each libFuzzer target for RCBC_FUZZ_SECONDS (default 60) seconds;
#   6. clang-tidy over all the sources.
# Usage: scripts/test.sh [--quick | --stress N]
#   --quick     step 1 only
#   --stress N  steps 1 and 4 only, each run N times while stress-ng keeps
#               every core busy: a test that measures the machine rather than
#               the code fails here first. Ends with the count of runs passed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

sanitize_build() {
  cmake -S . -B build-sanitize -DCMAKE_CXX_COMPILER=clang++ -DRCBC_SANITIZE=ON >/dev/null
  cmake --build build-sanitize -j"$jobs"
}

if [[ ${1:-} == --stress ]]; then
  runs=${2:?usage: scripts/test.sh --stress N}
  scripts/setup.sh
  sanitize_build
  # One CPU hog per core, at the tests' own priority, for as long as the runs take.
  stress-ng --cpu "$jobs" --cpu-method matrixprod --quiet &
  hog=$!
  trap 'kill "$hog" 2>/dev/null; wait "$hog" 2>/dev/null || true' EXIT
  declare -A passed=([release]=0 [sanitizers]=0)
  for ((run = 1; run <= runs; run++)); do
    for stage in release sanitizers; do
      dir=build; [[ $stage == sanitizers ]] && dir=build-sanitize
      echo "== stress run $run of $runs: $stage"
      if ctest --test-dir "$dir" --output-on-failure -j"$jobs"; then
        passed[$stage]=$((passed[$stage] + 1))
      fi
    done
  done
  echo "stress: release ${passed[release]} of $runs passed, sanitizers ${passed[sanitizers]} of $runs passed"
  ((passed[release] == runs && passed[sanitizers] == runs))
  exit
fi

echo "== release build"
scripts/setup.sh -DRCBC_WERROR=ON  # a warning fails it
ctest --test-dir build --output-on-failure -j"$jobs"
if [[ ${1:-} == --quick ]]; then exit 0; fi

echo "== container images"
scripts/images.sh --local-base
/usr/bin/python3 -m pytest -q tests/images

echo "== arm64: unit and black-box tests under qemu-user"
# qemu-user cannot load a system-call filter for the program it runs, so
# this build leaves the filter out; the shipped build is played below.
arm64=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
cmake -S . -B build-arm64 "${arm64[@]}" -DRCBC_SYSCALL_FILTER=OFF -DRCBC_BENCH=ON >/dev/null
cmake --build build-arm64 -j"$jobs"
ctest --test-dir build-arm64 --output-on-failure -j"$jobs"

echo "== arm64: the shipped build, filter on, on an emulated arm64 machine"
scripts/arm64-vm.sh

echo "== sanitizers (ASan, UBSan)"
sanitize_build
ctest --test-dir build-sanitize --output-on-failure -j"$jobs"

echo "== fuzzing"
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DRCBC_FUZZ=ON -DRCBC_TESTS=OFF \
  -DRCBC_FUZZ_SECONDS="${RCBC_FUZZ_SECONDS:-60}" >/dev/null
cmake --build build-fuzz -j"$jobs"
ctest --test-dir build-fuzz --output-on-failure -j"$jobs"
for target in token_reader session proxy_header pow_answer; do
  echo "fuzz-${target//_/-}: $(grep -E '^#[0-9]+[[:space:]]+DONE' "build-fuzz/fuzz/$target/log" | tail -n 1)"
done

echo "== clang-tidy"
scripts/tidy.sh
