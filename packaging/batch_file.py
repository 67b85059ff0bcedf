#!/usr/bin/env python3
"""Writes one of the zip's drop-on batch files from packaging/drop.bat.

Usage: batch_file.py SOURCE JOB OUTPUT

cmd reads a batch file in the console's code page: the file is written
with CR LF line ends, ASCII but for the Chinese messages, which go in GBK,
the code page 936 of Simplified Chinese Windows, where the file sets them.
A message may hold no character that cmd reads as its own, since the file
echoes it as it stands."""
import re
import sys

source, job, output = sys.argv[1:]
lines = open(source, encoding="utf-8").read().split("\n")
if lines[-1] == "":
    lines.pop()
out = []
zh = False
for n, line in enumerate(lines, 1):
    where = f"{source}:{n}"
    if line == 'set "job=@JOB@"':
        line = f'set "job={job}"'
    if line.startswith(":"):
        zh = line == ":messages_zh"
    message = re.fullmatch(r'set "m_[a-z_]+=(.*)"', line)
    if message and re.search(r'[&|<>^%!"()]', message.group(1)):
        sys.exit(f"{where}: a message holds a character of cmd's own: {line}")
    if not line.isascii() and not (zh and message):
        sys.exit(f"{where}: only a Chinese message may be other than ASCII: {line}")
    out.append(line.encode("gbk") + b"\r\n")
open(output, "wb").write(b"".join(out))
