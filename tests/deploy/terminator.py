"""Debian's haproxy terminating TLS in front of the front, as
deploy/haproxy/rcbc-tls.cfg sets it up: the tests and bench/tls_hop.py run
that file, on loopback ports and with a certificate made for the occasion."""

import pathlib
import shutil
import subprocess

from front import ROOT, wait_for

HAPROXY = shutil.which("haproxy") or shutil.which("haproxy", path="/usr/sbin:/usr/local/sbin")
OPENSSL = shutil.which("openssl")
RECIPE = ROOT / "deploy/haproxy/rcbc-tls.cfg"
# Debian's haproxy package installs this file; the recipe is appended to it.
DEBIAN_CONFIG = pathlib.Path("/etc/haproxy/haproxy.cfg")
# The name the recipe routes to the challenge, and the names its certificate
# is for in these tests.
NAME = "rcbc.ctf.example.org"
CERTIFICATE_NAMES = "DNS:*.ctf.example.org"
KEYS = {"ec": ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"],
        "rsa": ["-newkey", "rsa:2048"]}


def missing():
    """Why these cannot run here, or None."""
    if HAPROXY is None or OPENSSL is None:
        return "haproxy and openssl are needed (scripts/setup.sh installs them)"
    if not DEBIAN_CONFIG.is_file():
        return f"{DEBIAN_CONFIG} is missing: the recipe is tested with Debian's haproxy package"
    return None


def listening(port):
    """Whether something listens on 127.0.0.1:|port|, read from the kernel's
    table: neither connecting (that would reach the front as a game) nor
    binding (that would race haproxy's own bind)."""
    wanted = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as table:
        return any(fields[1] == wanted and fields[3] == "0A"  # LISTEN
                   for fields in (line.split() for line in table.readlines()[1:]))


def make_certificate(folder, key="ec"):
    """A self-signed certificate for *.ctf.example.org, made now and good for
    a day, in the folder haproxy is given (one PEM of certificate and key, as
    `crt` wants); gives the certificate alone, for clients to trust. The
    private key is never kept beyond the test's folder."""
    folder = pathlib.Path(folder)
    certs = folder / "certs"
    certs.mkdir(parents=True)
    key_path, cert_path = folder / "key.pem", folder / "cert.pem"
    subprocess.run([OPENSSL, "req", "-x509", *KEYS[key], "-nodes", "-days", "1",
                    "-subj", "/CN=ctf.example.org", "-addext", f"subjectAltName={CERTIFICATE_NAMES}",
                    "-keyout", str(key_path), "-out", str(cert_path)],
                   check=True, capture_output=True)
    (certs / "ctf.pem").write_bytes(cert_path.read_bytes() + key_path.read_bytes())
    key_path.unlink()
    return cert_path, certs


def debian_sections():
    """Debian's own global and defaults sections, less what a process started
    by a test cannot do (chroot, change user, daemonise, the system's stats
    socket), its log sent to standard output instead of /dev/log: its TLS
    settings (TLS 1.2 and up, its ciphers) and its defaults (mode http, 50 s
    timeouts) are the ones the recipe must work with."""
    lines, logged = [], False
    for line in DEBIAN_CONFIG.read_text().splitlines():
        words = line.split()
        if words[:1] in (["chroot"], ["user"], ["group"], ["daemon"]) or words[:2] == ["stats", "socket"]:
            continue
        if words[:1] == ["log"] and words[1:2] != ["global"]:
            if not logged:
                lines.append("    log stdout format raw local0")
                logged = True
            continue
        lines.append(line)
    return "\n".join(lines) + "\n"


def recipe(tls_port, front_port, certs, header="send-proxy-v2"):
    """deploy/haproxy/rcbc-tls.cfg on these ports and this folder of
    certificates, its header option replaced by |header|; each place changed
    must be there once, so that the file cannot drift from what is tested."""
    text = RECIPE.read_text()
    for old, new in (("bind :443 ", f"bind 127.0.0.1:{tls_port} "),
                     ("crt /etc/haproxy/certs/", f"crt {certs}/"),
                     ("server front 127.0.0.1:1337", f"server front 127.0.0.1:{front_port}")):
        assert text.count(old) == 1, f"{RECIPE} no longer holds {old!r} once"
        text = text.replace(old, new)
    if header != "send-proxy-v2":
        assert text.count(" send-proxy-v2\n") == 1, text
        text = text.replace(" send-proxy-v2\n", f" {header}\n")
    return text


def plain_frontend(port):
    """A frontend that passes TCP, no TLS, to the recipe's backend: the hop
    through the same haproxy with nothing to decrypt."""
    return (f"\nfrontend ctf_tcp\n    mode tcp\n    option tcplog\n    timeout client 11m\n"
            f"    bind 127.0.0.1:{port}\n    default_backend rcbc\n")


class Terminator:
    """haproxy -db (in the foreground, where it can be stopped) with Debian's
    sections and |config| after them, and |options| (-W: a master process
    that reloads on SIGUSR2, as Debian's unit runs it); its log in
    haproxy.txt."""

    def __init__(self, folder, config, ports, options=()):
        folder = pathlib.Path(folder)
        self.config_path = folder / "haproxy.cfg"
        self.config_path.write_text(debian_sections() + "\n" + config)
        self.log_path = folder / "haproxy.txt"
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([HAPROXY, "-db", *options, "-f", str(self.config_path)],
                                         stdout=log, stderr=log)
        self.pid = self.proc.pid
        if not wait_for(lambda: all(listening(p) for p in ports) or self.proc.poll() is not None, 10) \
                or self.proc.poll() is not None:
            self.stop()
            raise RuntimeError(f"haproxy did not start: {self.log()}")

    def log(self):
        return self.log_path.read_text()

    def signal(self, number):
        self.proc.send_signal(number)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=10)
