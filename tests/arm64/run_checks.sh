#!/usr/bin/env bash
# The checks scripts/arm64-vm.sh runs from the host against the booted arm64
# machine, whose forwarded ports it gives in RCBC_VM_GAME_PORT (the game,
# per-source caps off), RCBC_VM_SHORT_PORT (the same with --idle-timeout 2
# --time-limit 4, as tests/deploy's fixture), RCBC_VM_PROBE_PORT (the
# confinement probe), RCBC_VM_ROOT_PORT (the game, the front run as root),
# RCBC_VM_PROBE_NOCGROUP_PORT (the probe, its sessions without cgroups of
# their own) and RCBC_VM_HTTP_PORT (logs and live services); also
# RCBC_VM_REWARD_FILE (a copy of the machine's reward file) and
# RCBC_VM_NAMESPACES (on or off).
#
# The x86-64 suites' sessions are replayed over TCP with --remote: each test
# that plays through a front, or plays a session whose bytes and exit status
# a front passes on. Left out, with the reason:
set -euo pipefail
cd "$(dirname "$0")/../.."
python=/usr/bin/python3
http=http://127.0.0.1:$RCBC_VM_HTTP_PORT
blackbox_left_out=(
  # A reward text or file of the test's own, set in a local process's environment;
  # the solver below plays the forgery to the machine's reward file.
  test_sessions.py::test_forgery_earns_the_reward_line
  test_sessions.py::test_bad_reward_settings_stop_before_the_menu
  test_sessions.py::test_reward_file_loses_one_line_end_only
  # Standard input and output that are local pipes, not a connection.
  test_sessions.py::test_a_failing_read_is_an_error
  test_sessions.py::test_a_reader_that_went_away_ends_the_process_by_sigpipe
)
deploy_left_out=(
  test_serve.py::test_the_solver_spends_attempts_on_refused_connections_instead_of_dying  # its own front
  test_serve.py::test_the_service_error_stream_goes_to_the_log_not_the_player  # rewrites the reward file
  # qemu's user-mode network now and then loses one of a hundred connections
  # made at once: the front inside sends the menu, then sees a hang-up with
  # none of the player's bytes, while the player is still waiting. (Also,
  # with namespaces, a hundred sessions take longer than the test's 30 s to
  # start on the emulated processor.)
  test_serve.py::test_a_hundred_simultaneous_games_get_exactly_their_bytes
)
remote() {  # port, log name -> the pytest options for that front, in $options
  options=(--remote "127.0.0.1:$1" --remote-log "$http/logs/$2.jsonl"
           --remote-status "$http/cgi-bin/status" --remote-reward "$RCBC_VM_REWARD_FILE")
}
left_out() {  # folder, node ids -> their --deselect options, in $options
  local folder=$1
  shift
  for id in "$@"; do options+=(--deselect "$folder/$id"); done
}

echo "-- the solver, the live service's filter, the confinement probe"
$python -m pytest -q tests/arm64/test_vm.py
# test_socket.py, test_confinement.py, test_events.py and test_memory.py
# watch a local process: its handed socket, /proc, events descriptor, memory.
echo "-- black-box sessions, over TCP through the machine's front"
remote "$RCBC_VM_GAME_PORT" game
left_out tests/blackbox "${blackbox_left_out[@]}"
$python -m pytest -q tests/blackbox/test_sessions.py "${options[@]}"
echo "-- the front's sessions: limits, hang-ups, the solver"
remote "$RCBC_VM_SHORT_PORT" short
left_out tests/deploy "${deploy_left_out[@]}"
$python -m pytest -q tests/deploy/test_serve.py "${options[@]}"
echo "-- games a second inside the emulated machine (a sanity figure)"
$python tests/arm64/games_per_second.py "$RCBC_VM_GAME_PORT"

echo "-- how every session on the machine ended"
# A call missing from the arm64 allowlist ends a session by SIGSYS.
$python - "$http" <<'SUMMARY'
import collections, json, sys, urllib.request
ends = collections.Counter()
for front in ("game", "short", "probe", "root", "probe-nocgroup"):
    with urllib.request.urlopen(f"{sys.argv[1]}/logs/{front}.jsonl", timeout=20) as log:
        for line in log.read().decode().splitlines():
            entry = json.loads(line)
            if entry["event"] == "session":
                ends[entry["end"]] += 1
print(", ".join(f"{end}: {count}" for end, count in sorted(ends.items())))
sys.exit(1 if any(end.startswith("signal") for end in ends) else 0)
SUMMARY
