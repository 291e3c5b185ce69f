"""The documents' claims that drift without anyone noticing: the front's
options and their defaults, the log's events, the stages of scripts/test.sh,
and every file, option and metric the documents name."""

import pathlib
import re
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[2]


def section(path, heading):
    """The text under |heading| (a whole heading line) up to the next heading
    of the same or a higher level."""
    text = (ROOT / path).read_text()
    level = heading.split(" ", 1)[0]
    start = text.index("\n" + heading + "\n") + len(heading) + 2
    following = re.compile(r"^#{1,%d} " % len(level), re.M).search(text, start)
    return text[start:following.start() if following else len(text)]


def table_rows(text):
    """Each row of the Markdown tables in |text|, as its cells; the header and
    its rule are left out."""
    rows = [[cell.strip() for cell in line.strip().strip("|").split("|")]
            for line in text.splitlines() if line.startswith("|")]
    return [row for row in rows if not set(row[0]) <= set("-: ") and row[0] != rows[0][0]]


def help_options(serve):
    """rcbc-serve --help's table: {option: (its first column, its line)}."""
    text = subprocess.run([str(serve), "--help"], capture_output=True, text=True,
                          check=True, timeout=10).stdout
    found = {}
    for line in text.splitlines():
        if match := re.match(r"  (--[\w-]+)( \S+)?\s", line):
            found[match.group(1)] = ((match.group(1) + (match.group(2) or "")), line.rstrip())
    return found


def test_the_options_table_is_the_fronts_own(exe):
    serve = pathlib.Path(exe).with_name("rcbc-serve")
    offered = help_options(serve)
    documented = {}
    for option_cell, _, default_cell in table_rows(section("deploy/README.md", "## Options")):
        spelled = re.match(r"`([^`]+)`", option_cell).group(1)
        name = spelled.split()[0]
        documented[name] = spelled
        assert name in offered, f"deploy/README.md documents {name}, which rcbc-serve lacks"
        column, line = offered[name]
        assert spelled == column, (spelled, line)
        if " " in spelled:  # an option with a value: the help ends with its default
            first = default_cell.replace("`", "").split()[0]
            assert re.search(r"\s" + re.escape(first) + r"( [\w (),.-]*)?$", line), \
                f"deploy/README.md gives {name} the default {default_cell!r}; --help: {line!r}"
    undocumented = set(offered) - set(documented) - {"--help"}
    assert not undocumented, f"options missing from deploy/README.md: {sorted(undocumented)}"


def test_the_log_events_listed_are_those_the_front_writes():
    written = set()
    for source in (ROOT / "serve").rglob("*.cpp"):
        if not source.name.endswith("_test.cpp"):
            written |= set(re.findall(r'JsonLine(?: \w+)?\("([\w-]+)"\)', source.read_text()))
    rows = table_rows(section("deploy/README.md", "### Every event of the log"))
    listed = {row[0].strip("`") for row in rows}
    assert listed == written, {"listed, never written": listed - written,
                               "written, not listed": written - listed}


DOCUMENTS = ("README.md", "CONTRIBUTING.md", "deploy/README.md", "bench/README.md")


def test_contributing_names_the_stages_of_scripts_test_sh_in_order():
    script = (ROOT / "scripts/test.sh").read_text()
    printed = re.findall(r'^echo "== ([^"$]+)"', script, re.M)
    numbered = re.findall(r"^#\s+(\d+)\. ", script, re.M)
    text = section("CONTRIBUTING.md", "## Tests")
    items = re.findall(r"^(\d+)\. (.*(?:\n   .*)*)", text, re.M)
    assert printed and [number for number, _ in items] == numbered
    # Each part the script prints, in its order, in bold in the stage that runs it.
    assert [name for _, body in items for name in re.findall(r"\*\*(.+?)\*\*", body)] == printed


def test_the_stages_the_documents_name_exist():
    script = (ROOT / "scripts/test.sh").read_text()
    stages = {int(n) for n in re.findall(r"^#\s+(\d+)\. ", script, re.M)}
    for document in DOCUMENTS:
        text = (ROOT / document).read_text()
        for match in re.finditer(r"\bstages? (\d+)(?: and (\d+))?", text):
            for number in filter(None, match.groups()):
                assert int(number) in stages, f"{document} names stage {number}: {match.group(0)!r}"


