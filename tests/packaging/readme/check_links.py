#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every relative link of README.md and docs/*.md leads to a file that exists, and
every #anchor to a heading of that page.  usage: check_links.py REPO"""
import os, re, sys, glob
repo = sys.argv[1]
def anchors(path):
    out = set(); fence = False
    for line in open(path, encoding="utf-8"):
        if line.startswith("```"): fence = not fence
        if not fence and re.match(r"^#{1,6} ", line):
            a = re.sub(r"^#+ ", "", line.strip()).lower()
            a = re.sub(r"[^\w\- ]", "", a).replace(" ", "-")
            out.add(a)
    return out
files = [os.path.join(repo, "README.md")] + glob.glob(os.path.join(repo, "docs", "*.md"))
bad = 0
for f in files:
    fence = False
    for n, line in enumerate(open(f, encoding="utf-8"), 1):
        if line.startswith("```"): fence = not fence; continue
        if fence: continue
        for piece in re.split(r"(`[^`]*`)", line):
            if piece.startswith("`"): continue
            for target in re.findall(r"\]\(([^)\s]+)\)", piece):
                if re.match(r"^[a-z]+://", target): continue
                path, _, anchor = target.partition("#")
                dest = f if not path else os.path.normpath(os.path.join(os.path.dirname(f), path))
                if not os.path.exists(dest):
                    print(f"{f}:{n}: missing file {target}"); bad += 1; continue
                if anchor and dest.endswith(".md") and anchor not in anchors(dest):
                    print(f"{f}:{n}: missing anchor {target}"); bad += 1
print(f"{bad} broken links")
sys.exit(1 if bad else 0)
