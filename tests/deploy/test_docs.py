"""The documents' claims that drift without anyone noticing: the front's
options and their defaults, the log's events, the stages of scripts/test.sh."""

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


def test_the_readme_names_the_stages_of_scripts_test_sh_in_order():
    script = (ROOT / "scripts/test.sh").read_text()
    stages = re.findall(r'^echo "== ([^"$]+)"', script, re.M)
    listed = re.findall(r"^\d+\. \*\*(.+?)\*\*", section("README.md", "## Tests"), re.M)
    assert stages and listed == stages
