#!/usr/bin/env python3
"""scripts/check-links.py against the repository and against a fixture.

The repository's README.md and docs/*.md must have no broken relative link.
The fixture (tests/docs/fixture/) holds one link of each kind that must
pass and one of each kind of fault: the checker must name exactly those
faults, with their lines, and fail.
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
CHECKER = os.path.join(ROOT, "scripts", "check-links.py")


def run(root):
    done = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout.splitlines()


def main():
    failures = []
    code, out = run(ROOT)
    if code != 0:
        failures.append("the repository's documents have broken links:\n  " + "\n  ".join(out))

    expected = [
        "README.md:7: docs/missing.md: no such file",
        "README.md:7: docs/guide.md#nowhere: no heading with the anchor #nowhere in docs/guide.md",
        "README.md:8: #not-here: no heading with the anchor #not-here in README.md",
        "README.md:8: docs/guide.md#notes-2: no heading with the anchor #notes-2 in docs/guide.md",
        "docs/guide.md:9: ../../../../etc/passwd: leads out of the repository",
        "docs/guide.md:10: ../include/x.h#line: an anchor into a file that is not Markdown",
    ]
    code, out = run(os.path.join(HERE, "fixture"))
    found = [line for line in out if not line.endswith("pages")]
    if code != 1:
        failures.append(f"the fixture's broken links gave exit status {code}, not 1")
    if sorted(found) != sorted(expected):
        missed = [e for e in expected if e not in found]
        extra = [f for f in found if f not in expected]
        failures.append("the fixture's report differs:\n  not reported: " + repr(missed) +
                        "\n  reported but not expected: " + repr(extra))

    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("links checked: the repository's resolve, the fixture's faults are each reported")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
