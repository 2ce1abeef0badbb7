#!/usr/bin/env python3
"""Keeps the operator documentation in step with the code.

  test/docs/docs_test.py PATH/TO/vellomir REPOSITORY_ROOT

- Every flag that `vellomir -help` lists has one row in the flag reference of
  docs/operating.md, with the default the help text shows; the table names no other flag.
- Every alert of deploy/kubernetes/components/prometheus/alerts.yaml has a runbook_url whose
  anchor is a heading of the page it names, and a "needs" annotation whose flags are flags of
  the driver.
- Every link between the pages (README.md, docs/*.md) that names an anchor finds it.

The checks are plain functions of the texts, so the last test class feeds each one a broken
text and expects it to complain: a check that cannot fail is no check. Only the standard
library is used.
"""

import os
import re
import subprocess
import sys
import unittest

BINARY = None
ROOT = None

OPERATING = "docs/operating.md"
ALERTS = "deploy/kubernetes/components/prometheus/alerts.yaml"
FLAG_SECTION = "Flag reference"
# What the table says for a flag whose help shows no default (Go's flag package leaves out
# false, 0, 0s and the empty text).
ZERO_DEFAULTS = {"false", "0", "0s", "none"}


def read(relative):
    with open(os.path.join(ROOT, relative), encoding="utf-8") as f:
        return f.read()


# --- vellomir -help --------------------------------------------------------------------------


def help_flags(text):
    """{name: default or None} from the usage text of Go's flag package.

    Each flag starts a line "  -name [type]"; its help follows on lines indented with
    "    \\t" and ends with " (default VALUE)" when the default is not the zero value.
    """
    flags = {}
    name = None
    body = []

    def finish():
        if name is None:
            return
        joined = " ".join(body)
        match = re.search(r"\(default (.*)\)$", joined)
        default = match.group(1) if match else None
        if default is not None and len(default) >= 2 and default[0] == default[-1] == '"':
            default = default[1:-1]
        flags[name] = default

    for line in text.splitlines():
        start = re.match(r"^  -([A-Za-z0-9_-]+)(?:\s+\S+)?(?:\t(.*))?$", line)
        if start:
            finish()
            name = start.group(1)
            body = [start.group(2)] if start.group(2) else []
        elif name is not None and line.startswith("    \t"):
            body.append(line[len("    \t"):].strip())
    finish()
    return flags


