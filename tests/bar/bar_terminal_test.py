# SPDX-License-Identifier: MIT
"""The ready bar under a pseudo-terminal, read as a terminal would show it.

usage: bar_terminal_test.py CASE DRIVER DEMO_TEST_DIR

DRIVER is bar_terminal_driver; the pseudo-terminal runner is the demo's
(tests/packaging/demo/demo_test.py). The screen model below places each character in
the columns a terminal gives it (two for the East Asian wide and full-width
ones, none for combining marks), wraps at the last column as a terminal
does, and keeps every control character other than CR and LF it meets.
"""
import os
import re
import subprocess
import sys
import unicodedata

COLUMNS = 100


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def char_width(ch):
    if unicodedata.combining(ch) or unicodedata.category(ch) in ("Mn", "Me", "Cf"):
        return 0
    return 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1


class Screen:
    """What the terminal shows: rows of cells, the wraps made, the control
    characters met (each would have been executed), and for each line the
    program drew after a CR, the row as it stood when the next CR came."""

    def __init__(self, output, columns=COLUMNS, narrowed_to=None):
        self.columns = columns
        self.rows = [[]]
        self.wraps = 0
        self.controls = []
        self.redraws = []  # (what was written since the CR, the row's text then)
        self.narrowed_at = None  # the number of redraws when the terminal narrowed
        column = 0
        written = ""
        for ch in output:
            if ch == "\0" and narrowed_to:
                # The terminal narrows here: rows keep what fits (as xterm does).
                columns = self.columns = narrowed_to
                self.rows = [row[:columns] for row in self.rows]
                column = min(column, columns - 1)
                self.narrowed_at = len(self.redraws) + (1 if written else 0)  # the line drawn before
            elif ch == "\r":
                if written:
                    self.redraws.append((written, self.text(len(self.rows) - 1)))
                written = ""
                column = 0
            elif ch == "\n":
                self.rows.append([])
                column = 0
                written = ""
            elif ord(ch) < 0x20 or 0x7F <= ord(ch) < 0xA0:
                self.controls.append(ch)
            else:
                written += ch
                width = char_width(ch)
                if width == 0:  # joins the character before it
                    row = self.rows[-1]
                    at = column - 1
                    while at > 0 and at < len(row) and row[at] == "":
                        at -= 1
                    if 0 <= at < len(row):
                        row[at] += ch
                    continue
                if column + width > columns:
                    self.wraps += 1
                    self.rows.append([])
                    column = 0
                row = self.rows[-1]
                while len(row) < column + width:
                    row.append(" ")
                row[column] = ch
                if width == 2:
                    row[column + 1] = ""
                column += width

    def text(self, index):
        return "".join(self.rows[index])


def run(driver, scenario, pty_runner, columns=COLUMNS):
    status, output = pty_runner(driver, [scenario], cwd=os.getcwd(), columns=columns)
    check(status == 0, f"{scenario}: exit status {status}\n{output!r}")
    return output


def case_escapes_shown_not_sent(driver, pty_runner):
    """Labels and a printed line full of escape sequences, control
    characters, a direction override and invalid UTF-8 reach the terminal as
    visible text: nothing is executed, and the only line breaks are the
    bar's own."""
    for scenario in ("hostile", "hostile_path"):
        output = run(driver, scenario, pty_runner)
        screen = Screen(output)
        check(not screen.controls, f"{scenario}: control characters sent: {sorted(set(map(repr, screen.controls)))}\n"
                                   f"{output!r}")
        check(screen.wraps == 0, f"{scenario}: {screen.wraps} wraps:\n{output!r}")
        # The printed line and the last state of the bar, each on a line.
        check(output.count("\n") == 2, f"{scenario}: {output.count(chr(10))} line breaks:\n{output!r}")
        check("message \\x1b[31mred\\x1b[0m and a\\x0dreturn\\x0a" in output, f"{scenario}: message:\n{output!r}")
        check("\\x1b[2J" in output or "..." in output, f"{scenario}: label not shown:\n{output!r}")
        check("\ufffd" in output, f"{scenario}: invalid UTF-8 not shown as U+FFFD:\n{output!r}")
        check("\u202e" not in output, f"{scenario}: a direction override sent:\n{output!r}")
        # The path cut in the middle: the outer label's start, the inner's end.
        shown = [w for w, _ in screen.redraws if re.match(r" *\d+% \[", w)][1:]  # the first: outer only
        check(shown and all(w.rstrip().endswith(".txt") for w in shown), f"{scenario}: the label's end: {shown!r}")
        if scenario == "hostile_path":
            check(all("  \\x1b]0;owned" in w and "..." in w for w in shown), f"the outer label first: {shown!r}")


