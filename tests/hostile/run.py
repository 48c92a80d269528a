#!/usr/bin/env python3
"""The hostile-image table on the real engine: every case of write_hostile.cpp
runs as the first request of a php-cgi process of its own in FastCGI (our own
client, tests/realhost/server/fastcgi.py), and a plain PHP page runs as the
second, which must show that the first left nothing behind: no function or
class of it declared, the engine's own functions intact. Host "asan" is PHP
4.3.11's php-cgi under AddressSanitizer (scripts/build-php4 variant
4.3.11-asan-cgi-x86_64); host "2g" is the php-cgi without it
(4.3.11-x86_64) in an address space of 2 GiB, as a 32-bit Windows process
has.

  run.py --writer W --module M --work DIR
      the test: with the module M, every case ends cleanly (no sanitizer
      report, no signal, no exit of the server, no hang, no line of the
      image's own code marked "KESTRALON-FAULT") and the next request is
      unharmed. Cases in PENDING are the rules of the admission of the
      compiler's invariants that this module does not hold yet: they are
      run and reported, and fail the test only once they pass, so that the
      list is kept to what is still open.
  run.py --writer W --module M --without N --work DIR --table
      prints the table of each case under N (a module built with
      -DKESTRALON_NO_ADMISSION_CHECK=ON) and under M.
  run.py ... --only NAME[,NAME...]   runs those cases alone.

W is hostile-write-scripts. Exits 77 (skip) when the PHP release tarball is
missing, unless CI=true or KESTRALON_REQUIRE_REAL_HOST=1.
"""
import argparse
import ctypes
import os
import pathlib
import re
import resource
import signal
import socket
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tests" / "realhost"))
sys.path.insert(0, str(ROOT / "tests" / "realhost" / "server"))
import fastcgi  # noqa: E402
from php4host import php_prefix  # noqa: E402

HOSTS = {"asan": "4.3.11-asan-cgi-x86_64", "2g": "4.3.11-x86_64"}
ADDRESS_SPACE = 2 << 30
REQUEST_TIMEOUT = 20.0
START_TIMEOUT = 30.0
NEXT_PAGE = """<?php
$left = array();
foreach (array('kestralon_left', 'kestralon_alias', 'kestralon_probe', 'kestralon_deep',
               'kestralon_begun', 'kestralon_broken', 'kestralon_internal') as $f) {
    if (function_exists($f)) { $left[] = $f; }
}
foreach (array('kestralon_left_class', 'kestralon_alias_class', 'kestralon_counted', 'a', 'b') as $c) {
    if (class_exists($c)) { $left[] = $c; }
}
if (function_exists('kestralon_left')) { kestralon_left(); }
if (class_exists('kestralon_left_class')) { $o = new kestralon_left_class; }
echo 'next request: ', $left ? 'left ' . implode(',', $left) : 'clean', ' ', strlen('abcd'), ' ',
     str_repeat('ab', 2), ' ', is_subclass_of(new stdclass, 'kestralon_none') ? 'y' : 'n', "\\n";
"""
NEXT_EXPECTED = "next request: clean 4 abab n\n"
# Cases of work and memory rather than faults: valid compiler output (a hash
# chain) or a payload whose rebuilt form outgrows the address space. Their
# "without" cell need not show a fault; every cell must end cleanly, the
# hash chain through the engine's timeout.
INFORMATIVE = {"hash-chain", "nop-amplification"}
# Cases whose guard is no part of the admission check, so that a module built
# with KESTRALON_NO_ADMISSION_CHECK=ON holds it too: the signature's bound in
# the diagnostic comment. Their "without" cell need not show the fault (a
# module from before the guard shows it).
UNSWITCHED = {"signature-unterminated"}
CASE_INI = {"hash-chain": "max_execution_time=2\n"}
# The rules that the loader does not hold yet (issue 15: operand kinds, a
# temporary released once and read as the kind its writer made, the first
# section's unpacked length, the signature's length): the cases run and are
# reported, and a case here that ends cleanly fails the test until it is
# taken off the list.
PENDING = set()


def end_with_this_process(limit):
    def prepare():
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
        if limit:
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return prepare


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def write_ini(path, module, extra=""):
    path.write_text("html_errors=0\ndisplay_errors=1\nlog_errors=0\nerror_reporting=2047\n"
                    "%sextension_dir=%s\nextension=%s\n"
                    % (extra or "max_execution_time=0\n", module.parent, module.name))
    return path


