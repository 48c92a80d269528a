#!/usr/bin/env python3
"""The load's worst work and memory per byte of payload, measured in the real
PHP 4.3.11 CLI (scripts/build-php4 variant 4.3.11-x86_64, no sanitizer) with
the module: every worst case of hostile-write-scripts --worst, loaded once
each in a process of its own, its time and peak resident memory against an
empty script's.

  worst_case.py --writer W --module M --work DIR

Needs GNU time (/usr/bin/time, Debian package "time"). Prints one line a
case: payload bytes, seconds, peak memory above the empty script's, and
memory per byte of payload. Not a test: the figures of docs/hostile-images.md.
"""
import argparse
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "realhost"))
from php4host import php_prefix  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--writer", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    work = pathlib.Path(args.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    subprocess.run([args.writer, "--worst", str(work)], check=True)
    module = pathlib.Path(args.module).resolve()
    ini = work / "php.ini"
    ini.write_text("max_execution_time=0\ndisplay_errors=1\nhtml_errors=0\nextension_dir=%s\nextension=%s\n"
                   % (module.parent, module.name))
    php = php_prefix("4.3.11-x86_64") / "bin" / "php"
    (work / "empty.php").write_text("<?php echo 'loaded';\n")
    rows = [("empty", 0)] + [(name, int(size)) for name, size in
                             (line.split() for line in (work / "worst.txt").read_text().splitlines())]
    base = None
    print("| case | payload bytes | load s | peak memory above an empty script | bytes per payload byte | output |")
    print("|---|---|---|---|---|---|")
    for name, size in rows:
        command = ["/usr/bin/time", "-f", "%e %M", str(php), "-q", "-c", str(ini), str(work / (name + ".php"))]
        r = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})
        seconds, kib = r.stderr.decode().strip().splitlines()[-1].split()
        kib = int(kib)
        if base is None:
            base = kib
        extra = (kib - base) * 1024
        shown = r.stdout.decode("latin-1").strip().replace("\n", " | ")[:50]
        print("| %s | %d | %s | %.1f MiB | %s | %s |" % (name, size, seconds, extra / 1048576.0,
                                                      "%.0f" % (extra / size) if size else "-", shown))
    return 0


if __name__ == "__main__":
    sys.exit(main())
