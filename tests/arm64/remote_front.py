"""A front that is already running elsewhere (the arm64 machine's, through
forwarded ports), offered to the deploy tests in place of the one
tests/deploy/front.py starts: its port, its JSON log from the moment this
object is made, and its live services, read over HTTP."""

import json
import socket
import time
import urllib.request


def fetch(url):
    with urllib.request.urlopen(url, timeout=20) as answer:
        return answer.read().decode()


def whole_lines(text):
    """The lines of a log read while the front may be writing its last one:
    only those that have their line end."""
    return text.split("\n")[:-1]


def live_services(status_url):
    """{pid: {"Seccomp": ..., "NoNewPrivs": ...}} of every live service on the
    machine, from its /cgi-bin/status (grep -H lines of their /proc status)."""
    found = {}
    for line in fetch(status_url).splitlines():
        path, key, value = line.split(":", 2)
        found.setdefault(int(path.split("/")[2]), {})[key] = value.strip()
    return found


class RemoteLog:
    """The front's log lines written since |skip| lines, read like a file."""

    def __init__(self, url, skip):
        self.url, self.skip = url, skip

    def read_text(self):
        return "".join(line + "\n" for line in whole_lines(fetch(self.url))[self.skip:])


class RemoteServer:
    def __init__(self, address, log_url, status_url, reward_file):
        host, port = address.rsplit(":", 1)
        self.host, self.port = host, int(port)
        self.reward = reward_file
        self.log_path = RemoteLog(log_url, len(whole_lines(fetch(log_url))))
        self.status_url = status_url

    def connect(self, source="127.0.0.1"):
        # Generous: a hundred games at once take a while on an emulated machine.
        return socket.create_connection((self.host, self.port), timeout=180,
                                        source_address=(source, 0))

    def log(self):
        return [json.loads(line) for line in self.log_path.read_text().splitlines()]

    def events(self, kind):
        return [entry for entry in self.log() if entry["event"] == kind]

    def sessions(self, count, seconds=10):
        """Waits for |count| session lines and gives them all."""
        deadline = time.monotonic() + seconds
        while len(found := self.events("session")) < count and time.monotonic() < deadline:
            time.sleep(0.1)
        assert len(found) >= count, found
        return found

    def services(self, patience=10):
        """The process ids of every live service on the machine. A session
        takes a while to start on an emulated machine: none found is asked
        again for up to |patience| seconds; any found are told at once."""
        deadline = time.monotonic() + patience
        while not (found := list(live_services(self.status_url))):
            if time.monotonic() > deadline:
                break
            time.sleep(0.2)
        return found

    def stop(self):
        pass  # the machine's owner stops it