def code_spans(text):
    """Every inline code span of |text|, and every line of its fenced blocks."""
    fenced = re.compile(r"^```.*?^```", re.M | re.S)
    spans = [line for block in fenced.findall(text) for line in block.splitlines()[1:-1]]
    spans += re.findall(r"`([^`\n]+)`", fenced.sub("", text))
    return spans


def tracked_files():
    listed = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True, text=True,
                            check=True).stdout.split("\0")
    files = {pathlib.PurePosixPath(name) for name in listed if name}
    folders = {parent for name in files for parent in name.parents if str(parent) != "."}
    return files, folders


# A name without a folder is checked only when it is a source file's: a
# configuration file's name (compose.yaml, containers.conf, daemon.json) may
# be the repository's or another program's.
SOURCE_SUFFIXES = (".h", ".cpp", ".c", ".py", ".sh", ".md")


def test_the_files_the_documents_name_exist():
    files, folders = tracked_files()
    everything = {str(path) for path in files | folders}
    tops = {path.parts[0] for path in files if len(path.parts) > 1}
    missing = []
    for document in DOCUMENTS:
        home = pathlib.PurePosixPath(document).parent
        for span in code_spans((ROOT / document).read_text()):
            for word in re.split(r"[\s=:,()]+", span):
                word = word.strip("'\".;")
                if not word or word.startswith(("/", "-", "$", ".")) or re.search(r"[$@*{}|\\]|://", word):
                    continue
                name = re.sub(r"<[^>]*>", "*", word).rstrip("/")
                first = name.split("/")[0]
                if "/" in name and first in tops:
                    candidates = [name]  # from the repository's root
                elif "/" in name and str(home) != "." and str(home / first) in everything:
                    candidates = [str(home / name)]  # from the document's own folder
                elif name.endswith(SOURCE_SUFFIXES) and "/" not in name:
                    candidates = [path for path in everything if path.split("/")[-1] == name]
                    candidates = candidates or [name]
                else:
                    continue
                if not any(re.fullmatch(re.escape(c).replace(r"\*", "[^/]+"), path)
                           for c in candidates for path in everything):
                    missing.append(f"{document}: {word}")
    assert not missing, "the documents name files the repository lacks: " + ", ".join(missing)


def options_of_the_repositorys_programs(serve):
    """{option: programs}: rcbc-serve's from its --help; the Python scripts'
    from their argparse calls; the shell scripts' from their text."""
    offered = {name: {"rcbc-serve"} for name in [*help_options(serve), "--help"]}
    aliases = re.findall(r"(--[\w-]+) +\((?:also|another name)", subprocess.run(
        [str(serve), "--help"], capture_output=True, text=True, timeout=10).stdout)
    for name in aliases:
        offered.setdefault(name, set()).add("rcbc-serve")
    files, _ = tracked_files()
    for path in files:
        if path.suffix == ".py":
            text = (ROOT / path).read_text()
            for call in re.findall(r"add_argument\(([^)]*)", text):
                for name in re.findall(r"[\"'](--[\w-]+)[\"']", call):
                    offered.setdefault(name, set()).add(str(path))
        elif path.suffix == ".sh" or str(path) == "deploy/serve":
            for name in re.findall(r"(?<![\w-])(--[a-z][\w-]*)", (ROOT / path).read_text()):
                offered.setdefault(name, set()).add(str(path))
    return offered


