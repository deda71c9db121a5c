#!/usr/bin/env python3
"""Checks every relative link of README.md and docs/*.md.

A link's file must exist in the repository, and its anchor (`#...`) must be
a heading of the page it names, spelled as GitHub spells heading anchors:
lower case, punctuation but `-` and `_` dropped, spaces made `-`, and a
repeated heading numbered `-1`, `-2`, ... Links to other sites
(`https:` ...) are not followed. Prints each broken link as
`FILE:LINE: LINK: reason` and exits 1 when there is one.

    scripts/check-links.py [ROOT]     # ROOT: the repository (default: this one)
"""
import os
import re
import sys

LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(([^()\s]+)(?:\s+\"[^\"]*\")?\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")


def prose_lines(text):
    """(line number, line) of the lines outside fenced code blocks."""
    fenced = False
    for number, line in enumerate(text.split("\n"), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def strip_code_spans(line):
    return re.sub(r"`[^`]*`", lambda m: " " * len(m.group(0)), line)


def anchor_of(heading):
    """The anchor GitHub gives a heading's text."""
    text = re.sub(r"`([^`]*)`", r"\1", heading)            # code spans keep their text
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)     # links keep their text
    text = re.sub(r"<[^>]+>", "", text)                      # tags go
    text = text.lower()
    text = re.sub(r"[^\w\- ]", "", text)                     # punctuation goes
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        seen = {}
        found = set()
        with open(path, encoding="utf-8") as f:
            for _, line in prose_lines(f.read()):
                m = HEADING.match(line)
                if not m:
                    continue
                base = anchor_of(m.group(2))
                count = seen.get(base, 0)
                seen[base] = count + 1
                found.add(base if count == 0 else f"{base}-{count}")
        cache[path] = found
    return cache[path]


def check(root, page):
    problems = []
    with open(page, encoding="utf-8") as f:
        text = f.read()
    rel = os.path.relpath(page, root)
    for number, line in prose_lines(text):
        for m in LINK.finditer(strip_code_spans(line)):
            target = m.group(1)
            if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):  # https:, mailto: ...
                continue
            path, _, anchor = target.partition("#")
            where = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not os.path.realpath(where).startswith(os.path.realpath(root) + os.sep):
                problems.append(f"{rel}:{number}: {target}: leads out of the repository")
            elif not os.path.exists(where):
                problems.append(f"{rel}:{number}: {target}: no such file")
            elif anchor and where.endswith(".md") and anchor not in anchors(where):
                problems.append(f"{rel}:{number}: {target}: no heading with the anchor #{anchor} "
                                f"in {os.path.relpath(where, root)}")
            elif anchor and not where.endswith(".md"):
                problems.append(f"{rel}:{number}: {target}: an anchor into a file that is not Markdown")
    return problems


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1
                           else os.path.join(os.path.dirname(__file__), ".."))
    docs = os.path.join(root, "docs")
    pages = [os.path.join(root, "README.md")]
    pages += sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))
    problems = [p for page in pages for p in check(root, page)]
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} broken link(s) in {len(pages)} pages")
        return 1
    print(f"every relative link of {len(pages)} pages resolves")
    return 0


if __name__ == "__main__":
    sys.exit(main())
