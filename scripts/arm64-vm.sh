#!/usr/bin/env bash
# Plays the shipped arm64 build on a real arm64 kernel: cross-builds the
# shipped configuration (system-call filter on) and the confinement probe,
# packs them with Debian's busybox-static:arm64 into an initramfs
# (tests/arm64/init is its first process), and boots it with Debian's arm64
# kernel under qemu-system-aarch64 (TCG). The fronts inside are reached
# through ports forwarded from the host's loopback.
#
# Usage: scripts/arm64-vm.sh             the checks (tests/arm64/run_checks.sh),
#                                        then power off
#        scripts/arm64-vm.sh --serve PORT   serve the game on 127.0.0.1:PORT
#                                        until stopped (Ctrl-C); the per-source
#                                        caps are off, as every player arrives
#                                        from qemu's one address
#
# Downloads (the kernel and busybox packages) are kept in
# build-arm64-vm/cache and reused. Environment: RCBC_VM_BOOT_SECONDS
# (default 180) bounds the boot up to the fronts listening, and
# RCBC_VM_CHECK_SECONDS (default 600) the checks.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# How the fronts inside confine sessions: "on" is the shipped default (the
# front makes each session's namespaces itself); "off" runs them with
# --no-namespaces (the system-call filter and the limits only), as on hosts
# that grant no user namespaces.
namespaces=on

serve_port=""
if [[ ${1:-} == --serve ]]; then
  serve_port=${2:?"--serve needs a port"}
  [[ $serve_port =~ ^[0-9]+$ ]] || { echo "arm64-vm: --serve takes a port number" >&2; exit 2; }
