#!/usr/bin/env python3
"""CGI requests as a web server passes them to the real php-cgi: the request in
the environment (REQUEST_METHOD, QUERY_STRING, SCRIPT_FILENAME), the php.ini
found through PHPRC, the response with its CGI headers on stdout.

    cgi_request_test.py ROOT BUILD WORKDIR
"""

import os
import pathlib
import subprocess
import sys

import realhost
from realhost import Failure, check_equal

# The headers the CGI writes before every page that sets none of its own.
PAGE_HEADERS = [b"Content-type: text/html", b"X-Powered-By: PHP/4.3.11"]

# Query strings of the diagnostic example, and whether each turns the comment on:
# the key alone, among other keys (with an array element), with a value, as an
# array itself, and near misses that must not.
KSINFO_QUERIES = [
    ("__ksinfo__", True),
    ("a=1&b[]=2&__ksinfo__", True),
    ("__ksinfo__&a=1&b[]=2", True),
    ("__ksinfo__=yes", True),
    ("__ksinfo__[]=x&__ksinfo__[]=y", True),
    ("a=1&b[]=2", False),
    ("__ksinfo", False),
    ("x__ksinfo__=1", False),
    ("", False),
]


def cgi_request(cgi, ini_dir, script, query):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "TZ": "UTC",
        "PHPRC": str(ini_dir),
        "GATEWAY_INTERFACE": "CGI/1.1",
        "SERVER_SOFTWARE": "kestralon-test",
        "SERVER_PROTOCOL": "HTTP/1.0",
        "REQUEST_METHOD": "GET",
        "QUERY_STRING": query,
        "SCRIPT_NAME": "/" + script.name,
        "SCRIPT_FILENAME": str(script),
        "REQUEST_URI": "/" + script.name + ("?" + query if query else ""),
    }
    result = subprocess.run([str(cgi)], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=60, cwd="/")
    return result


def split_response(what, stdout):
    end = stdout.find(b"\r\n\r\n")
    if end < 0:
        raise Failure("%s: no CGI header block in %r" % (what, stdout[:300]))
    return stdout[:end].split(b"\r\n"), stdout[end + 4:]


def page(cgi, ini_dir, script, query, what):
    result = cgi_request(cgi, ini_dir, script, query)
    headers, body = split_response(what, result.stdout)
    if headers != PAGE_HEADERS:
        raise Failure("%s: headers %r, expected %r" % (what, headers, PAGE_HEADERS))
    if result.stderr:
        raise Failure("%s: the CGI wrote to stderr: %r" % (what, result.stderr))
    return result.returncode, body


def run():
    root, build, work = (pathlib.Path(a).resolve() for a in sys.argv[1:4])
    cgi = realhost.php_prefix("4.3.11-x86_64") / "bin" / "php-cgi"
    ini = realhost.write_ini(work / "cgi", build / "kestralon.so")

    # Every example as a page, with its own query string.
    for example in realhost.examples(root, build):
        status, body = page(cgi, ini.parent, example.script, example.query or "", example.name)
        check_equal("%s through the CGI" % example.name, body, realhost.expected_output(example, example.script))
        if status != 0:
            raise Failure("%s: status %d" % (example.name, status))

    # The diagnostic comment follows the key in _GET, whatever else the query holds.
    ksinfo, _, plain = realhost.diagnostic_example(realhost.examples(root, build))
    with_comment = realhost.expected_output(ksinfo, ksinfo.script)
    for query, comment in KSINFO_QUERIES:
        _, body = page(cgi, ini.parent, ksinfo.script, query, "ksinfo?" + query)
        check_equal("ksinfo with QUERY_STRING=%r" % query, body, with_comment if comment else plain)

    # The command-line form of the CGI: the query string as its last argument.
    result = subprocess.run([str(cgi), "-q", "-c", str(ini), str(ksinfo.script), "a=1&__ksinfo__"],
                            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC"},
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    check_equal("php-cgi -q -c INI ksinfo.php 'a=1&__ksinfo__'", result.stdout, with_comment)

    # Damaged scripts end with their numbered message and status 255.
    for damaged in realhost.damaged_scripts(build, work / "cgi"):
        status, body = page(cgi, ini.parent, damaged.path, "", damaged.name)
        check_equal(damaged.name + " through the CGI", body, damaged.message)
        if status != 255:
            raise Failure("%s: status %d, expected 255" % (damaged.name, status))
    print("CGI requests: every example, %d query strings, 2 damaged scripts as expected" % len(KSINFO_QUERIES))


if __name__ == "__main__":
    realhost.main(run)
