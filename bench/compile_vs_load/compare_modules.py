"""Compares loader modules on the request benchmark's cases, in one
interleaved run: per round and case, the plain request and each module's
encoded request, each a fresh process (the order turns every round, and runs
backwards every other round); medians and encoded / plain for each module.
The cases and the probe are those that `run` left in BUILD/compile_vs_load.

  compare_modules.py BUILD ROUNDS NAME=MODULE.so [NAME=MODULE.so ...]
"""
import os
import pathlib
import re
import statistics
import subprocess
import sys

root = pathlib.Path(__file__).resolve().parent
build = pathlib.Path(sys.argv[1]).resolve()
rounds = int(sys.argv[2])
work = build / "compile_vs_load"
cases = work / "cases"
prefix = subprocess.run([str(root.parent.parent / "scripts" / "build-php4"), "--prefix", "4.3.11-O2-x86_64"],
                        capture_output=True, text=True, check=True).stdout.strip()
php = os.path.join(prefix, "bin", "php")
REQUEST = re.compile(rb"\nREQUEST ([0-9.]+) (-?\d+)\n")
ORDER = ["single-4k", "single-16k", "single-64k", "single-256k", "single-1m", "many"]

modules = []
for argument in sys.argv[3:]:
    name, module = argument.split("=", 1)
    folder = work / ("compare-" + name)
    folder.mkdir(exist_ok=True)
    for link, target in (("kestralon.so", pathlib.Path(module).resolve()),
                         ("timing_probe.so", work / "modules" / "timing_probe.so")):
        if (folder / link).is_symlink() or (folder / link).exists():
            (folder / link).unlink()
        (folder / link).symlink_to(target)
    (folder / "php.ini").write_text("extension_dir=%s\nextension=kestralon.so\nextension=timing_probe.so\n"
                                    "html_errors=0\nmemory_limit=128M\n" % folder)
    modules.append((name, str(folder / "php.ini")))


def run(case, form, ini):
    folder = cases / case / form
    script = folder / "main.php" if (folder / "main.php").exists() else folder / "file.php"
    out = subprocess.run([php, "-c", ini, "-d", "include_path=.:%s" % (folder / "tree"), str(root / "request.php"),
                          str(script)], cwd=folder, capture_output=True).stdout
    m = REQUEST.search(out)
    text = out[:m.start()].lower() if m else b""
    if not m or b"error" in text or b"warning" in text:
        sys.exit("%s (%s, %s) does not run:\n%s" % (case, form, ini, out.decode(errors="replace")[-2000:]))
    return float(m.group(1))


present = [c for c in ORDER if (cases / c).exists()]
forms = [("plain", "plain", modules[0][1])] + [(name, "encoded", ini) for name, ini in modules]
times = {(c, name): [] for c in present for name, _, _ in forms}
for r in range(rounds):
    for case in present:
        order = forms[r % len(forms):] + forms[:r % len(forms)]
        for name, form, ini in (order if r % 2 == 0 else order[::-1]):
            times[case, name].append(run(case, form, ini))

print("== %d interleaved rounds, medians in ms; encoded / plain per module" % rounds)
print("%-12s" % "case" + "".join("%12s" % name for name, _, _ in forms) + "".join("%12s" % (name + " /p") for name, _ in modules))
for case in present:
    median = {name: statistics.median(times[case, name]) for name, _, _ in forms}
    print("%-12s" % case + "".join("%12.3f" % (median[name] * 1e3) for name, _, _ in forms)
          + "".join("%12.3f" % (median[name] / median["plain"]) for name, _ in modules))
