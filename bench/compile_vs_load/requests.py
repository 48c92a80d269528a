"""Runs the request benchmark's cases: each request a fresh process of the
real PHP, the plain and the encoded form of each case in turn (which goes
first alternates), ROUNDS rounds; prints medians, ratios and memory peaks,
and whether each encoded case also loads under PHP's default memory_limit
of 8M, in the stub form of the encoder and in the first encoders' form.

  requests.py PHP INI REQUEST_PHP CASES ROUNDS
"""
import pathlib
import re
import statistics
import subprocess
import sys

php, ini, request, cases, rounds = sys.argv[1], sys.argv[2], sys.argv[3], pathlib.Path(sys.argv[4]), int(sys.argv[5])
REQUEST = re.compile(rb"\nREQUEST ([0-9.]+) (-?\d+)\n")
ORDER = ["single-4k", "single-16k", "single-64k", "single-256k", "single-1m", "many"]


def entry(case, form):
    folder = cases / case / form
    main = folder / "main.php"
    return (main if main.exists() else folder / "file.php"), folder / "tree"


def run(case, form, limit=None):
    script, tree = entry(case, form)
    command = [php, "-c", ini, "-d", "include_path=.:%s" % tree]
    if limit:
        command += ["-d", "memory_limit=%s" % limit]
    out = subprocess.run(command + [request, str(script)], cwd=script.parent, capture_output=True).stdout
    m = REQUEST.search(out)
    if not m or b"error" in out[:m.start()].lower():
        return None, out
    return (float(m.group(1)), int(m.group(2))), out


def payload_bytes(text):
    start = text.index(b"return kestralon_load('") + 23
    end = text.index(b");?>", start)
    return len(b"".join(text[start:end].split(b"'")[0::2]))


def sizes(case, form):
    script, tree = entry(case, form)
    files = list(tree.rglob("*.php")) if tree.exists() else [script]
    if form == "plain":
        return sum(f.stat().st_size for f in files)
    return sum(payload_bytes(f.read_bytes()) for f in files)


def old_form(case):
    """The encoded case rewritten into the first encoders' stub form."""
    for f in (cases / case / "encoded").rglob("*.php"):
        text = f.read_bytes()
        if b"return kestralon_load('" not in text:
            continue
        start = text.index(b"return kestralon_load('") + 23
        end = text.index(b");?>", start)
        out = cases / case / "old" / f.relative_to(cases / case / "encoded")
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_bytes(b"<?php @" + text[7:start] + b"".join(text[start:end].split(b"'")[0::2]) + b"'" + text[end:])
    main = cases / case / "encoded" / "main.php"
    if main.exists():
        (cases / case / "old" / "main.php").write_bytes(main.read_bytes())


present = [c for c in ORDER if (cases / c).exists()]
for case in present:
    for form in ("plain", "encoded"):
        result, out = run(case, form)
        if result is None:
            sys.exit("%s (%s) does not run:\n%s" % (case, form, out.decode(errors="replace")[-2000:]))
times = {(c, f): [] for c in present for f in ("plain", "encoded")}
peaks = {}
for r in range(rounds):
    for case in present:
        forms = ("plain", "encoded") if r % 2 == 0 else ("encoded", "plain")
        for form in forms:
            (took, peak), _ = run(case, form)
            times[case, form].append(took)
            peaks[case, form] = peak

print("== requests: %d interleaved rounds, each request a fresh process, timed inside the engine" % rounds)
print("%-12s %10s %10s %11s %11s %8s %12s %12s %9s" % (
    "case", "source B", "payload B", "plain ms", "encoded ms", "ratio", "plain peak", "enc. peak", "budget"))
for case in present:
    p, e = statistics.median(times[case, "plain"]), statistics.median(times[case, "encoded"])
    payload = sizes(case, "encoded")
    budget = peaks[case, "plain"] + 1.5 * payload
    print("%-12s %10d %10d %11.3f %11.3f %8.2f %12d %12d %9s" % (
        case, sizes(case, "plain"), payload, p * 1e3, e * 1e3, e / p, peaks[case, "plain"],
        peaks[case, "encoded"], "ok" if peaks[case, "encoded"] <= budget else "over"))

print("\n== under memory_limit 8M: the encoder's stub form against the first encoders' form")
for case in present:
    old_form(case)
    old_peak = run(case, "old")[0][1]
    print("%-12s peak of the first encoders' form %d, of the encoder's form %d" % (case, old_peak, peaks[case, "encoded"]))
    new_ok = run(case, "encoded", "8M")[0] is not None
    old_ok = run(case, "old", "8M")[0] is not None
    print("%-12s encoder's form %-9s first form %s" % (case, "loads" if new_ok else "fails", "loads" if old_ok else "fails"))
