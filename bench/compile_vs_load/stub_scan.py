"""The engine's cost of a stub's payload argument: compile and run of
`return strlen(ARGUMENT);` in a file, where ARGUMENT is a base64 text of
64 KiB to 4 MiB written as the encoder writes it (pieces of PIECE characters,
the first right after the quote, the others in a balanced tree of
concatenations), for several piece sizes, and as one quoted text (piece 0, the
first encoders' form, up to 1 MiB: beyond, it takes seconds). Medians of 9
includes in one process; nanoseconds per payload byte.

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
PIECES = [0, 512, 1024, 2048, 4096, 8192]
ENCODER_PIECE = 1024  # tests/support/stub_writer.h: stub_piece_size


def tree(pieces, first, last, out):
    if last - first == 1:
        out.append(b"'" + pieces[first] + b"'")
        return
    middle = first + (last - first) // 2
    out.append(b"(")
    tree(pieces, first, middle, out)
    out.append(b".")
    tree(pieces, middle, last, out)
    out.append(b")")


def argument(payload, piece):
    if piece == 0 or len(payload) <= piece:
        return b"'" + payload + b"'"
    pieces = [payload[i:i + piece] for i in range(0, len(payload), piece)]
    out = [b"'" + pieces[0] + b"'."]
    tree(pieces, 1, len(pieces), out)
    return b"".join(out)


files = []
for size in SIZES:
    payload = base64.b64encode(os.urandom(size))[:size]
    for piece in PIECES:
        if piece == 0 and size > (1 << 20):
            continue
        f = work / ("s%d_p%d.php" % (size, piece))
        f.write_bytes(b"<?php #\nreturn strlen(" + argument(payload, piece) + b");\n")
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
print("%-9s" % "payload" + "".join("%14s" % ("piece %d" % p if p else "one text") for p in PIECES) + "   (ns per byte)")
for size in SIZES:
    row = "%-9s" % ("%d KiB" % (size >> 10))
    for piece in PIECES:
        f = work / ("s%d_p%d.php" % (size, piece))
        row += "%14s" % ("%.2f" % (median[str(f)] * 1e9 / size) if str(f) in median else "-")
    print(row)
at = lambda size: median[str(work / ("s%d_p%d.php" % (size, ENCODER_PIECE)))] * 1e9 / size
print("encoder's piece %d: 4 MiB at %.2f ns/byte, %.2f times 64 KiB's %.2f; 1 MiB in %.2f ms" % (
    ENCODER_PIECE, at(4 << 20), at(4 << 20) / at(64 << 10), at(64 << 10),
    median[str(work / ("s%d_p%d.php" % (1 << 20, ENCODER_PIECE)))] * 1e3))
