#!/usr/bin/env python3
"""The module under the real engine's threads: threaded_driver.c, a SAPI of our
own on the embed build's libphp4.so, runs requests on several threads at once
as a threaded web server does.

First a baseline without the module, on the plain PHP sources of the examples
that need no module function, so that a race inside the engine shows there
and is not blamed on the module; then every encoded example, the damaged
scripts and a missing script with the module loaded. Each output of a script
must be the same (the driver checks that), and the first of each what the
page must show.

The driver is compiled here, at test time, with cc: the embed build's headers
and library exist only once the real host has been built, which happens when
the tests run, not when the project is configured.

    threaded_requests_test.py ROOT BUILD WORKDIR [THREADS REQUESTS]

REQUESTS is the number of requests of each script on each thread (200).
"""

import os
import pathlib
import subprocess
import sys

import realhost
from realhost import Failure, check_equal

HERE = pathlib.Path(__file__).resolve().parent
LOADING_WAYS = ["module", "zend-extension", "both"]
# No time limit: the engine's limit is one interval timer of the whole process
# (setitimer(ITIMER_PROF) in zend_set_timeout), which each request re-arms and
# whose signal may land on any thread; threaded servers ran without it.
THREADED_INI = ["max_execution_time=0"]


def compile_driver(prefix, work):
    include = prefix / "include" / "php"
    library = prefix / "lib"
    driver = work / "threaded_driver"
    command = [os.environ.get("CC", "cc"), "-O1", "-g", "-Wall", "-Wno-unused-parameter", "-pthread",
               "-I%s" % include, "-I%s" % (include / "main"), "-I%s" % (include / "Zend"),
               "-I%s" % (include / "TSRM"), str(HERE / "threaded_driver.c"), "-o", str(driver),
               "-L%s" % library, "-lphp4", "-Wl,-rpath,%s" % library]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        raise Failure("compiling the driver failed:\n%s\n%s" % (" ".join(command), result.stdout))
    return driver


def drive(driver, what, threads, requests, pages, outputs, ini):
    """Runs the driver; returns the first output of each label."""
    outputs.mkdir(parents=True, exist_ok=True)
    for old in outputs.glob("*.out"):
        old.unlink()
    command = [str(driver), "-c", str(ini), "-t", str(threads), "-r", str(requests), "-o", str(outputs)]
    command += ["%s=%s%s" % (label, path, "?" + query if query else "") for label, path, query in pages]
    env = dict(os.environ, TZ="UTC")
    result = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    print("%s: %s" % (what, result.stdout.decode(errors="replace").strip()))
    if result.returncode != 0:
        raise Failure("%s: the driver ended with status %d:\n%s" % (what, result.returncode,
                                                                  result.stderr.decode(errors="replace")))
    if result.stderr:
        raise Failure("%s: the driver wrote to stderr:\n%s" % (what, result.stderr.decode(errors="replace")))
    return {label: (outputs / (label + ".out")).read_bytes() for label, _, _ in pages}


def run():
    root, build, work = (pathlib.Path(a).resolve() for a in sys.argv[1:4])
    threads = int(sys.argv[4]) if len(sys.argv) > 4 else 8
    requests = int(sys.argv[5]) if len(sys.argv) > 5 else 200
    work = work / "threads"
    work.mkdir(parents=True, exist_ok=True)
    prefix = realhost.php_prefix("4.3.11-embed-x86_64")
    driver = compile_driver(prefix, work)
    examples = realhost.examples(root, build)

    # Baseline: the engine alone, with the kinds of request the module run has:
    # pages, a fatal error, a missing script. The plain sources print what the
    # encoded scripts print, without the diagnostic comment, which only the
    # module writes.
    plain = [e for e in examples if b"kestralon_" not in (root / "examples" / e.name / "source.php").read_bytes()
             and e.name not in realhost.ENGINE_RACES]
    plain_error = work / "plain_error.php"
    plain_error.write_bytes(b'<?php echo "before\\n"; trigger_error("plain failure", E_USER_ERROR); echo "after\\n";\n')
    missing = work / "no-such-script.php"
    pages = [(e.name, root / "examples" / e.name / "source.php", e.query) for e in plain]
    pages += [("plain_error", plain_error, None), ("missing_script", missing, None)]
    ini = realhost.write_ini(work / "baseline", build / "kestralon.so", None, THREADED_INI)
    firsts = drive(driver, "baseline without the module", threads, requests, pages, work / "baseline" / "out", ini)
    for example in plain:
        source = root / "examples" / example.name / "source.php"
        expected = realhost.expected_output(example, source)
        if example.name == "ksinfo":
            expected = realhost.without_comment(expected)
        check_equal("%s.php as plain PHP" % example.name, firsts[example.name], expected)
    check_equal("plain_error.php", firsts["plain_error"], b"before\n" + realhost.fatal(b"plain failure", plain_error, 1))
    # The engine's own message; only its sameness across requests matters.
    missing_message = firsts["missing_script"]
    if b"failed to open stream" not in missing_message:
        raise Failure("missing script: %r" % missing_message)

    # The module loaded through the ini file the driver gives the engine, in
    # each of the ways the engine loads it: as a PHP module, as a Zend
    # extension, and as both.
    damaged = realhost.damaged_scripts(build, work)
    ksinfo, query, ksinfo_without_key = realhost.diagnostic_example(examples)
    pages = [(e.name, e.script, e.query) for e in examples]
    pages += [("ksinfo_without_key", ksinfo.script, query)]
    pages += [(d.name, d.path, None) for d in damaged]
    pages += [("missing_script", missing, None)]
    for way in LOADING_WAYS:
        ini = realhost.write_ini(work / way, build / "kestralon.so", way, THREADED_INI)
        firsts = drive(driver, "with the module (%s)" % way, threads, requests, pages, work / way / "out", ini)
        for example in examples:
            check_equal("%s (%s)" % (example.name, way), firsts[example.name],
                        realhost.expected_output(example, example.script))
        check_equal("ksinfo without the key (%s)" % way, firsts["ksinfo_without_key"], ksinfo_without_key)
        for script in damaged:
            check_equal("%s (%s)" % (script.name, way), firsts[script.name], script.message)
        check_equal("missing script (%s)" % way, firsts["missing_script"], missing_message)

if __name__ == "__main__":
    realhost.main(run)
