#!/usr/bin/env bash
# Builds the two container images with podman (or docker, if podman is not
# there): rcbc-challenge from deploy/Dockerfile and rcbc-healthcheck from
# deploy/healthcheck/Dockerfile, and prints their sizes and build times.
#
# Usage: scripts/images.sh [--local-base] [--base IMAGE]
#   --base IMAGE  the Debian 12 image both build from (default debian:bookworm-slim)
#   --local-base  make a Debian 12 base image here with mmdebstrap, from Debian's
#                 package mirror, for machines that reach no container registry
#                 (localhost/rcbc-base:bookworm; made once, then reused)
set -euo pipefail
cd "$(dirname "$0")/.."

base=debian:bookworm-slim
local_base=localhost/rcbc-base:bookworm
while (($#)); do
  case $1 in
    --base) base=$2; shift 2 ;;
    --local-base) base=$local_base; shift ;;
    *) echo "images: unknown option $1 (see the usage at the top of $0)" >&2; exit 2 ;;
  esac
done
engine=$(command -v podman || command -v docker || true)
if [[ -z $engine ]]; then
  echo "images: neither podman nor docker is installed; scripts/setup.sh installs podman" >&2
  exit 1
fi

if [[ $base == "$local_base" ]] && ! "$engine" image exists "$local_base" 2>/dev/null; then
  tar=$(mktemp --suffix=.tar)
  trap 'rm -f "$tar"' EXIT
  echo "images: making $local_base with mmdebstrap"
  # What Debian's slim images leave out: manuals, documentation, translations.
  mmdebstrap --quiet --variant=minbase \
    --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-include=/usr/share/doc/*/copyright' \
    --dpkgopt='path-exclude=/usr/share/locale/*' \
    --dpkgopt='path-exclude=/usr/share/info/*' \
    bookworm "$tar"
  "$engine" import --quiet "$tar" "$local_base" >/dev/null
fi

build() {
  local image=$1 dockerfile=$2 started log
  started=$(date +%s)
  log=$(mktemp)
  if ! "$engine" build --build-arg "BASE_IMAGE=$base" -f "$dockerfile" -t "$image" . >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "images: building $image from $dockerfile failed (the lines above)" >&2
    exit 1
  fi
  rm -f "$log"
  echo "images: $image built in $(($(date +%s) - started)) s from $base;" \
    "$("$engine" image inspect --format '{{.Size}}' "$image" | awk '{printf "%.1f MB", $1 / 1e6}')"
}
build localhost/rcbc-challenge deploy/Dockerfile
build localhost/rcbc-healthcheck deploy/healthcheck/Dockerfile
