#!/usr/bin/env bash
# Builds the two container images with podman or Docker: rcbc-challenge from
# deploy/Dockerfile and rcbc-healthcheck from deploy/healthcheck/Dockerfile,
# tagged with a version and `latest`, and prints their sizes and build times.
#
# Usage: scripts/images.sh [--engine podman|docker] [--base IMAGE | --local-base]
#                          [--platform LIST] [--version V] [--push REPOSITORY]
#                          [--network MODE]
#   --engine E       podman or docker (default: podman where installed, else docker)
#   --base IMAGE     the Debian 12 image both build from (default: the digest
#                    deploy/Dockerfile pins)
#   --local-base     make the base here with mmdebstrap from Debian's package
#                    mirror, for machines that reach no container registry:
#                    localhost/rcbc-base:bookworm (made once, then reused) and,
#                    for a linux/arm64 target, localhost/rcbc-base:bookworm-arm64,
#                    a runtime base of unpacked packages that needs no emulator
#   --platform LIST  linux/amd64, linux/arm64 or both, comma-separated (default:
#                    the build host's). Neither image runs a program of the
#                    target's while building, so no emulator is needed.
#   --version V      the version tag (default: `git describe --tags --always --dirty`)
#   --network MODE   the network the build's commands run in (`host` where the
#                    engine's own bridge reaches no package mirror)
#   --push REPO      also tag REPO/rcbc-challenge:V (and the health check) and
#                    push them; for several platforms, a manifest list under V
#                    and one image per platform under V-ARCH. Keep the health
#                    check's registry private: its image holds the solution.
# Images are named rcbc-challenge:V-ARCH for each platform; for the build
# host's platform alone also rcbc-challenge:V and :latest (podman shows them
# as localhost/rcbc-challenge); for several, V is a manifest list (podman;
# Docker makes it when pushing).
set -euo pipefail
cd "$(dirname "$0")/.."

engine=
base=
local_base=false
platforms=
version=
push=
network=
while (($#)); do
  case $1 in
    --engine) engine=$2; shift 2 ;;
    --base) base=$2; shift 2 ;;
    --local-base) local_base=true; shift ;;
    --platform) platforms=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --push) push=${2%/}; shift 2 ;;
    --network) network=$2; shift 2 ;;
    *) echo "images: unknown option $1 (see the usage at the top of $0)" >&2; exit 2 ;;
  esac
done

engine=${engine:-$(command -v podman >/dev/null && echo podman || echo docker)}
case $engine in
  podman|docker) ;;
  *) echo "images: --engine is podman or docker, not $engine" >&2; exit 2 ;;
esac
if ! command -v "$engine" >/dev/null; then
  package=$engine; [[ $engine == docker ]] && package=docker.io
  echo "images: $engine is not installed; apt-get install $package installs it" >&2
  exit 1
fi
host_arch=$(dpkg --print-architecture)
platforms=${platforms:-linux/$host_arch}
classic=false
if [[ $engine == docker ]]; then
  # BuildKit where the client has it: built in before Docker 23, through the
  # buildx plugin since (which refuses DOCKER_BUILDKIT=1 without it).
  # Otherwise the classic builder, which sets no platform arguments (they are
  # given below) and builds for this host only.
  client=$(docker --version | sed -n 's/^Docker version \([0-9]*\)\..*/\1/p')
  if docker buildx version >/dev/null 2>&1 || ((${client:-0} < 23)); then
    export DOCKER_BUILDKIT=1
  else
    export DOCKER_BUILDKIT=0
    classic=true
    if [[ $platforms != "linux/$host_arch" ]]; then
      echo "images: Docker $client's classic builder (no buildx) builds for linux/$host_arch only;" \
        "install buildx (docker-buildx) or use podman for $platforms" >&2
      exit 1
    fi
  fi
fi
version=${version:-$(git describe --tags --always --dirty 2>/dev/null || echo dev)}
revision=$(git rev-parse HEAD 2>/dev/null || echo unknown)

image_exists() {
  if [[ $engine == podman ]]; then podman image exists "$1"; else docker image inspect "$1" >/dev/null 2>&1; fi
}

