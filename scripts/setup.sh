#!/usr/bin/env bash
# Installs what the project needs from Debian's packages (only what is
# missing) and builds it in build/.
#
# Usage: scripts/setup.sh [--play | --service-only] [extra cmake arguments]
#   --play          just what building and playing the game needs: the game alone
#   --service-only  what building the game and its hosting front needs, no tests
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ make cmake pkg-config libssl-dev libseccomp-dev)  # the game
cmake_args=(-DRCBC_WERROR=OFF)  # warnings fail only where asked: scripts/test.sh
targets=()
if [[ ${1:-} == --play ]]; then
  shift
  cmake_args+=(-DRCBC_TESTS=OFF)
  targets+=(--target rcbc-challenge)
elif [[ ${1:-} == --service-only ]]; then
  shift
  cmake_args+=(-DRCBC_TESTS=OFF)
else
  cmake_args+=(-DRCBC_TESTS=ON)  # even where an earlier run left them off
  packages+=(
    libgtest-dev libbenchmark-dev python3 python3-pytest  # tests
    openssl time                                          # benchmark scripts
    stress-ng                                             # scripts/test.sh --stress
    socat python3-yaml python3-gmpy2 haproxy              # the reference server, manifest checks, the solver, a real balancer
    python3-pwntools                                      # a player's TLS client, through haproxy
    podman runc catatonit uidmap slirp4netns mmdebstrap   # the container images and their tests
    docker.io docker-compose docker-registry              # the images under Docker, compose.yaml, publishing
    g++-aarch64-linux-gnu qemu-user                       # the arm64 build, run under emulation
    qemu-system-arm cpio                                  # the arm64 machine (scripts/arm64-vm.sh)
    libssl-dev:arm64 libseccomp-dev:arm64 libgtest-dev:arm64 libbenchmark-dev:arm64
    clang libclang-rt-14-dev clang-tidy                   # sanitizers, fuzzers, clang-tidy
    prometheus                                            # the metrics test, promtool for the alert rules
    systemd                                               # systemd-analyze verify for deploy/systemd
    apparmor jq                                           # parsing deploy/apparmor; the guide's log lines
  )
  # `kubectl kustomize` renders deploy/k8s; any kubectl already here will do.
  if ! command -v kubectl >/dev/null; then packages+=(kubernetes-client); fi
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if ((${#missing[@]} > 0)); then
  echo "Installing: ${missing[*]}"
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  # arm64 libraries beside the native ones (Debian's multi-arch).
  if [[ " ${missing[*]}" == *:arm64* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${sudo[@]}" dpkg --add-architecture arm64
  fi
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "${cmake_args[@]}" "$@" >/dev/null
cmake --build build -j"$(nproc)" "${targets[@]}"
