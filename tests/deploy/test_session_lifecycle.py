"""A session's processes end with it, however it ends, and a reward rotated
the way the kubelet updates a Secret's volume reaches the next game."""

import os
import pathlib
import shutil
import signal
import socket
import struct
import subprocess
import time

import pytest

from front import (MENU, ROOT, Server, descendants, free_port, reachable_folder, read_all,
                   read_until, run_solver, serve_env, wait_for)

CONFINEMENTS = [[], ["--no-namespaces"]]


def alive(pid):
  """Whether |pid| still runs (a zombie has ended)."""
  try:
    stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
  except OSError:
    return False
  return stat[stat.rindex(")") + 2] != "Z"


def first_menu(sock):
  assert read_until(sock, MENU).endswith(MENU)


@pytest.mark.parametrize("end", ["hangup", "idle-timeout", "drain"])
def test_no_process_of_a_session_outlives_it(exe, tmp_path, end):
  server = Server(exe, tmp_path, "--idle-timeout", "1")
  try:
    sock = server.connect()
    first_menu(sock)
    session = server.session_processes()
    assert len(session) == 2, session # the init and the service
    if end == "hangup": # a reset: the player is gone mid-game
      sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
      sock.close()
    elif end == "drain":
      server.signal(signal.SIGINT) # ends live games at once
    assert wait_for(lambda: not server.session_processes(), 5), server.session_processes()
    assert server.sessions(1)[0]["end"] == end
    sock.close()
  finally:
    server.stop()
  assert not any(alive(pid) for pid in session)


# The process started, or the server it forks, which the first passes
# signals to; either's death ends the front.
@pytest.mark.parametrize("killed", ["front", "server"])
def test_a_front_killed_outright_leaves_no_session_behind(exe, tmp_path, killed):
  server = Server(exe, tmp_path)
  sockets = [server.connect() for _ in range(3)]
  for sock in sockets:
    first_menu(sock)
  session = server.session_processes()
  assert len(session) == 6, session
  assert server.server_pid != server.pid
  front = descendants(server.pid)  # the server, the spawner and the sessions
  assert set(front.values()) == {"rcbc-server", "rcbc-spawner", "rcbc-init", "rcbc-challenge"}
  os.kill(server.pid if killed == "front" else server.server_pid, signal.SIGKILL)
  assert server.proc.wait(timeout=10) == (-signal.SIGKILL if killed == "front" else 128 + 9)
  assert wait_for(lambda: not any(alive(pid) for pid in front), 5), front
  for sock in sockets:
    sock.settimeout(5)
    assert read_all(sock) == b""
    sock.close()


def rotate(folder, text, generation):
  """Writes |text| the way the kubelet updates a Secret's volume: a new
  timestamped folder, the ..data link swapped to it atomically, the old
  folder removed. reward.txt stays a link to ..data/reward."""
  new = folder / f"..2026_12_15_{generation}"
  new.mkdir()
  (new / "reward").write_text(text)
  old = os.readlink(folder / "..data") if (folder / "..data").is_symlink() else None
  os.symlink(new.name, folder / "..data_tmp")
  os.rename(folder / "..data_tmp", folder / "..data")
  if old:
    shutil.rmtree(folder / old)


def solve(server, expected_reward_file):
  """Plays until it forges; fails unless the reward is the one in
  |expected_reward_file|."""
  done = run_solver(server, "--attempts", "30", "--total-timeout", "60",
           reward_file=expected_reward_file)
  assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("options", CONFINEMENTS)
def test_a_rotated_reward_reaches_the_next_game(exe, tmp_path, options):
  folder = reachable_folder()
  rotate(folder, "flag{the first reward}\n", 1)
  os.symlink("..data/reward", folder / "reward.txt") # where Server puts the reward
  # Server writes its own text through the link.
  server = Server(exe, tmp_path, *options, reward_folder=folder)
  try:
    rotate(folder, "flag{the rotated reward}\n", 2)
    solve(server, folder / "..data/reward")
    rotate(folder, "", 3) # read afresh by each game: now empty
    with server.connect() as sock:
      assert read_all(sock) == b"Error.\n"
  finally:
    server.stop()
  assert server.events("stderr")[-1]["line"] == "rcbc-challenge: the reward text is empty"


@pytest.mark.parametrize("options", CONFINEMENTS)
def test_a_reward_changed_in_place_reaches_the_next_game(exe, tmp_path, options):
  # The same file, rewritten to the same size, then closed to the sessions'
  # user and opened again: each game reads what the file holds when it starts.
  server = Server(exe, tmp_path, *options)
  try:
    solve(server, server.reward)
    text = server.reward.read_text()
    with open(server.reward, "r+", encoding="ascii") as file:
      file.write(text[:5] + "z" * (len(text) - 7) + "}\n")
    solve(server, server.reward)
    if os.geteuid() == 0: # the sessions run as 65534, apart from the file's owner
      server.reward.chmod(0o600)
      with server.connect() as sock:
        assert read_all(sock) == b"Error.\n"
      server.reward.chmod(0o644)
      solve(server, server.reward)
  finally:
    server.stop()


