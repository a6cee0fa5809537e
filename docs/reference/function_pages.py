#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A manual page of its own for each function of ostd_progress.h.

Each page is made from the header itself, so that the page and the contract
callers compile against cannot drift apart: the declaration is the synopsis,
the comment above it the description, the comments that head its group (the
five record operations, the blocks, the reports) its context, and its return
sentences the return value. Parameters are described once, by name, below;
a parameter this table does not know fails the run, as does an exported
function the header does not declare.

  function_pages.py HEADER EXPORTS OUT_DIR VERSION
"""

import datetime
import os
import re
import sys

# What each parameter is, by name; where one name means different records,
# by (name, record type) first.
PARAMETERS = {
    ("callback", "const ostd_progressCallback *"):
        "The callback to install for the thread: a complete copy of it is installed, userPointer included. "
        "Null installs none (reports then add nothing).",
    ("callback", "ostd_progressCallback *"): "The callback record to work on.",
    "params": "The params record to work on.",
    "progress": "The progress record to work on.",
    "tracker": "The tracker record to work on.",
    "dst": "The record constructed or assigned to.",
    "src": "The record copied from; it is not changed, and may be dst itself.",
    ("block", "const ostd_progressTrackerBlock *"):
        "An entered tracker block of the calling thread, the one the report goes through; it is not changed.",
    "block": "The block record, on the caller's side (its stack, say); the library keeps no pointer to it after "
             "the call.",
    "factor": "Accepted and unused: every entry takes one, 1.0 by convention.",
    "doEstimateOnly": "Null, or where 1 is written when the block runs in estimate mode and 0 otherwise, before "
                      "the start notification is sent.",
    "mode": "The mode the tracker is switched to: OSTD_PROGRESS_MODE_NONE, OSTD_PROGRESS_MODE_ESTIMATE or "
            "OSTD_PROGRESS_MODE_WORK. Other values are kept and restored as they are, but count as neither "
            "estimate nor work.",
    "outer": "An entered mode block of the calling thread: the new block takes its tracker, with no thread "
             "lookup, and the mode that was in force outside it.",
    "amount": "How much to add, in the operation's own units (records, bytes); amounts of one operation share "
              "one unit.",
}

ERRORS = (
    "The library makes up no status: every negative status comes from the system layer (see orbsys.h) or "
    "from the client's callback, unchanged. A callback that returns a negative status, to cancel say, gets "
    "it back from the call that notified it."
)

DECLARATION = re.compile(
    r"OSTD_PROGRESS_API\s+int32_t\s+OSTD_CALL\s+(ostd_progress\w+)\s*\(([^;]*?)\)\s*;", re.S)
COMMENT = re.compile(r"/\*(.*?)\*/", re.S)
SECTION = re.compile(r"^\s*-{4}\s*(.*?)\s*-{3,}\s*$")


def comment_text(raw):
    lines = [re.sub(r"^\s*\*\s?", "", line).rstrip() for line in raw.split("\n")]
    return " ".join(line.strip() for line in lines if line.strip())


def parse(header):
    """[(name, parameters, description, context, section)] in header order."""
    functions = []
    section, context = "", []
    position = header.index("#define OSTD_PROGRESS_H")
    tokens = []
    for match in COMMENT.finditer(header, position):
        tokens.append((match.start(), "comment", match))
    for match in DECLARATION.finditer(header, position):
        tokens.append((match.start(), "declaration", match))
    tokens.sort(key=lambda token: token[0])
    last_comment = None
    for index, (start, kind, match) in enumerate(tokens):
        if kind == "comment":
            raw = match.group(1)
            first = raw.strip().split("\n")[0]
            heading = SECTION.match(first)
            text = comment_text(raw[raw.index(first) + len(first):] if heading else raw)
            if heading:
                section, context = heading.group(1), [text] if text else []
                last_comment = None
                continue
            following = tokens[index + 1] if index + 1 < len(tokens) else None
            between = header[match.end():following[0]] if following else ""
            if following and following[1] == "declaration" and between.strip() == "":
                last_comment = text
            else:
                # A paragraph of its own: the context of what follows it in its group.
                context = context + [text]
                last_comment = None
            continue
        name, parameters = match.group(1), " ".join(match.group(2).split())
        functions.append((name, parameters, last_comment or "", list(context), section))
        last_comment = None
    return functions


def split_parameters(parameters):
    if parameters in ("", "void"):
        return []
    result = []
    for parameter in parameters.split(","):
        parameter = parameter.strip()
        found = re.match(r"^(.*?)(\w+)$", parameter)
        result.append((found.group(1).strip(), found.group(2)))
    return result


def describe(function, name, kind):
    if function.startswith("ostd_progressGet"):
        return "Where the answer is written, 1 or 0; nothing is written when the call fails."
    normal = re.sub(r"\s*\*", " *", kind).strip()
    key = (name, normal)
    if key in PARAMETERS:
        return PARAMETERS[key]
    if name in PARAMETERS:
        return PARAMETERS[name]
    raise SystemExit(f"no description for the parameter {kind} {name}")


def sentences(text):
    return [s.strip() for s in re.split(r"(?<=[.;])\s+(?=[A-Z])", text) if s.strip()]


def roff(text):
    text = text.replace("\\", "\\\\").replace("-", "\\-")
    return "\n".join(("\\&" + line) if line.startswith((".", "'")) else line for line in text.split("\n"))


def page(function, everyone, version, date):
    name, parameters, description, context, section = function
    parameter_list = split_parameters(parameters)
    prefix = name.rsplit("_", 1)[0] if name.count("_") >= 2 else None
    related = [other[0] for other in everyone if other[0] != name and prefix and other[0].rsplit("_", 1)[0] == prefix]
    if not related:
        related = [other[0] for other in everyone if other[0] != name and other[4] == section]
    returns = [s for s in sentences(description) if "Return" in s or s.startswith("Exits when")]
    summary = sentences(description)[0] if description else name
    out = [f'.TH "{name}" 3 "{date}" "ostd_progress {version}" "ostd_progress manual"',
           ".SH NAME", f"{name} \\- {roff(summary.rstrip('.'))}",
           ".SH SYNOPSIS", ".nf", "#include <ostd_progress.h>", "",
           roff(f"int32_t {name}(" + (parameters if parameters else "void") + ");"), ".fi", "",
           "Link with \\fI\\-lostd_progress\\fP (pkg\\-config: ostd_progress).",
           ".SH DESCRIPTION", roff(description)]
    for paragraph in context:
        out += [".PP", roff(paragraph)]
    if parameter_list:
        out.append(".SH PARAMETERS")
        for kind, parameter in parameter_list:
            out += [".TP", f"\\fI{parameter}\\fP ({roff(kind)})", roff(describe(name, parameter, kind))]
    out += [".SH RETURN VALUE", roff(" ".join(returns) if returns else "Returns 0.")]
    out += [".SH ERRORS", roff(ERRORS)]
    out += [".SH SEE ALSO", ", ".join(f"\\fB{other}\\fP(3)" for other in related + ["ostd_progress.h"])]
    return "\n".join(out) + "\n"


def main():
    header_path, exports_path, out_dir, version = sys.argv[1:5]
    with open(header_path, encoding="utf-8") as header:
        functions = parse(header.read())
    with open(exports_path, encoding="utf-8") as exports:
        names = [line.strip() for line in exports if re.match(r"^[A-Za-z_]\w*$", line.strip())]
    declared = {function[0]: function for function in functions}
    missing = [name for name in names if name not in declared]
    if missing:
        raise SystemExit(f"exported but not declared in the header: {', '.join(missing)}")
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    when = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc) if epoch else \
        datetime.datetime.fromtimestamp(os.path.getmtime(header_path), datetime.timezone.utc)
    os.makedirs(out_dir, exist_ok=True)
    for name in names:
        with open(os.path.join(out_dir, f"{name}.3"), "w", encoding="utf-8") as out:
            out.write(page(declared[name], functions, version, when.strftime("%Y-%m-%d")))
    print(f"reference: {len(names)} function pages")


if __name__ == "__main__":
    main()
