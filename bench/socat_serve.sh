#!/usr/bin/env bash
# The socat chain the project served with before rcbc-serve, kept only as the
# reference that bench/load.py measures the front against; not for hosting.
# One process per connection through socat, timeout and prlimit.
#
# Usage: REWARD_TEXT_FILE=/path/to/reward bench/socat_serve.sh [--address ADDR] [--port PORT]
#          [--max-children N] [--idle-timeout SECONDS] [--time-limit SECONDS]
#          [--memory-limit MIB] [--exe PATH]
#
# Defaults: loopback, port 1337, 100 connections at once, 60 s without traffic
# and 60 s in all per connection, 64 MiB of address space per process.
# Connections beyond --max-children wait in the listen queue until a running
# game ends; they are not refused. Children's standard error goes to this
# script's standard error, the server's log, never to the player.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

address=127.0.0.1
port=1337
max_children=100
idle_timeout=60
time_limit=60
memory_mib=64
exe=$root/build/rcbc-challenge

usage() { sed -n '5,9p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while (($# > 0)); do
  case $1 in
    --address) address=${2:?}; shift 2 ;;
    --port) port=${2:?}; shift 2 ;;
    --max-children) max_children=${2:?}; shift 2 ;;
    --idle-timeout) idle_timeout=${2:?}; shift 2 ;;
    --time-limit) time_limit=${2:?}; shift 2 ;;
    --memory-limit) memory_mib=${2:?}; shift 2 ;;
    --exe) exe=${2:?}; shift 2 ;;
    -h|--help) usage ;;
    *) echo "serve: unknown argument $1" >&2; usage ;;
  esac
done
for number in "$port" "$max_children" "$idle_timeout" "$time_limit" "$memory_mib"; do
  [[ $number =~ ^[1-9][0-9]*$ ]] || { echo "serve: not a positive whole number: $number" >&2; exit 2; }
done

if [[ -z ${REWARD_TEXT_FILE:-} || ! -r $REWARD_TEXT_FILE ]]; then
  echo "serve: set REWARD_TEXT_FILE to a readable file holding the reward text" >&2
  exit 2
fi
[[ -x $exe ]] || { echo "socat_serve: $exe is missing (scripts/setup.sh builds it)" >&2; exit 2; }
command -v socat >/dev/null || { echo "serve: socat is missing (scripts/setup.sh installs it)" >&2; exit 2; }

# socat splits its EXEC command at blanks and gives meaning to : , ! " ' and
# backslashes, so it is given only the executable's name, run from its folder.
exe=$(realpath "$exe")
exe_name=$(basename "$exe")
if [[ $exe_name =~ [^A-Za-z0-9._-] ]]; then
  echo "serve: the executable's name may hold only letters, digits, . _ and -" >&2
  exit 2
fi
cd "$(dirname "$exe")"

REWARD_TEXT_FILE=$(realpath "$REWARD_TEXT_FILE")
export REWARD_TEXT_FILE
unset REWARD_TEXT

echo "serve: listening on $address:$port (max $max_children connections)" >&2
# Each connection: socat's child runs timeout, which forks the service under
# prlimit. Limits: the wall time (SIGTERM, then SIGKILL a second later), the
# same number of CPU seconds, the address space, no core files, no file
# writes, no new processes; prlimit sets them in the process that becomes the
# service, after timeout has forked it. socat's -T closes a connection after
# that long without traffic either way. EXEC gives the child a socket pair
# for stdin and stdout, never a terminal.
#
# The log passes through a pipe: with no file writes allowed, a service whose
# standard error were the log file itself would be killed by SIGXFSZ as soon
# as it wrote a line there.
bytes=$((memory_mib * 1024 * 1024))
exec 2> >(exec cat >&2)
exec socat -d -d -T "$idle_timeout" \
  "TCP-LISTEN:$port,bind=$address,reuseaddr,fork,max-children=$max_children,backlog=128" \
  "EXEC:timeout --kill-after=1 $time_limit prlimit --as=$bytes --cpu=$time_limit --core=0 --fsize=0 --nproc=0 -- ./$exe_name"
