#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Doxygen's input filter for the public headers. Their comments are plain
comments, written for a reader of the header; this makes them the
documentation Doxygen reads, without changing a header:

- a comment on lines of its own documents what follows it (`/*` and `//`
  become `/**` and `///`);
- a comment after a member on its line documents that member (`/**<`, `///<`);
- the header's first comment documents the file (`@file`);
- a section heading (`/* ---- Title ----`) with text below it documents
  what follows, its title in bold; a heading alone, the licence line and
  preprocessor guards stay plain.

usage: doc_comments.py HEADER   (prints the filtered text)"""
import re
import sys

RULE = re.compile(r"^(\s*)/\*\s*-{2,}\s*(.*?)\s*-*\s*$")
TRAILING = re.compile(r"^(\s*[^/\s#].*?[;,{]|\s*#define\s+\S+(?:\s+\S+)?)(\s*)(/\*(?!\*)|//(?!/))(.*)$")

text = open(sys.argv[1], encoding="utf-8").read()
out = []
seen_file_comment = False
in_comment = False
for line in text.split("\n"):
    stripped = line.lstrip()
    if in_comment:
        out.append(line)
        in_comment = "*/" not in line
        continue
    if "SPDX-License-Identifier" in line:
        out.append(line)
        continue
    if stripped.startswith("/*") and not stripped.startswith("/**"):
        closes = "*/" in stripped[2:]
        rule = RULE.match(line)
        if rule and closes:
            out.append(line)  # a heading alone
            continue
        if rule:
            line = f"{rule.group(1)}/** <b>{rule.group(2)}</b>"
        elif not seen_file_comment:
            line = line.replace("/*", "/** @file", 1)
        else:
            line = line.replace("/*", "/**", 1)
        seen_file_comment = True
        in_comment = not closes
        out.append(line)
        continue
    if stripped.startswith("//") and not stripped.startswith("///"):
        out.append(line.replace("//", "///", 1))
        continue
    match = TRAILING.match(line)
    if match:
        marker = "/**<" if match.group(3) == "/*" else "///<"
        line = f"{match.group(1)}{match.group(2)}{marker}{match.group(4)}"
        in_comment = match.group(3) == "/*" and "*/" not in match.group(4)
    out.append(line)
sys.stdout.write("\n".join(out))