def case_width_in_columns(driver, pty_runner):
    """Labels of wide characters, emoji and combining marks, changed at every
    step: each redraw fits the line (no wrap, so no new screen line) and
    leaves nothing of the one before."""
    for scenario in ("ascii", "cjk", "emoji", "combining"):
        for columns in (100, 41, 23):
            output = run(driver, scenario, pty_runner, columns)
            screen = Screen(output, columns)
            check(screen.wraps == 0, f"{scenario} at {columns}: {screen.wraps} wraps:\n{output!r}")
            check(len(screen.rows) == 2, f"{scenario} at {columns}: {len(screen.rows)} screen lines:\n{output!r}")
            check(len(screen.redraws) >= 5, f"{scenario} at {columns}: {len(screen.redraws)} redraws")
            for written, shown in screen.redraws:
                check(shown.rstrip() == written.rstrip(),
                      f"{scenario} at {columns}: stale text:\n wrote {written!r}\n shows {shown!r}")
                width = sum(char_width(ch) for ch in written)
                check(width == columns - 1, f"{scenario} at {columns}: a line of {width} columns: {written!r}")


def case_print_under_wide_label(driver, pty_runner):
    """printLine() under a label of wide characters wipes the bar without
    wrapping: no blank line above the printed one."""
    output = run(driver, "print_under_wide", pty_runner)
    screen = Screen(output)
    texts = [screen.text(i) for i in range(len(screen.rows))]
    check(screen.wraps == 0, f"{screen.wraps} wraps:\n{output!r}")
    check(texts[0].rstrip() == "a line above", f"screen lines {texts!r}")
    check(len(texts) == 3 and texts[2] == "", f"screen lines {texts!r}")


def case_narrowed(driver, pty_runner):
    """The terminal narrows from 200 columns to 20 while the bar runs: from
    then on nothing written is wider than the terminal (no wrap), no text
    wider than the bar's 19 columns, a line
    printed right after the change and one later stand on their own rows,
    and one bar line is left on the screen, the last."""
    output = run(driver, "narrowed", pty_runner, 200)
    screen = Screen(output, 200, narrowed_to=20)
    check(screen.narrowed_at is not None, f"no narrowing seen:\n{output!r}")
    check(screen.wraps == 0, f"{screen.wraps} wraps after narrowing:\n{output!r}")
    after = screen.redraws[screen.narrowed_at:]
    wide = [w for w, _ in after if sum(char_width(ch) for ch in w) > 20 or len(w.rstrip()) > 19]
    check(not wide, f"written past the new width after narrowing: {wide!r}")
    texts = [screen.text(i).rstrip() for i in range(len(screen.rows))]
    shown = [t for t in texts if t]
    bars = [t for t in shown if re.search(r"\d+%", t)]
    check(len(bars) == 1 and shown[-1] == bars[0] and bars[0].startswith("100%"),
          f"bar lines left on the screen: {bars!r}\n{shown!r}")
    check(shown[:-1] == ["right after", "later"], f"screen rows {shown!r}")


def case_latest_value_drawn(driver, pty_runner):
    """A value that came within the redraw interval of the last redraw and
    then nothing more: the screen shows it within an interval anyway."""
    output = run(driver, "stale", pty_runner)
    before = output.split("SILENCE-END")[0]
    last = [segment for segment in re.split(r"\r\n|\r|\n", before) if re.match(r" *\d+% \[", segment)][-1]
    check(last.startswith(" 60% ["), f"the screen showed {last!r} while the work stood at 60 %")


def case_steady_tick(driver, pty_runner):
    """2.5 s with no report: on a terminal the elapsed time moves (about ten
    redraws a second); through a pipe nothing more is printed."""
    output = run(driver, "silent", pty_runner)
    elapsed = [m.group(1) for m in re.finditer(r" 50% \[[#.]+\] [^\r]*?  (\d+:\d\d)  ", output)]
    check(len(elapsed) >= 15, f"{len(elapsed)} redraws during the silence:\n{output!r}")
    check({"0:00", "0:01", "0:02"} <= set(elapsed), f"elapsed times shown: {sorted(set(elapsed))}")
    piped = subprocess.run([driver, "silent"], capture_output=True, timeout=60)
    lines = piped.stderr.decode().splitlines()
    check(piped.returncode == 0 and 2 <= len(lines) <= 4, f"through a pipe: {lines}")
    check("\r" not in piped.stderr.decode(), f"redraws through a pipe: {piped.stderr!r}")


def main():
    case, driver, demo_tests = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
    sys.path.insert(0, demo_tests)
    from demo_test import run_in_pty  # the demo's pseudo-terminal runner
    globals()["case_" + case](driver, run_in_pty)
    print("passed:", case)


if __name__ == "__main__":
    main()
