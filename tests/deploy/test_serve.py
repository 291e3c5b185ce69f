"""deploy/serve and solve/solve.py over loopback TCP, as organisers run them."""

import re
import threading
import time

from front import MENU, MESSAGE, WORD_HEX, Server, read_all, run_solver, wait_for

FULL_GAME = (f"2 {WORD_HEX}\n2 00\n2 00{WORD_HEX}\n3 {WORD_HEX}ff 0011223344556677\n").encode()
FULL_GAME_BYTES = re.compile(
  re.escape(MENU + MESSAGE) + rb"MAC: [0-9a-f]{16}\n" +
  re.escape(MENU + MESSAGE + b"Sorry.\n" + MENU + MESSAGE) + rb"MAC: [0-9a-f]{16}\n" +
  re.escape(MENU + MESSAGE + b"Enter MAC in hex: Verification failed.\n"))


def test_the_solver_forges_a_mac_over_tcp_and_the_log_tells_each_game(server):
  done = run_solver(server, "--attempts", "30", "--total-timeout", "60")
  assert done.returncode == 0, done.stderr
  assert "got the reward" in done.stdout
  attempts = int(re.search(r"in (\d+) attempt", done.stdout).group(1))
  games = server.sessions(attempts)
  # Every attempt spends three queries, gets three MACs and verifies once;
  # the last one forged.
  assert [(g["queries"], g["macs"], g["end"]) for g in games] == [(3, 3, "exit 0")] * attempts
  assert [g["verdict"] for g in games] == ["failed"] * (attempts - 1) + ["forged"]
  log = server.log_path.read_text()
  assert server.reward.read_text().strip() not in log


def test_the_solver_spends_attempts_on_refused_connections_instead_of_dying(exe, tmp_path):
  # The solver connects from 127.0.0.1, which is reserved by default and
  # then held to no cap: this run reserves nothing.
  server = Server(exe, tmp_path, "--max-per-source", "1", "--reserved-for", "none")
  try:
    held = server.connect() # the only game 127.0.0.1 may have, for now
    wait_for(lambda: server.services(), 5)
    threading.Timer(1.5, held.close).start()
    done = run_solver(server, "--total-timeout", "30")
    assert done.returncode == 0, done.stderr
    assert "Refused: too many games from your address at once" in done.stderr
    assert "Traceback" not in done.stderr
  finally:
    server.stop()
  # With nothing listening at all, every attempt fails, and the run says so.
  done = run_solver(server, "--attempts", "3", "--total-timeout", "10")
  assert done.returncode == 1 and "Traceback" not in done.stderr
  assert done.stderr.count("Connection refused") == 3, done.stderr


def test_a_hundred_simultaneous_games_get_exactly_their_bytes(server):
  # One source address each, in a /24 of its own, so that the per-source
  # and per-network caps are not what is tested.
  sockets = [server.connect(f"127.1.{i + 1}.1") for i in range(100)]
  results = [None] * len(sockets)

  def play(i):
    with sockets[i] as sock:
      sock.sendall(FULL_GAME)
      results[i] = read_all(sock)

  threads = [threading.Thread(target=play, args=(i,)) for i in range(len(sockets))]
  for t in threads:
    t.start()
  for t in threads:
    t.join(timeout=30)
  assert all(r is not None and FULL_GAME_BYTES.fullmatch(r) for r in results), \
    [r for r in results if r is None or not FULL_GAME_BYTES.fullmatch(r)][:1]
  games = server.sessions(100)
  assert all((g["queries"], g["macs"], g["verdict"]) == (3, 2, "failed") for g in games)
  assert all(g["bytes_in"] == len(FULL_GAME) and g["bytes_out"] == len(results[0])
        for g in games)


def test_a_player_who_hangs_up_mid_token_leaves_no_process(server):
  sock = server.connect()
  sock.sendall(b"2\n" + b"54" * 5000)
  assert wait_for(server.services, 2)
  sock.close()
  assert wait_for(lambda: not server.services(), 2)
  # The player closed with the menu unread: a reset, and the front ends the game.
  assert server.sessions(1)[0]["end"] == "hangup"


def test_an_idle_player_is_cut_off(server):
  with server.connect() as sock:
    start = time.monotonic()
    assert read_all(sock) == MENU # closed by the server, no more bytes
    assert 1.5 < time.monotonic() - start < 6
  assert wait_for(lambda: not server.services(), 2)
  assert server.sessions(1)[0]["end"] == "idle-timeout"


def test_a_busy_player_is_cut_off_at_the_time_limit(server):
  with server.connect() as sock:
    start = time.monotonic()
    sock.settimeout(0.5)
    closed = False
    while time.monotonic() - start < 10 and not closed:
      try:
        sock.sendall(b"1\n")
        closed = sock.recv(65536) == b""
      except TimeoutError:
        pass
      except (BrokenPipeError, ConnectionResetError):
        closed = True
      time.sleep(0.4)
    assert closed and 3.5 < time.monotonic() - start < 8
  assert wait_for(lambda: not server.services(), 2)
  assert server.sessions(1)[0]["end"] == "time-limit"


def test_the_service_error_stream_goes_to_the_log_not_the_player(server):
  server.reward.write_text("") # read by each new process: now empty
  with server.connect() as sock:
    assert read_all(sock) == b"Error.\n"
  game = server.sessions(1)[0]
  errors = server.events("stderr")
  assert [(e["session"], e["line"]) for e in errors] == \
    [(game["session"], "rcbc-challenge: the reward text is empty")]
  assert game["end"] == "exit 1"
