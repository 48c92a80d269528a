#!/usr/bin/env python3
"""The op array bounds check on the real engine: crafted encoded scripts, each
breaking one bound that PHP 4.3.11's executor trusts, run in PHP 4.3.11 built
with AddressSanitizer (scripts/build-php4 variant 4.3.11-asan-x86_64).

  run.py --writer W --module M --work DIR
      the test: with the module M (which checks), every crafted script ends
      cleanly before it runs an op (no output, no AddressSanitizer report), and
      the control script runs to its end.
  run.py --writer W --module M --without N --work DIR --table
      prints the table of each script under N (a module built with
      -DKESTRALON_NO_ADMISSION_CHECK) and under M, and fails unless every
      crafted script faults under N and ends cleanly under M.

W is opcheck-write-scripts. Exits 77 (skip) when the PHP release tarball is
missing, unless CI=true or KESTRALON_REQUIRE_REAL_HOST=1.
"""
import argparse
import os
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "realhost"))
from php4host import SKIP, php_prefix, skip_or_fail  # noqa: E402
VARIANT = "4.3.11-asan-x86_64"
TIMEOUT = 120


def write_ini(path, module):
    # The 4.3 command line loads modules only from an ini file.
    path.write_text("html_errors=0\ndisplay_errors=1\nlog_errors=0\nerror_reporting=2047\n"
                    "extension_dir=%s\nextension=%s\n" % (module.parent, module.name))
    return path


def run_script(php, ini, script):
    """(summary, clean, stdout) of one run: clean when it ended without a
    signal and without a report of AddressSanitizer."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C",
           "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0:exitcode=99"}
    try:
        r = subprocess.run([str(php), "-c", str(ini), script.name], cwd=script.parent, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return "no end within %d s" % TIMEOUT, False, ""
    out = r.stdout.decode("latin-1")
    err = r.stderr.decode("latin-1")
    report = re.search(r"ERROR: AddressSanitizer: (.*)", err)
    if report:
        kind = report.group(1)
        kind = re.sub(r" on (unknown )?address 0x[0-9a-f]+.*", "", kind)
        access = re.search(r"^(READ|WRITE) of size \d+", err, re.M)
        frame = re.search(r"#0 0x[0-9a-f]+ in (\S+)", err)
        summary = "AddressSanitizer: %s%s%s" % (kind, ", " + access.group(0) if access else "",
                                                " in " + frame.group(1) if frame else "")
        return summary, False, out
    if r.returncode < 0:
        return "signal %d" % -r.returncode, False, out
    shown = out.strip().replace("\n", " | ")
    return "ended, status %d, output %r" % (r.returncode, shown[:80]), True, out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--writer", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--without")
    parser.add_argument("--work", required=True)
    parser.add_argument("--table", action="store_true")
    args = parser.parse_args()

    php = php_prefix(VARIANT) / "bin" / "php"
    work = pathlib.Path(args.work).resolve()
    scripts_dir = work / "scripts"
    scripts_dir.mkdir(parents=True, exist_ok=True)
    names = subprocess.run([args.writer, str(scripts_dir)], check=True, stdout=subprocess.PIPE,
                           text=True).stdout.split()
    modules = [("with check", pathlib.Path(args.module).resolve())]
    if args.table:
        if not args.without:
            parser.error("--table needs --without")
        modules.insert(0, ("without check", pathlib.Path(args.without).resolve()))

    failures = []
    rows = []
    for label, module in modules:
        ini = write_ini(work / ("php-%s.ini" % label.replace(" ", "-")), module)
        for name in names:
            summary, clean, out = run_script(php, ini, scripts_dir / (name + ".php"))
            rows.append((name, label, summary))
            if name == "control":
                if not clean or out != "started\nended\n":
                    failures.append("%s, %s: the control did not run to its end: %s" % (name, label, summary))
            elif label == "with check":
                # Refused before the engine runs an op: nothing printed.
                if not clean or out != "":
                    failures.append("%s, %s: %s" % (name, label, summary))
            elif clean:
                failures.append("%s, %s: no fault shown: %s" % (name, label, summary))

    if args.table:
        print("| script | without check | with check |")
        print("|---|---|---|")
        for name in names:
            cells = {label: summary for n, label, summary in rows if n == name}
            print("| %s | %s | %s |" % (name, cells.get("without check"), cells.get("with check")))
    else:
        for name, label, summary in rows:
            print("%-16s %-14s %s" % (name, label, summary))
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