def play_through_drain(server, start_drain, while_draining):
  """With one game at its menu, runs |start_drain|, waits for the drain and
  runs |while_draining|, then plays the game to its end; gives the front's
  exit status."""
  sock = server.connect()
  first_menu(sock)
  start_drain()
  assert wait_for(lambda: server.events("drain"), 5)
  while_draining()
  sock.sendall(b"4\n")
  assert read_all(sock).endswith(b"Bye!\n")
  sock.close()
  return server.proc.wait(timeout=10)


def test_a_front_whose_spawner_dies_lets_live_games_end_then_stops_with_1(exe, tmp_path):
  server = Server(exe, tmp_path)
  def kill_the_spawner():
    spawner = [p for p, name in descendants(server.server_pid).items() if name == "rcbc-spawner"]
    assert len(spawner) == 1
    os.kill(spawner[0], signal.SIGKILL)

  def refuses():
    with pytest.raises(ConnectionRefusedError):
      server.connect()

  try:
    assert play_through_drain(server, kill_the_spawner, refuses) == 1
  finally:
    server.stop()
  assert server.events("stop")[0]["reason"] == "spawner-ended"
  assert "spawner" in server.errors_path.read_text()


def test_a_front_installed_without_its_spawner_says_so_and_does_not_start(exe):
  folder = reachable_folder()
  serve = shutil.copy2(ROOT / "build/rcbc-serve", folder)
  reward = folder / "reward.txt"
  reward.write_text("flag{x}\n")
  reward.chmod(0o644)
  done = subprocess.run([serve, "--exe", exe, "--port", str(free_port())], env=serve_env(reward),
                        capture_output=True, text=True, timeout=20)
  assert (done.returncode, done.stdout) == (1, "")
  assert f"the session spawner {folder}/rcbc-spawner is missing" in done.stderr, done.stderr


@pytest.mark.parametrize("options", CONFINEMENTS)
def test_one_sigterm_sent_to_every_process_drains_once(exe, tmp_path, options):
  # As systemd's control-group stop and `pkill -f` do: every process, the
  # sessions' inits and services included. The server gets it directly and
  # passed on, and a second SIGTERM would end the live game at once; the
  # sessions ignore it.
  server = Server(exe, tmp_path, *options)
  def signal_every_process():
    for pid in [server.pid, *descendants(server.pid)]:
      for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
        if sig == signal.SIGTERM or pid in server.session_processes():
          os.kill(pid, sig)

  try:
    assert play_through_drain(server, signal_every_process,
                              lambda: time.sleep(0.5)) == 0  # both copies read
  finally:
    server.stop()
  assert server.events("stop")[0]["reason"] == "drained"


def proc_status(pid):
  fields = dict(line.split(":", 1) for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines())
  return {k: v.split() for k, v in fields.items()}


@pytest.mark.parametrize("options", CONFINEMENTS)
def test_a_session_is_nobody_holds_nothing_and_goes_first_to_the_oom_killer(exe, tmp_path, options):
  server = Server(exe, tmp_path, *options)
  try:
    with server.connect() as sock:
      first_menu(sock)
      [service] = server.services()
      status = proc_status(service)
      score = lambda pid: pathlib.Path(f"/proc/{pid}/oom_score_adj").read_text().strip()
      session = set(server.session_processes())
      scores = {pid: score(pid) for pid in [*server.front_pids, *session]}
  finally:
    server.stop()
  if os.geteuid() == 0:  # a front of another user runs its sessions as itself
    # 65534 in a user namespace of its own; without, the first of --session-uids.
    own = "65534" if "--no-namespaces" not in options else "1879048192"
    assert status["Uid"] == [own] * 4 and status["Gid"] == [own] * 4, status
  assert all(int(status[f"Cap{kind}"][0], 16) == 0 for kind in ("Inh", "Prm", "Eff", "Bnd", "Amb")), status
  assert status["NoNewPrivs"] == ["1"] and status["Seccomp"] == ["2"], status
  assert {pid for pid, value in scores.items() if value == "1000"} == session


def test_without_namespaces_a_front_killed_outright_leaves_no_session_behind(exe, tmp_path):
  server = Server(exe, tmp_path, "--no-namespaces")
  sockets = [server.connect() for _ in range(2)]
  for sock in sockets:
    first_menu(sock)
  services = server.services()
  assert len(services) == 2
  os.kill(server.pid, signal.SIGKILL)
  assert server.proc.wait(timeout=10) == -signal.SIGKILL
  assert wait_for(lambda: not any(alive(pid) for pid in services), 5), services
  for sock in sockets:
    sock.close()
