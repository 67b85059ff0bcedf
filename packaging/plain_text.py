#!/usr/bin/env python3
"""Readies pandoc's plain text of a guide for the Windows zip: each line
longer than WIDTH columns, a Chinese character counting two, is broken
(between words, or between two characters where either is Chinese, never
before a closing mark or after an opening one) and its rest indented as the
line's text was; then CR LF line ends and a UTF-8 byte-order mark, so that
Notepad reads it as UTF-8 whatever the ANSI code page.

    plain_text.py IN OUT
"""
import re
import sys
import unicodedata

WIDTH = 78
NO_START = set("，。、；：？！）」』》〉】”’,.;:?!)]}")
NO_END = set("（「『《〈【“‘([{")


def wide(c):
    return unicodedata.east_asian_width(c) in "WF"


def columns(text):
    return sum(2 if wide(c) else 1 for c in text)


def may_break(line, at):
    """Whether LINE may break before its character AT."""
    before, after = line[at - 1], line[at]
    if after in NO_START or before in NO_END:
        return False
    return before == " " or after == " " or wide(before) or wide(after)


def wrapped(line):
    body = line.lstrip(" ")
    indent = len(line) - len(body)
    # A list item's text starts behind its mark ("-   ", "1.  ").
    mark = re.match(r"(?:[-*]|\d+\.) +", body)
    if mark:
        indent += mark.end()
    if columns(line) <= WIDTH or indent >= WIDTH // 2:
        return [line]
    lines = []
    while columns(line) > WIDTH:
        width, last = 0, None
        for at, c in enumerate(line):
            width += columns(c)
            if width > WIDTH:
                break
            if at > indent and may_break(line, at):
                last = at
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
        out.extend(wrapped(line))
    while out and out[-1] == "":
        out.pop()
    with open(sys.argv[2], "w", encoding="utf-8-sig", newline="\r\n") as target:
        target.write("\n".join(out) + "\n")


main()