def run_help(binary):
    done = subprocess.run([binary, "-help"], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError(f"{binary} -help exited {done.returncode}: {done.stderr}")
    return done.stderr + done.stdout


# --- Markdown --------------------------------------------------------------------------------


def slug(heading):
    """The anchor a Markdown renderer gives a heading: lower case, punctuation dropped, spaces
    turned into hyphens (GitHub's rule)."""
    text = re.sub(r"`", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(markdown):
    """Every heading's anchor, numbered as renderers number repeated headings."""
    seen = {}
    result = set()
    in_code = False
    for line in markdown.splitlines():
        if line.startswith("```"):
            in_code = not in_code
            continue
        match = None if in_code else re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not match:
            continue
        base = slug(match.group(1))
        count = seen.get(base, 0)
        seen[base] = count + 1
        result.add(base if count == 0 else f"{base}-{count}")
    return result


def section(markdown, title):
    """The text of the "## title" section, up to the next heading of its level or above."""
    lines = markdown.splitlines()
    out = None
    for line in lines:
        heading = re.match(r"^(#{1,6})\s+(.*)$", line)
        if out is None:
            if heading and heading.group(2).strip() == title:
                out = []
                level = len(heading.group(1))
            continue
        if heading and len(heading.group(1)) <= level:
            break
        out.append(line)
    return "\n".join(out) if out is not None else None


def cells(row):
    return [c.strip() for c in row.strip().strip("|").split("|")]


def flag_table(markdown):
    """({flag: default cell}, problems) from the tables of the flag reference section."""
    text = section(markdown, FLAG_SECTION)
    if text is None:
        return {}, [f'{OPERATING} has no "{FLAG_SECTION}" section']
    rows = {}
    problems = []
    columns = None
    for line in text.splitlines():
        if not line.startswith("|"):
            columns = None
            continue
        row = cells(line)
        if columns is None:
            columns = [c.lower() for c in row]
            continue
        if all(re.fullmatch(r":?-+:?", c) for c in row):
            continue
        if "flag" not in columns or "default" not in columns:
            problems.append(f"a table of the flag reference lacks a Flag or Default column: {line}")
            continue
        names = re.findall(r"`-([A-Za-z0-9_-]+)`", row[columns.index("flag")])
        if len(names) != 1:
            problems.append(f"a flag reference row must name exactly one flag: {line}")
            continue
        if names[0] in rows:
            problems.append(f"-{names[0]} has two rows in the flag reference")
        default = row[columns.index("default")]
        rows[names[0]] = default.strip("`") if default.count("`") == 2 else default
    return rows, problems


def flag_problems(help_text, markdown):
    documented, problems = flag_table(markdown)
    flags = help_flags(help_text)
    if not flags:
        return ["no flag found in the help text"]
    for name, default in sorted(flags.items()):
        if name not in documented:
            problems.append(f"-{name} is missing from the flag reference")
            continue
        cell = documented[name]
        if default is None:
            if cell not in ZERO_DEFAULTS:
                problems.append(
                    f"-{name}: the help shows no default (a zero value), the flag reference says "
                    f"{cell!r}; write one of {sorted(ZERO_DEFAULTS)}")
        elif cell != default:
            problems.append(
                f"-{name}: the help's default is {default!r}, the flag reference says {cell!r}")
    for name in sorted(set(documented) - set(flags)):
        problems.append(f"-{name} is in the flag reference but not a flag of the driver")
    return problems


# --- alerts ----------------------------------------------------------------------------------


def alert_annotations(alerts_yaml):
    """[(alert, {annotation: value})] read from the rule file's plain layout."""
    alerts = []
    for block in re.split(r"\n(?=\s*- alert: )", alerts_yaml):
        name = re.search(r"- alert: (\S+)", block)
        if not name:
            continue
        found = {}
        for key in ("runbook_url", "needs"):
            value = re.search(rf"^\s+{key}: (.+)$", block, re.M)
            if value:
                found[key] = value.group(1).strip().strip('"')
        alerts.append((name.group(1), found))
    return alerts


def alert_problems(alerts_yaml, pages, flags):
    """`pages` maps a page's path (docs/operating.md) to its Markdown."""
    problems = []
    alerts = alert_annotations(alerts_yaml)
    if not alerts:
        return ["no alert found"]
    for name, found in alerts:
        url = found.get("runbook_url")
        if not url:
            problems.append(f"{name} has no runbook_url")
        else:
            match = re.fullmatch(r"https://[^#\s]+?/(docs/[\w.-]+\.md)#([\w-]+)", url)
            if not match:
                problems.append(f"{name}: runbook_url {url} does not name docs/PAGE.md#ANCHOR")
            elif match.group(1) not in pages:
                problems.append(f"{name}: runbook_url names {match.group(1)}, which is no page")
            elif match.group(2) not in anchors(pages[match.group(1)]):
                problems.append(
                    f"{name}: runbook_url anchor #{match.group(2)} is no heading of "
                    f"{match.group(1)}")
        needs = found.get("needs")
        if not needs:
            problems.append(f'{name} has no "needs" annotation naming the flags it needs')
            continue
        named = re.findall(r"(?<![\w-])-([a-z][a-z0-9-]+)", needs)
        if not named:
            problems.append(f'{name}: "needs" names no flag: {needs}')
        for flag in named:
            if flag not in flags:
                problems.append(f'{name}: "needs" names -{flag}, which is no flag of the driver')
    return problems


# --- links between pages ---------------------------------------------------------------------


def link_problems(pages):
    """Links with an anchor, within a page or to another one, that find no heading."""
    problems = []
    for path, text in sorted(pages.items()):
        base = os.path.dirname(path)
        for target, anchor in re.findall(r"\]\(([^)\s#]*)#([^)\s]+)\)", text):
            if target.startswith(("http://", "https://")):
                continue
            page = os.path.normpath(os.path.join(base, target)) if target else path
            if page not in pages:
                problems.append(f"{path}: link to {target}#{anchor}: no such page")
            elif anchor not in anchors(pages[page]):
                problems.append(f"{path}: link to {target or ''}#{anchor}: no such heading")
    return problems


def repository_pages():
    pages = {"README.md": read("README.md")}
    for name in sorted(os.listdir(os.path.join(ROOT, "docs"))):
        if name.endswith(".md"):
            pages[f"docs/{name}"] = read(f"docs/{name}")
    return pages


# --- tests -----------------------------------------------------------------------------------


class DocsAgreeWithTheCode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.help = run_help(BINARY)
        cls.pages = repository_pages()

    def test_the_flag_reference_lists_every_flag_with_its_default(self):
        self.assertEqual(flag_problems(self.help, self.pages[OPERATING]), [])

    def test_every_alert_has_a_runbook_and_names_the_flags_it_needs(self):
        self.assertEqual(
            alert_problems(read(ALERTS), self.pages, set(help_flags(self.help))), [])

    def test_links_between_pages_find_their_headings(self):
        self.assertEqual(link_problems(self.pages), [])


HELP = """Usage of vellomir:
  -endpoint string
    \tCSI Endpoint (default "unix://tmp/csi.sock")
  -mount-timeout duration
    \tLongest a mount may run.
    \tSecond line. (default 1m0s)
  -v value
    \tnumber for the log level verbosity
  -version
    \tPrint the version and exit
"""

TABLE = """# Guide

## Flag reference

| Flag | Where | Default | What it does |
|---|---|---|---|
| `-endpoint` | both | `unix://tmp/csi.sock` | the socket |
| `-mount-timeout` | node | `1m0s` | bounds mounts |
| `-v` | both | `0` | verbosity |
| `-version` | both | `false` | prints the version |

## Alert runbooks

### VellomirMountsTimingOut

Text.
"""

ALERT = """groups:
  - name: vellomir
    rules:
      - alert: VellomirMountsTimingOut
        annotations:
          runbook_url: https://docs.example.com/docs/operating.md#vellomirmountstimingout
          needs: "-mount-timeout on the node plugin"
"""


class ChecksCatchTheirMistakes(unittest.TestCase):
    """Each check on a text that is right, then on texts with one mistake each."""

    def test_help_parsing(self):
        self.assertEqual(
            help_flags(HELP),
            {"endpoint": "unix://tmp/csi.sock", "mount-timeout": "1m0s", "v": None,
             "version": None})

    def test_flag_reference(self):
        self.assertEqual(flag_problems(HELP, TABLE), [])
        mistakes = {
            "a flag missing": (TABLE.replace("| `-v` | both | `0` | verbosity |\n", ""),
                               "-v is missing"),
            "a default that differs": (TABLE.replace("`1m0s`", "`2m0s`"),
                                       "the help's default is '1m0s'"),
            "a zero default written as a value": (TABLE.replace("`false`", "`true`"),
                                                  "-version: the help shows no default"),
            "a flag the driver lacks": (TABLE.replace("`-version`", "`-versions`"),
                                        "-versions is in the flag reference but not a flag"),
            "two flags in a row": (TABLE.replace("`-v` |", "`-v`, `-version` |"),
                                   "exactly one flag"),
            "no section": (TABLE.replace("## Flag reference", "## Flags"), "no \"Flag reference\""),
        }
        for what, (text, expected) in mistakes.items():
            with self.subTest(what):
                problems = flag_problems(HELP, text)
                self.assertTrue(any(expected in p for p in problems), problems)

    def test_alerts(self):
        pages = {OPERATING: TABLE}
        flags = set(help_flags(HELP))
        self.assertEqual(alert_problems(ALERT, pages, flags), [])
        mistakes = {
            "an anchor that is no heading": (ALERT.replace("#vellomirmountstimingout", "#alerts"),
                                             "anchor #alerts is no heading"),
            "a page that does not exist": (ALERT.replace("operating.md#", "alerts.md#"),
                                           "which is no page"),
            "no runbook_url": (re.sub(r"\s+runbook_url: .*", "", ALERT), "has no runbook_url"),
            "a flag the driver lacks": (ALERT.replace("-mount-timeout", "-mount-timeout-ms"),
                                        "-mount-timeout-ms, which is no flag"),
            "no needs": (re.sub(r"\s+needs: .*", "", ALERT), 'has no "needs"'),
        }
        for what, (text, expected) in mistakes.items():
            with self.subTest(what):
                problems = alert_problems(text, pages, flags)
                self.assertTrue(any(expected in p for p in problems), problems)

    def test_links(self):
        pages = {
            "README.md": "See [runbooks](docs/operating.md#alert-runbooks).",
            OPERATING: TABLE + "\nSee [above](#flag-reference) and [x](install.md#smoke-test).\n",
            "docs/install.md": "# Install\n\n## Smoke test\n\n```sh\n# not a heading\n```\n",
        }
        self.assertEqual(link_problems(pages), [])
        broken = dict(pages)
        broken[OPERATING] = pages[OPERATING].replace("#smoke-test", "#not-a-heading")
        self.assertIn("#not-a-heading: no such heading", " ".join(link_problems(broken)))
        broken = dict(pages)
        broken["README.md"] = "[x](docs/missing.md#a)"
        self.assertIn("no such page", " ".join(link_problems(broken)))

    def test_anchors_follow_the_renderers_rule(self):
        self.assertEqual(
            anchors("## Metrics and alerts\n## `-vol-metrics-opt-in` and its cost\n"
                    "## Upgrading\n## Upgrading\n"),
            {"metrics-and-alerts", "-vol-metrics-opt-in-and-its-cost", "upgrading",
             "upgrading-1"})


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: docs_test.py PATH/TO/vellomir REPOSITORY_ROOT")
    BINARY, ROOT = sys.argv[1], os.path.realpath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
