"""The engine's cost of a stub's payload argument: compile and run of
`return strlen(ARGUMENT);` in a file, where ARGUMENT is a base64 text of
64 KiB to 4 MiB written as the encoder writes it (pieces of at most PIECE
characters, the first right after the quote, the others in a balanced tree of
concatenations, each piece ending before the scanner's next 8 KiB read), for
several piece sizes, for pieces of 1024 cut where the reads fall (the form of
the encoders before), and as one quoted text (piece 0, the first encoders'
form, up to 1 MiB: beyond, it takes seconds). Medians of 9 includes in one
process; nanoseconds per payload byte.

  stub_scan.py PHP WORK
"""
import base64
import os
import pathlib
import subprocess
import sys

php, work = sys.argv[1], pathlib.Path(sys.argv[2])
work.mkdir(parents=True, exist_ok=True)
SIZES = [64 << 10, 256 << 10, 1 << 20, 4 << 20]
# (piece, aligned): aligned pieces end before the scanner's next read.
PIECES = [(0, False), (1024, False), (1024, True), (2048, True), (4096, True), (8192, True)]
ENCODER_PIECE = (4096, True)  # tests/support/stub_writer.h: stub_piece_size
READ = 8192  # stub_scan_read_bytes
MARGIN = 16  # stub_read_margin
PREFIX = b"<?php #\nreturn strlen('"


def tree(first, last, out):
    """The balanced tree's tokens: piece numbers and punctuation."""
    if last - first == 1:
        out.append(first)
        return
    middle = first + (last - first) // 2
    out.append(b"(")
    tree(first, middle, out)
    out.append(b".")
    tree(middle, last, out)
    out.append(b")")


def piece_before_read(quote, most):
    next_read = (quote // READ + 1) * READ
    end = quote + 2 + MARGIN
    return most if end >= next_read else min(most, next_read - end)


def lengths_for(size, piece, tokens):
    lengths = [piece_before_read(len(PREFIX) - 1, min(piece, size))]
    at, position = lengths[0], len(PREFIX) + lengths[0] + 2
    for token in tokens:
        if isinstance(token, bytes):
            position += 1
            continue
        if at == size:
            break
        lengths.append(piece_before_read(position, min(piece, size - at)))
        at += lengths[-1]
        position += lengths[-1] + 2
    return lengths


def argument(payload, piece, aligned):
    """The argument after the opening quote, as tests/support/stub_writer.cpp writes it."""
    if piece == 0 or len(payload) <= piece:
        return payload + b"'"
    count = max(2, -(-len(payload) // piece))
    lengths = None
    for _ in range(64 if aligned else 0):
        tokens = []
        tree(1, count, tokens)
        lengths = lengths_for(len(payload), piece, tokens)
        if sum(lengths) < len(payload):
            count += (len(payload) - sum(lengths)) // piece + 1
        elif len(lengths) < count:
            count = len(lengths)
        else:
            break
    else:
        tokens = []
        tree(1, count, tokens)
        lengths = [piece] * count
    pieces, at = [], 0
    for n in lengths:
        pieces.append(payload[at:at + n])
        at += n
    out = [pieces[0] + b"'."]
    out += [t if isinstance(t, bytes) else b"'" + pieces[t] + b"'" for t in tokens]
    return b"".join(out)


files = []
for size in SIZES:
    payload = base64.b64encode(os.urandom(size))[:size]
    for piece, aligned in PIECES:
        if piece == 0 and size > (1 << 20):
            continue
        f = work / ("s%d_p%d_%d.php" % (size, piece, aligned))
        text = PREFIX + argument(payload, piece, aligned)
        assert b"".join(text[len(PREFIX) - 1:].split(b"'")[1::2]) == payload
        f.write_bytes(text + b");\n")
        files.append((size, piece, f))
driver = work / "scan.php"
driver.write_text("""<?php
$files = array_slice($argv, 1);
$times = array();
for ($r = 0; $r < 9; $r++) {
	foreach ($files as $f) {
		$start = probe_now();
		$n = include $f;
		$times[$f][] = probe_now() - $start;
	}
}
foreach ($files as $f) {
	sort($times[$f]);
	printf("%s %.9f\\n", $f, $times[$f][4]);
}
""")
ini = pathlib.Path(os.environ.get("KESTRALON_SCAN_INI", work.parent / "modules" / "php.ini"))
out = subprocess.run([php, "-c", str(ini), str(driver)] + [str(f) for _, _, f in files],
                     capture_output=True, text=True, check=True).stdout
median = {}
for line in out.split("\n"):
    if line.strip():
        name, seconds = line.split()
        median[name] = float(seconds)
name = lambda size, p: work / ("s%d_p%d_%d.php" % (size, p[0], p[1]))
label = lambda p: ("one text" if not p[0] else "%d%s" % (p[0], " aligned" if p[1] else " cut"))
print("%-9s" % "payload" + "".join("%14s" % label(p) for p in PIECES) + "   (ns per byte)")
for size in SIZES:
    row = "%-9s" % ("%d KiB" % (size >> 10))
    for p in PIECES:
        f = name(size, p)
        row += "%14s" % ("%.2f" % (median[str(f)] * 1e9 / size) if str(f) in median else "-")
    print(row)
at = lambda size: median[str(name(size, ENCODER_PIECE))] * 1e9 / size
print("encoder's pieces (%s): 4 MiB at %.2f ns/byte, %.2f times 64 KiB's %.2f; 1 MiB in %.2f ms" % (
    label(ENCODER_PIECE), at(4 << 20), at(4 << 20) / at(64 << 10), at(64 << 10),
    median[str(name(1 << 20, ENCODER_PIECE))] * 1e3))