elif (($# > 0)); then
  sed -n '9,15s/^# \{0,1\}//p' "$0" >&2
  exit 2
fi

out=$root/build-arm64-vm
cache=$out/cache
mkdir -p "$cache"
log() { echo "arm64-vm: $*"; }
started=$(date +%s.%N)
elapsed() { awk -v now="$(date +%s.%N)" -v then="$1" 'BEGIN { printf "%.1f", now - then }'; }

# 1. The shipped arm64 build and the probe, built as the tests build it.
log "building the shipped arm64 configuration in build-arm64-shipped"
toolchain=()  # given once: cmake warns when a configured tree is given it again
[[ -f build-arm64-shipped/CMakeCache.txt ]] ||
  toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
if ! { cmake -S . -B build-arm64-shipped "${toolchain[@]}" -DRCBC_TESTS=OFF &&
       cmake --build build-arm64-shipped -j"$(nproc)" --target rcbc-challenge rcbc-serve rcbc-spawner; } \
     >"$out/build.log" 2>&1; then
  tail -n 30 "$out/build.log" >&2
  echo "arm64-vm: the arm64 build failed (all of it in $out/build.log)" >&2
  exit 1
fi
mkdir -p "$out/probe"
if [[ ! $out/probe/rcbc-challenge -nt tests/confinement_probe.cpp ]]; then
  aarch64-linux-gnu-g++ -std=c++20 -O2 -static tests/confinement_probe.cpp \
    -o "$out/probe/rcbc-challenge"
fi

# 2. Debian's arm64 kernel and busybox, downloaded once.
fetch() {  # package (arm64) -> folder it is unpacked in, printed
  local package=$1 dir=$cache/$1
  if [[ ! -f $dir/.unpacked ]]; then
    rm -rf "$dir" && mkdir -p "$dir/deb"
    (cd "$dir/deb" && apt-get download -q -o APT::Sandbox::User=root "$package:arm64" >/dev/null) ||
      { echo "arm64-vm: cannot download $package:arm64 (is the arm64 architecture added? scripts/setup.sh adds it)" >&2; exit 1; }
    dpkg-deb -x "$dir"/deb/*.deb "$dir/root"
    touch "$dir/.unpacked"
  fi
  echo "$dir/root"
}
# linux-image-arm64 only depends on the versioned package that holds the kernel.
kernel_package=$(apt-cache depends linux-image-arm64:arm64 | sed -n 's/^ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -n 1)
[[ -n $kernel_package ]] || { echo "arm64-vm: apt knows no linux-image-arm64:arm64; run apt-get update" >&2; exit 1; }
kernel_root=$(fetch "$kernel_package")
busybox_root=$(fetch busybox-static)
kernel=$(echo "$kernel_root"/boot/vmlinuz-*)
modules=$(echo "$kernel_root"/lib/modules/*/kernel)

# 3. The initramfs.
reward_text="flag{arm64 on a real kernel, emulated!}"
stage=$out/initramfs
rm -rf "$stage"
mkdir -p "$stage"/{bin,lib/modules,etc,opt/rcbc,opt/probe,cgi-bin}
cp "$busybox_root/bin/busybox" "$stage/bin/"
cp tests/arm64/init "$stage/init"
cp tests/arm64/cgi-bin/* "$stage/cgi-bin/"
for module in drivers/virtio/virtio_mmio net/core/failover drivers/net/net_failover drivers/net/virtio_net; do
  cp "$modules/$module.ko" "$stage/lib/modules/"
done
cp build-arm64-shipped/rcbc-challenge build-arm64-shipped/rcbc-serve build-arm64-shipped/rcbc-spawner \
  "$stage/opt/rcbc/"
cp "$out/probe/rcbc-challenge" "$stage/opt/probe/"
# rcbc-serve is dynamic: the loader and the libraries it was linked with,
# and theirs in turn.
needed() { aarch64-linux-gnu-readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
mapfile -t todo < <(needed build-arm64-shipped/rcbc-serve)
while ((${#todo[@]} > 0)); do
  library=${todo[0]}
  todo=("${todo[@]:1}")
  [[ -e $stage/lib/$library ]] && continue
  cp -L "$(aarch64-linux-gnu-g++ -print-file-name="$library")" "$stage/lib/$library"
  mapfile -t -O "${#todo[@]}" todo < <(needed "$stage/lib/$library")
done
echo "$reward_text" >"$stage/opt/rcbc/reward"
echo "$reward_text" >"$out/reward"
# The fronts run as the shipped image's user (deploy/Dockerfile).
printf 'root:x:0:0::/:/bin/sh\nplayer:x:10001:10001::/:/bin/false\nnobody:x:65534:65534::/:/bin/false\n' \
  >"$stage/etc/passwd"
printf 'root:x:0:\nplayer:x:10001:\nnogroup:x:65534:\n' >"$stage/etc/group"
(cd "$stage" && find . | cpio -o -H newc -R 0:0 --quiet | gzip -1) >"$out/initramfs.cpio.gz"
log "initramfs ready ($(du -h "$out/initramfs.cpio.gz" | cut -f1)), $(elapsed "$started") s since start"

# 4. The machine.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
game_port=${serve_port:-$(free_port)}
short_port=$(free_port)
probe_port=$(free_port)
root_port=$(free_port)
probe_nocgroup_port=$(free_port)
http_port=$(free_port)
console=$out/console.log
: >"$console"
forward="hostfwd=tcp:127.0.0.1:$game_port-:1337,hostfwd=tcp:127.0.0.1:$short_port-:1338"
forward+=",hostfwd=tcp:127.0.0.1:$probe_port-:1339,hostfwd=tcp:127.0.0.1:$root_port-:1340"
forward+=",hostfwd=tcp:127.0.0.1:$probe_nocgroup_port-:1341,hostfwd=tcp:127.0.0.1:$http_port-:8080"
booted=$(date +%s.%N)
qemu-system-aarch64 -M virt -cpu max -smp 2 -m 512 -display none -monitor none \
  -serial "file:$console" -kernel "$kernel" -initrd "$out/initramfs.cpio.gz" \
  -append "console=ttyAMA0 quiet panic=-1 rcbc.namespaces=$namespaces" -no-reboot \
  -netdev "user,id=net,$forward" -device virtio-net-device,netdev=net &
qemu=$!
stop_machine() {
  if kill -0 "$qemu" 2>/dev/null; then
    curl_power_off || true
    for _ in $(seq 50); do kill -0 "$qemu" 2>/dev/null || break; sleep 0.1; done
    kill "$qemu" 2>/dev/null || true
  fi
  wait "$qemu" 2>/dev/null || true
}
curl_power_off() {
  python3 -c "import urllib.request as u; u.urlopen('http://127.0.0.1:$http_port/cgi-bin/poweroff', timeout=5).read()" \
    >/dev/null 2>&1
}
trap stop_machine EXIT

boot_seconds=${RCBC_VM_BOOT_SECONDS:-180}
deadline=$(($(date +%s) + boot_seconds))
until grep -q '^rcbc-vm: ready' "$console"; do
  failure=$(grep -m1 '^rcbc-vm: FAILED' "$console" || true)
  if [[ -n $failure ]] || ! kill -0 "$qemu" 2>/dev/null || (($(date +%s) > deadline)); then
    last=$(grep '^rcbc-vm: ' "$console" | tail -n 1 || true)
    if [[ -n $failure ]]; then
      what=${failure#rcbc-vm: }
    elif [[ -z $last ]]; then
      what="the kernel did not reach the init script (no 'rcbc-vm:' line on the console)"
    else
      what="the fronts were not all listening; the last step seen: ${last#rcbc-vm: }"
    fi
    ! kill -0 "$qemu" 2>/dev/null && what+="; qemu-system-aarch64 has exited"
    echo "arm64-vm: the machine did not come up within $boot_seconds s (RCBC_VM_BOOT_SECONDS): $what" >&2
    echo "arm64-vm: the console's last lines ($console):" >&2
    tail -n 20 "$console" >&2
    exit 1
  fi
  sleep 0.2
done
boot_time=$(elapsed "$booted")
grep '^rcbc-vm: ' "$console" | sed 's/^/  /'
log "booted and serving in $boot_time s (namespaces=$namespaces)"

if [[ -n $serve_port ]]; then
  log "play with: nc 127.0.0.1 $serve_port   (or solve/solve.py --host 127.0.0.1 --port $serve_port)"
  log "the front's log: http://127.0.0.1:$http_port/logs/game.jsonl; Ctrl-C powers the machine off"
  trap 'exit 0' INT TERM
  wait "$qemu"
  exit 0
fi

checks_started=$(date +%s.%N)
check_seconds=${RCBC_VM_CHECK_SECONDS:-600}
timeout "$check_seconds" env RCBC_VM_GAME_PORT="$game_port" RCBC_VM_SHORT_PORT="$short_port" \
  RCBC_VM_PROBE_PORT="$probe_port" RCBC_VM_ROOT_PORT="$root_port" RCBC_VM_HTTP_PORT="$http_port" RCBC_VM_REWARD_FILE="$out/reward" \
  RCBC_VM_PROBE_NOCGROUP_PORT="$probe_nocgroup_port" \
  RCBC_VM_NAMESPACES="$namespaces" \
  tests/arm64/run_checks.sh ||
  { echo "arm64-vm: the checks failed or took over $check_seconds s (RCBC_VM_CHECK_SECONDS)" >&2; exit 1; }
log "checks passed in $(elapsed "$checks_started") s; boot $boot_time s; whole run $(elapsed "$started") s"