# Imports an mmdebstrap tarball as IMAGE for ARCH, unless it is there already.
make_local_base() {
  local image=$1 arch=$2 tar
  shift 2
  image_exists "$image" && return
  tar=$(mktemp --suffix=.tar)
  echo "images: making $image with mmdebstrap"
  # What Debian's slim images leave out: manuals, documentation, translations.
  mmdebstrap --quiet --arch="$arch" \
    --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-include=/usr/share/doc/*/copyright' \
    --dpkgopt='path-exclude=/usr/share/locale/*' \
    --dpkgopt='path-exclude=/usr/share/info/*' \
    "$@" bookworm "$tar"
  if [[ $engine == podman ]]; then
    podman import --quiet --arch "$arch" "$tar" "$image" >/dev/null
  else
    docker import --platform "linux/$arch" "$tar" "$image" >/dev/null
  fi
  rm -f "$tar"
}

build_base=
if $local_base; then
  base=localhost/rcbc-base:bookworm
  build_base=$base
  make_local_base "$base" "$host_arch" --variant=minbase
fi

build() {
  local image=$1 dockerfile=$2 platform=$3 runtime_base=$4 tag started log args
  tag=$image:$version-${platform#linux/}
  started=$(date +%s)
  log=$(mktemp)
  # podman 4 leaves BUILDPLATFORM unset where FROM reads it: give it.
  args=(--platform "$platform" --build-arg "BUILDPLATFORM=linux/$host_arch"
        --build-arg "VERSION=$version" --build-arg "REVISION=$revision")
  if $classic; then args+=(--build-arg "TARGETPLATFORM=$platform"); fi
  if [[ -n $network ]]; then args+=(--network "$network"); fi
  if [[ -n $runtime_base ]]; then args+=(--build-arg "BASE_IMAGE=$runtime_base"); fi
  if [[ -n $build_base ]]; then args+=(--build-arg "BUILD_BASE_IMAGE=$build_base"); fi
  if ! "$engine" build "${args[@]}" -f "$dockerfile" -t "$tag" . >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "images: building $tag from $dockerfile failed (the lines above)" >&2
    exit 1
  fi
  rm -f "$log"
  echo "images: $tag built in $(($(date +%s) - started)) s from ${runtime_base:-the pinned base};" \
    "$("$engine" image inspect --format '{{.Size}}' "$tag" | awk '{printf "%.1f MB", $1 / 1e6}')"
  built+=("$tag")
}

built=()
IFS=, read -ra targets <<<"$platforms"
for platform in "${targets[@]}"; do
  case $platform in
    linux/amd64|linux/arm64) ;;
    *) echo "images: --platform takes linux/amd64 and linux/arm64, not $platform" >&2; exit 2 ;;
  esac
  runtime_base=$base
  if $local_base && [[ $platform != "linux/$host_arch" ]]; then
    # Only what the runtime stage needs, unpacked without running any of
    # the packages' scripts: nothing of the foreign platform is executed.
    arch=${platform#linux/}
    runtime_base=localhost/rcbc-base:bookworm-$arch
    make_local_base "$runtime_base" "$arch" --variant=extract \
      --include=base-files,base-passwd,libc6,libgcc-s1,libstdc++6,bash,coreutils
  fi
  build rcbc-challenge deploy/Dockerfile "$platform" "$runtime_base"
  build rcbc-healthcheck deploy/healthcheck/Dockerfile "$platform" "$runtime_base"
done

# One name for all platforms: a plain tag for one, a manifest list for several.
names=()
for image in rcbc-challenge rcbc-healthcheck; do
  mine=()
  for tag in "${built[@]}"; do [[ $tag == "$image:"* ]] && mine+=("$tag"); done
  ((${#mine[@]})) || continue
  if [[ $platforms == "linux/$host_arch" ]]; then
    "$engine" tag "${mine[0]}" "$image:$version"
    "$engine" tag "${mine[0]}" "$image:latest"
  elif ((${#targets[@]} == 1)); then
    :  # another platform alone: only its V-ARCH name, never this host's latest
  elif [[ $engine == podman ]]; then
    # The name is free for the list: no earlier list, nor a single image
    # that an earlier one-platform run tagged with it.
    podman manifest rm "$image:$version" >/dev/null 2>&1 ||
      podman untag "$image:$version" "$image:$version" >/dev/null 2>&1 || true
    podman manifest create "$image:$version" >/dev/null
    for tag in "${mine[@]}"; do podman manifest add "$image:$version" "containers-storage:localhost/$tag" >/dev/null; done
  fi
  names+=("$image")
done

if [[ -n $push ]]; then
  for image in "${names[@]}"; do
    for tag in "${built[@]}"; do
      [[ $tag == "$image:"* ]] || continue
      "$engine" tag "$tag" "$push/$tag"
      "$engine" push "$push/$tag"
    done
    if [[ $platforms == "linux/$host_arch" ]]; then
      "$engine" tag "$image:$version" "$push/$image:$version"
      "$engine" push "$push/$image:$version"
    elif ((${#targets[@]} == 1)); then
      continue
    elif [[ $engine == podman ]]; then
      podman manifest push --all "$image:$version" "docker://$push/$image:$version"
    else
      refs=()
      for tag in "${built[@]}"; do [[ $tag == "$image:"* ]] && refs+=("$push/$tag"); done
      docker manifest create --amend "$push/$image:$version" "${refs[@]}"
      docker manifest push "$push/$image:$version"
    fi
    echo "images: pushed $push/$image:$version"
  done
fi
