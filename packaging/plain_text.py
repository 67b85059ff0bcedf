#!/usr/bin/env python3
"""Readies pandoc's plain text of a guide for the Windows zip: each line
longer than WIDTH columns, a Chinese character counting two, is broken
(between words, or between two characters where either is Chinese, never
before a closing mark or after an opening one) and its rest indented as the
line's text was; then CR LF line ends and a UTF-8 byte-order mark, so that
Notepad reads it as UTF-8 whatever the ANSI code page.

Code is never broken, so that what a reader copies is the command as
written: plain.lua marks each line of a code block with KEEP, and each
inline code between OPEN and CLOSE.  A marked line stays whole; inline
code too long for a line of its own text stands alone on a line, indented
four more with the closing marks that follow it, and the text goes on
below it.

    plain_text.py IN OUT
"""
import re
import sys
import unicodedata

WIDTH = 78
NO_START = set("，。、；：？！）」』》〉】”’,.;:?!)]}")
NO_END = set("（「『《〈【“‘([{")
KEEP, OPEN, CLOSE = "\ue000", "\ue001", "\ue002"
MARKS = KEEP + OPEN + CLOSE


def wide(c):
    return unicodedata.east_asian_width(c) in "WF"


def columns(text):
    return sum(0 if c in MARKS else 2 if wide(c) else 1 for c in text)


def may_break(line, at, inside):
    """Whether LINE may break before its character AT, INSIDE telling
    whether that is within inline code; the marks themselves take no room
    and are looked through."""
    if inside:
        return False
    head = line[:at].replace(OPEN, "").replace(CLOSE, "")
    before = head[-1:] or " "
    after = line[at:].replace(OPEN, "").replace(CLOSE, "")[:1] or " "
    if after in NO_START or before in NO_END:
        return False
    # A number stays with its unit, and CR with LF, on either side of the
    # blank between them.
    word = head.rstrip(" ").rsplit(" ", 1)[-1]
    if " " in (before, after) and (word[-1:].isdigit() or word.endswith("CR")):
        return False
    # A short quoted label (“新建”, “所有文件 (*.*)”) stays on one line.
    if head.rfind("“") > head.rfind("”"):
        closing = line.find("”", at)
        if 0 <= closing - at <= 10:
            return False
    return before == " " or after == " " or wide(before) or wide(after)


def wrapped(line):
    body = line.lstrip(" ")
    indent = len(line) - len(body)
    # A list item's text starts behind its mark ("-   ", "1.  ").
    mark = re.match(r"(?:[-*]|\d+\.) +", body)
    if mark:
        indent += mark.end()
    if KEEP in line or columns(line) <= WIDTH or indent >= WIDTH // 2:
        return [line]
    lines = []
    while columns(line) > WIDTH:
        width, last, inside = 0, None, False
        for at, c in enumerate(line):
            width += columns(c)
            if width > WIDTH:
                break
            if at > indent and line[at - 1] != OPEN and may_break(line, at, inside):
                last = at
            inside = (inside or c == OPEN) and c != CLOSE
        if last is None and line[indent] == OPEN:
            # Inline code wider than the line: alone, then the rest below.
            end = line.index(CLOSE) + 1
            while end < len(line) and line[end] in NO_START:
                end += 1
            lines.append(" " * (indent + 4) + line[indent:end])
            rest = line[end:].lstrip(" ")
            if not rest:
                return lines
            line = " " * indent + rest
            continue
        if last is None:
            break
        lines.append(line[:last].rstrip(" "))
        line = " " * indent + line[last:].lstrip(" ")
    lines.append(line)
    return lines


def main():
    text = open(sys.argv[1], encoding="utf-8").read()
    out = []
    for line in text.split("\n"):
        for part in wrapped(line):
            # A code line keeps its blanks: a banner ends with one.
            shown = re.sub("[" + MARKS + "]", "", part)
            out.append(shown if KEEP in part else shown.rstrip(" "))
    while out and out[-1] == "":
        out.pop()
    with open(sys.argv[2], "w", encoding="utf-8-sig", newline="\r\n") as target:
        target.write("\n".join(out) + "\n")


main()