# Options of the other programs the documents' lines run (podman, docker,
# docker-compose, kubectl, systemd-run, cmake, ctest, curl, Google Benchmark),
# as those programs spell them.
OTHER_PROGRAMS = {
    "--name", "--network", "--ip", "--read-only", "--stop-timeout", "--restart",
    "--security-opt", "--ulimit", "--runtime", "--cgroupns", "--iptables", "--subnet",
    "--gateway", "--log-driver", "--log-opt", "--userns", "--cap-drop", "--cap-add",
    "--pids-limit", "--memory", "--init", "--env", "--publish", "--volume", "--mount",
    "--user", "--privileged", "--detach", "--rm", "--entrypoint", "--stop-signal",
    "--build", "--force-recreate", "--no-deps", "--dry-run", "--from-file", "--raw",
    "--namespace", "--output", "--selector", "--kubeconfig", "--context", "--force",
    "--time", "--signal", "--follow", "--tail", "--since", "--format", "--filter",
    "--scope", "--property", "--unit", "--wait", "--collect", "--target", "--tool",
    "--test-dir", "--output-on-failure", "--rerun-failed", "--benchmark_filter", "--benchmark_repetitions",
    "--fail", "--silent", "--max-time", "--raw-output", "--replace", "--system",
    "--userns-remap", "--uidmap", "--gidmap", "--sysctl", "--tmpfs", "--pull", "--quiet",
    "--health-cmd", "--server-side", "--validate", "--all-namespaces", "--config", "--web",
    "--storage", "--unix-socket", "--insecure", "--tls-verify", "--cacert", "--cert", "--key",
    "--no-log-prefix",
}


def test_the_options_the_documents_name_exist(exe):
    serve = pathlib.Path(exe).with_name("rcbc-serve")
    offered = options_of_the_repositorys_programs(serve)
    front_lines = re.compile(r"(^|\s)(rcbc-serve|deploy/serve|build/rcbc-serve)(\s|$)")
    unknown = []
    for document in DOCUMENTS:
        for span in code_spans((ROOT / document).read_text()):
            # A line that starts the front takes the front's options (up to
            # a comment); elsewhere an option must be some program's.
            front = front_lines.search(span.split("#")[0])
            for name in re.findall(r"(?<![\w-])(--[a-z][\w-]*)", span.split("  #")[0]):
                if front and name in OTHER_PROGRAMS:
                    continue
                if front and span.split("#")[0].index(name) > front.start(2):
                    if "rcbc-serve" not in offered.get(name, ()):
                        unknown.append(f"{document}: {name} (not an option of rcbc-serve: {span!r})")
                elif name not in offered and name not in OTHER_PROGRAMS:
                    unknown.append(f"{document}: {name} ({span!r})")
    assert not unknown, "the documents name options no program has:\n" + "\n".join(unknown)


def metrics_served():
    """Every series name the front's and the health check's sources write,
    and the alert rules' recorded series."""
    rules = (ROOT / "deploy/prometheus/rules.yml").read_text()
    names = set(re.findall(r"record:\s*(\S+)", rules))
    sources = [p for p in (ROOT / "serve").rglob("*") if p.suffix in (".cpp", ".h")
               and not p.name.endswith("_test.cpp")]
    for source in sources + list((ROOT / "deploy/healthcheck").glob("*.py")):
        names |= set(re.findall(r'"(rcbc_[a-z_]+)', source.read_text()))
    return names


def test_the_metrics_the_documents_name_exist():
    served = metrics_served()
    assert "rcbc_live_sessions" in served
    unknown = []
    for document in DOCUMENTS:
        for name in re.findall(r"(?<![\w:])rcbc_[a-z_]+\*?", "\n".join(code_spans((ROOT / document).read_text()))):
            if name.endswith("*"):  # a family of series, by its prefix
                if not any(series.startswith(name[:-1]) for series in served):
                    unknown.append(f"{document}: {name}")
                continue
            base = re.sub(r"_(bucket|sum|count)$", "", name)
            if name not in served and base not in served:
                unknown.append(f"{document}: {name}")
    assert not unknown, "the documents name series nothing serves: " + ", ".join(sorted(set(unknown)))


def anchor(heading):
    """The anchor a Markdown renderer such as GitHub's gives a heading."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def test_the_documents_links_lead_somewhere():
    broken = []
    for document in DOCUMENTS:
        path = ROOT / document
        for target in re.findall(r"\]\(([^)\s]+)\)", path.read_text()):
            if re.match(r"\w+://", target):
                continue
            file, _, fragment = target.partition("#")
            linked = (path.parent / file).resolve() if file else path
            if not linked.exists():
                broken.append(f"{document}: {target}")
            elif fragment and linked.suffix == ".md":
                headings = re.findall(r"^#+ (.+)$", linked.read_text(), re.M)
                if fragment not in {anchor(h) for h in headings}:
                    broken.append(f"{document}: {target}")
    assert not broken, "links to nothing: " + ", ".join(broken)