class Server:
    """One php-cgi -b process (no children: it serves every request itself)."""

    def __init__(self, cgi, ini, log_path, limit):
        self.log_path = log_path
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC", "LC_ALL": "C",
               "PHP_FCGI_MAX_REQUESTS": "1000",
               "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=0:exitcode=99:allocator_may_return_null=1"}
        with open(log_path, "wb") as log:
            for _ in range(5):
                self.port = free_port()
                self.process = subprocess.Popen([str(cgi), "-c", str(ini), "-b", "127.0.0.1:%d" % self.port],
                                                env=env, stdin=subprocess.DEVNULL, stdout=log,
                                                stderr=subprocess.STDOUT, cwd="/",
                                                preexec_fn=end_with_this_process(limit))
                if self.listening():
                    return
                self.stop()
        raise RuntimeError("php-cgi did not listen: %s" % log_path.read_text(errors="replace")[-2000:])

    def listening(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def get(self, script, query):
        params = {"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET", "SCRIPT_FILENAME": str(script),
                  "SCRIPT_NAME": "/" + script.name, "REQUEST_URI": "/" + script.name,
                  "QUERY_STRING": query, "SERVER_SOFTWARE": "kestralon-test", "SERVER_NAME": "localhost",
                  "SERVER_PORT": "80", "SERVER_PROTOCOL": "HTTP/1.0", "REMOTE_ADDR": "127.0.0.1"}
        response = fastcgi.request(("127.0.0.1", self.port), params, timeout=REQUEST_TIMEOUT)
        end = response.stdout.find(b"\r\n\r\n")
        return (response.stdout[end + 4:] if end >= 0 else response.stdout).decode("latin-1")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def sanitizer_summary(log):
    report = re.search(r"ERROR: AddressSanitizer: (.*)", log)
    if not report:
        return None
    kind = re.sub(r" on (unknown )?address.*", "", report.group(1))
    access = re.search(r"^(READ|WRITE) of size \d+", log, re.M)
    frame = re.search(r"#0 0x[0-9a-f]+ in (\S+)", log)
    return "AddressSanitizer: %s%s%s" % (kind, ", " + access.group(0) if access else "",
                                         " in " + frame.group(1) if frame else "")


def run_case(name, host, query, scripts, module, work, cgi_of):
    """(cell text, clean) of one case: a fresh server, the case, the next page."""
    label = module.parent.name
    ini = write_ini(work / ("%s-%s.ini" % (label, name)), module, CASE_INI.get(name, ""))
    log_path = work / ("%s-%s.log" % (label, name))
    server = Server(cgi_of(host), ini, log_path, ADDRESS_SPACE if host == "2g" else 0)
    first = second = None
    problem = None
    started = time.monotonic()
    try:
        try:
            first = server.get(scripts / (name + ".php"), "" if query == "-" else query)
        except socket.timeout:
            problem = "no end within %d s" % REQUEST_TIMEOUT
        except (fastcgi.ProtocolError, OSError) as error:
            problem = "request broke off (%s)" % error
        seconds = time.monotonic() - started
        if problem is None:
            try:
                second = server.get(scripts / "next.php", "")
            except (socket.timeout, fastcgi.ProtocolError, OSError) as error:
                problem = "the next request broke off (%s)" % error
    finally:
        time.sleep(0.2)
        alive = server.process.poll() is None
        server.stop()
    log = log_path.read_text(errors="replace")
    summary = sanitizer_summary(log)
    if summary:
        return summary, False
    if problem and problem.startswith("no end"):
        return problem, False
    if not alive or problem:
        fatal = re.search(r"FATAL: [^\n]*", log + (first or ""))
        status = server.process.returncode
        what = "the server ended (%s)" % ("signal %d" % -status if status < 0 else "status %d" % status)
        return "%s%s" % (what, ": " + fatal.group(0) if fatal else ""), False
    marked = re.search(r"KESTRALON-FAULT: [^\n]*", (first or "") + (second or ""))
    if marked:
        return marked.group(0)[len("KESTRALON-FAULT: "):], False
    if second != NEXT_EXPECTED:
        return "the next request printed %r" % (second or "")[:120], False
    shown = (first or "").strip().replace("\n", " | ")
    shown = re.sub(r" in /\S+ on line", " in FILE on line", shown)
    return "clean end (%.1f s: %s), next request unharmed" % (seconds, shown[:90] or "no output"), True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--writer", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--without")
    parser.add_argument("--work", required=True)
    parser.add_argument("--table", action="store_true")
    parser.add_argument("--only")
    args = parser.parse_args()

    work = pathlib.Path(args.work).resolve()
    scripts = work / "scripts"
    scripts.mkdir(parents=True, exist_ok=True)
    subprocess.run([args.writer, str(scripts)], check=True)
    (scripts / "next.php").write_text(NEXT_PAGE)
    cases = [line.split() for line in (scripts / "cases.txt").read_text().splitlines() if line.strip()]
    if args.only:
        wanted = set(args.only.split(","))
        cases = [c for c in cases if c[0] in wanted]
    prefixes = {}

    def cgi_of(host):
        if host not in prefixes:
            prefixes[host] = php_prefix(HOSTS[host])
        return prefixes[host] / "bin" / "php-cgi"

    columns = [("with check", pathlib.Path(args.module).resolve())]
    if args.table:
        if not args.without:
            parser.error("--table needs --without")
        columns.insert(0, ("without check", pathlib.Path(args.without).resolve()))
    results = {}
    failures = []
    for label, module in columns:
        column_work = work / label.replace(" ", "-")
        column_work.mkdir(exist_ok=True)
        for name, host, query in cases:
            cell, clean = run_case(name, host, query, scripts, module, column_work, cgi_of)
            results[(name, label)] = cell
            if not args.table:
                print("%-28s %-4s %s" % (name, host, cell), flush=True)
            if name == "control":
                if not clean:
                    failures.append("control, %s: %s" % (label, cell))
            elif label == "with check":
                if name in PENDING and clean:
                    failures.append("%s ends cleanly now: take it off PENDING" % name)
                elif name not in PENDING and not clean:
                    failures.append("%s, %s: %s" % (name, label, cell))
            elif clean and name not in INFORMATIVE and name not in UNSWITCHED:
                failures.append("%s, %s: no fault shown: %s" % (name, label, cell))
    if args.table:
        print("| case | host | without check | with check |")
        print("|---|---|---|---|")
        for name, host, _ in cases:
            print("| %s | %s | %s | %s |" % (name, "ASan php-cgi" if host == "asan" else "php-cgi, 2 GiB",
                                             results.get((name, "without check")), results.get((name, "with check"))))
    pending = sorted(name for name, _, _ in cases if name in PENDING)
    if pending and not args.table:
        print("pending (the admission rule has not landed): " + ", ".join(pending))
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
