#!/usr/bin/env python3
"""Many requests in one FastCGI process of the real php-cgi, driven by our own
FastCGI client on loopback: every example in turn, with failing requests in
between (a damaged payload, a damaged stub, a missing script, an encoded file
included twice). Each output must be the same as the first of its kind, and
the first of each kind what the page must show.

The module keeps the payloads it opened in its cache (unless it was built
with KESTRALON_PAYLOAD_CACHE_SIZE=0), so from the second round on every
encoded page is served from the cache: the damaged payload (the hello
example with one character changed) follows the hello example it differs
from, and the page that includes the functions example twice fails on its
second include while the loader reads the cached image.

    fastcgi_requests_test.py ROOT BUILD WORKDIR [REQUESTS]
"""

import ctypes
import os
import pathlib
import signal
import socket
import subprocess
import sys
import time

import fastcgi
import realhost
from realhost import Failure, check_equal

START_TIMEOUT = 20.0  # seconds for the server to listen
REQUEST_TIMEOUT = 20.0
PAGE_HEADERS = [b"Content-type: text/html", b"X-Powered-By: PHP/4.3.11"]
NOT_FOUND_HEADERS = [b"Status: 404"] + PAGE_HEADERS


def end_with_this_process():
    """In the server's process before it starts: it is killed when the test's process
    ends, however that ends (PR_SET_PDEATHSIG), so that no server outlives a run."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)


def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class Server:
    """php-cgi -b 127.0.0.1:PORT as one process: without PHP_FCGI_CHILDREN it forks
    no children and serves every request itself (PHP 4.3 refuses the value 0)."""

    def __init__(self, cgi, ini, log_path):
        self.log = open(log_path, "wb")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC",
               "PHP_FCGI_MAX_REQUESTS": "100000"}
        for attempt in range(5):
            self.port = free_loopback_port()
            self.process = subprocess.Popen([str(cgi), "-c", str(ini), "-b", "127.0.0.1:%d" % self.port],
                                            env=env, stdin=subprocess.DEVNULL, stdout=self.log,
                                            stderr=subprocess.STDOUT, cwd="/",
                                            preexec_fn=end_with_this_process)
            if self.wait_listening():
                return
            self.stop()
        raise Failure("php-cgi -b did not listen on loopback; its output:\n%s" % open(log_path, "rb").read())

    def wait_listening(self):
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

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def close(self):
        self.stop()
        self.log.close()


def params(script, query):
    return {
        "GATEWAY_INTERFACE": "CGI/1.1",
        "SERVER_SOFTWARE": "kestralon-test",
        "SERVER_PROTOCOL": "HTTP/1.0",
        "REQUEST_METHOD": "GET",
        "QUERY_STRING": query,
        "SCRIPT_NAME": "/" + script.name,
        "SCRIPT_FILENAME": str(script),
        "REQUEST_URI": "/" + script.name + ("?" + query if query else ""),
    }


class Kind:
    def __init__(self, name, script, query, headers, body):
        self.name = name
        self.script = script
        self.query = query
        self.headers = headers  # the response's CGI headers
        self.body = body        # the page, or None where only sameness is checked
        self.first = None
        self.count = 0


def kinds_of_request(root, build, work):
    kinds = []
    examples = realhost.examples(root, build)
    for example in examples:
        kinds.append(Kind(example.name, example.script, example.query or "", PAGE_HEADERS,
                          realhost.expected_output(example, example.script)))
    ksinfo, query, page = realhost.diagnostic_example(examples)
    kinds.append(Kind("ksinfo_without_key", ksinfo.script, query, PAGE_HEADERS, page))
    for damaged in realhost.damaged_scripts(build, work):
        kinds.append(Kind(damaged.name, damaged.path, "", PAGE_HEADERS, damaged.message))
    kinds.append(Kind("missing_script", work / "no-such-script.php", "", NOT_FOUND_HEADERS,
                      b"No input file specified.\n"))
    functions = next(e for e in examples if e.name == "functions")
    twice = work / "included_twice.php"
    twice.write_text("<?php\ninclude '%s';\ninclude '%s';\necho \"not reached\\n\";\n"
                     % (functions.script.resolve(), functions.script.resolve()))
    kinds.append(Kind("included_twice", twice, "", PAGE_HEADERS,
                      realhost.expected_output(functions, functions.script) +
                      realhost.fatal(b"Kestralon Loader - cannot redeclare add()", functions.script, 3)))
    # A plain script that names the process serving it: since each of its
    # outputs must be the first's, one process served the whole run.
    pid_script = work / "pid.php"
    pid_script.write_text("<?php echo getmypid(), \"\\n\";\n")
    kinds.append(Kind("pid", pid_script, "", PAGE_HEADERS, None))
    return kinds


def run():
    root, build, work = (pathlib.Path(a).resolve() for a in sys.argv[1:4])
    total = int(sys.argv[4]) if len(sys.argv) > 4 else 200
    cgi = realhost.php_prefix("4.3.11-x86_64") / "bin" / "php-cgi"
    work = work / "fastcgi"
    ini = realhost.write_ini(work, build / "kestralon.so")
    kinds = kinds_of_request(root, build, work)

    server = Server(cgi, ini, work / "server.log")
    try:
        started = time.monotonic()
        for number in range(total):
            kind = kinds[number % len(kinds)]
            response = fastcgi.request(("127.0.0.1", server.port), params(kind.script, kind.query),
                                       request_id=1 + number % 0xFFFF, timeout=REQUEST_TIMEOUT)
            what = "request %d (%s)" % (number, kind.name)
            if response.protocol_status != fastcgi.FCGI_REQUEST_COMPLETE:
                raise Failure("%s: protocol status %d" % (what, response.protocol_status))
            if kind.first is None:
                headers, body = response.headers_and_body()
                if headers != kind.headers:
                    raise Failure("%s: headers %r, expected %r" % (what, headers, kind.headers))
                if kind.body is not None:
                    check_equal(what, body, kind.body)
                if response.stderr:
                    raise Failure("%s: FCGI_STDERR %r" % (what, response.stderr))
                kind.first = response
            elif (response.stdout, response.stderr, response.app_status) != \
                    (kind.first.stdout, kind.first.stderr, kind.first.app_status):
                check_equal("%s against the first of its kind" % what, response.stdout + response.stderr,
                            kind.first.stdout + kind.first.stderr)
                raise Failure("%s: status %d, the first had %d" % (what, response.app_status, kind.first.app_status))
            kind.count += 1
        elapsed = time.monotonic() - started

        pid = kinds[-1].first.headers_and_body()[1].strip()
        if pid != str(server.process.pid).encode():
            raise Failure("the pages were served by process %r, not by the server %d" % (pid, server.process.pid))
        if server.process.poll() is not None:
            raise Failure("the server ended during the run (status %d)" % server.process.returncode)
    finally:
        server.close()
    print("FastCGI: %d requests in one php-cgi process (%s) in %.3f s (%.0f requests/s), "
          "each output the same as the first of its kind"
          % (total, ", ".join("%s %d" % (k.name, k.count) for k in kinds), elapsed, total / elapsed))


if __name__ == "__main__":
    realhost.main(run)
