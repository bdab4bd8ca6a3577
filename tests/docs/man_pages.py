#!/usr/bin/env python3
"""Each manual page as a sysop's 80-column terminal shows it: groff renders it at 80
columns, no line is wider, and every command of its examples (the lines of its no-fill
blocks, .EX/.EE or .nf/.fi) stands whole on a line of its own; a command line of the
EXAMPLES section outside such a block is a fault too. Exit status 1 names each fault. Usage: man_pages.py PAGE..."""
import os
import re
import subprocess
import sys

WIDTH = 80

# What groff's UTF-8 output makes of the ASCII a command is typed in.
TYPOGRAPHIC = str.maketrans({"\u2010": "-", "\u2212": "-", "\u2018": "'", "\u2019": "'",
                             "\u201c": '"', "\u201d": '"', "\u00a0": " "})


def render(page):
    env = dict(os.environ, GROFF_NO_SGR="1", LC_ALL="C.UTF-8")
    out = subprocess.run(["groff", "-man", "-Tutf8", f"-rLL={WIDTH}n", "-P-c", page],
                         check=True, capture_output=True, env=env).stdout.decode("utf-8")
    # Overstruck bold and underline (a character, a backspace, the character) to plain.
    out = re.sub(r".\x08", "", out)
    return [line.rstrip().translate(TYPOGRAPHIC) for line in out.split("\n")]


def as_typed(source_line):
    """A no-fill source line as the reader should see it printed."""
    text = re.sub(r"\\f[BIRP]|\\f\(..|\\&", "", source_line)
    text = text.replace("\\-", "-").replace("\\e", "\\").replace("\\(aq", "'")
    return text.replace("\\\\", "\\").strip()


# How a command line of an example starts: a program, a shell's cd, an assignment.
COMMAND = re.compile(r"^(sudo |cd |donorcheck|donorsetup|donorwatch|[A-Z][A-Z0-9_]*=)")


def commands(page):
    """The example lines of the page's no-fill blocks, and the command lines of its
    EXAMPLES section set in fill mode, where groff joins and breaks them."""
    lines, filled, inside, examples = [], [], False, False
    with open(page, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if line.startswith(".SH"):
                examples = "EXAMPLES" in line
            if line in (".EX", ".nf"):
                inside = True
            elif line in (".EE", ".fi"):
                inside = False
            elif inside and not line.startswith("."):
                lines.append(as_typed(line))
            elif examples and not line.startswith(".") and COMMAND.match(as_typed(line)):
                filled.append(as_typed(line))
    return [c for c in lines if c], filled


def check(page):
    faults = []
    shown = render(page)
    for number, line in enumerate(shown, 1):
        if len(line) > WIDTH:
            faults.append(f"{page}: rendered line {number} is {len(line)} columns: {line}")
    stripped = [line.strip() for line in shown]
    examples, filled = commands(page)
    for command in filled:
        faults.append(f"{page}: the example \"{command}\" is in fill mode, not in a no-fill "
                      "block (.EX/.EE or .nf/.fi)")
    if not examples:
        faults.append(f"{page}: no example in a no-fill block (.EX/.EE or .nf/.fi)")
    for command in examples:
        if command not in stripped:
            faults.append(f"{page}: the example line \"{command}\" is not whole on a line")
    return faults, len(examples)


def main():
    faults, total = [], 0
    for page in sys.argv[1:]:
        f, n = check(page)
        faults += f
        total += n
    for fault in faults:
        print(fault)
    print(f"{len(sys.argv) - 1} pages, {total} example lines, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
