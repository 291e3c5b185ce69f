#!/usr/bin/env bash
# Builds what players download: dist/rcbc-challenge.tar.gz, holding the
# players' description (handout/README.md) and the proof-of-work solver
# (handout/pow.py), and nothing else: never the solver, the reward or the
# deployment. The archive is the same, byte for byte, on every run from the
# same sources (sorted names, one owner, fixed times, gzip without a name or
# time), so its checksum can be published and checked.
#
# Usage: scripts/handout.sh [--out DIR] [--flag-from FILE]
#   --out DIR         where to write (default dist/)
#   --flag-from FILE  also write DIR/challenge.yml: challenge.yml with the flag
#                     read from FILE as the service reads its reward (less one
#                     trailing line end), for `ctf challenge install` (ctfcli). dist/
#                     is never committed; the flag is never in the archive.
set -euo pipefail

flag_file=
out=
while (($#)); do
  case $1 in
    --flag-from) flag_file=$(realpath -m -- "$2"); shift 2 ;;
    --out) out=$(realpath -m -- "$2"); shift 2 ;;
    *) echo "handout: unknown option $1 (see the usage at the top of $0)" >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.."
out=${out:-dist}

name=rcbc-challenge
archive=$out/$name.tar.gz
# The files' time: the last commit that changed them, so that a new archive
# means new contents; outside a git checkout, the epoch.
epoch=$(git log -1 --format=%ct -- handout 2>/dev/null || true)
epoch=${epoch:-0}

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
install -d -m 0755 "$stage/$name"
install -m 0644 handout/README.md "$stage/$name/README.md"
install -m 0755 handout/pow.py "$stage/$name/pow.py"

mkdir -p "$out"
tar --create --format=ustar --sort=name --numeric-owner --owner=0 --group=0 \
    --mtime="@$epoch" --directory="$stage" "$name" | gzip -9 --no-name >"$archive.tmp"
mv "$archive.tmp" "$archive"
echo "handout: $archive $(sha256sum "$archive" | cut -d' ' -f1)"

if [[ -n $flag_file ]]; then
  if [[ ! -r $flag_file ]]; then
    echo "handout: cannot read the flag file $flag_file (--flag-from)" >&2
    exit 1
  fi
  # challenge.yml's paths are relative to the file: the archive sits beside it.
  FLAG_FILE=$flag_file python3 - challenge.yml "$out/challenge.yml" <<'EOF'
import os, sys, yaml
with open(sys.argv[1]) as f:
    challenge = yaml.safe_load(f)
# The flag exactly as the service reads the reward: the file less one
# trailing line end (LF or CR LF), and refused where the service refuses it.
with open(os.environ["FLAG_FILE"], "rb") as f:
    flag = f.read()
for end in (b"\r\n", b"\n"):
    if flag.endswith(end):
        flag = flag[: -len(end)]
        break
if not flag or b"\r" in flag or b"\n" in flag:
    sys.exit("handout: the flag file must hold one line of text, as the service reads it")
challenge["flags"] = [flag.decode()]
challenge["files"] = [os.path.basename(p) for p in challenge["files"]]
# The health check stays where it is: named from the new file's folder
# where that is in this checkout (dist/, which moves with it), absolutely
# where it is elsewhere (--out), so that it is found from there.
check = os.path.abspath(challenge["healthcheck"])
folder = os.path.dirname(os.path.abspath(sys.argv[2]))
inside = os.path.commonpath([folder, os.getcwd()]) == os.getcwd()
challenge["healthcheck"] = os.path.relpath(check, folder) if inside else check
fd = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w") as f:
    yaml.safe_dump(challenge, f, sort_keys=False)
EOF
  echo "handout: $out/challenge.yml, with the flag from $flag_file"
fi
