#!/usr/bin/env python3
"""The Windows module (kestralon.4.3.win) in the real PHP 4.3 for Windows
(scripts/build-php4 VERSION-win32: php4ts.dll, php.exe, php-cgi.exe and the
threaded host), run under Wine; one case per CTest test.

    wine_test.py --setup VARIANT...                       builds the engines
    wine_test.py --list [--with-forms] VARIANT...         the case names
    wine_test.py --case NAME --build DIR --module FILE [--spawner EXE] [--encoder FILE]
                                                          runs one case

A case name is VARIANT.KIND[.MODE][.TARGET]:
    VARIANT   4.3.11-win32 or 4.3.0-win32
    MODE      module, zend-extension, both (as in tests/realhost/cli_test.py)
    KIND      example   an example gives its expected output and status
              info      php -i shows the module's section
              damaged   a damaged stub or payload: the numbered fatal error
              cgi       CGI requests as a web server passes them (QUERY_STRING,
                        SCRIPT_FILENAME, PHPRC): every example, the diagnostic
                        comment for each query string of the table, damaged
                        scripts
              fastcgi   many requests in one php-cgi.exe FastCGI process on
                        127.0.0.1:PORT (fastcgi_spawner.c starts it)
              threaded  the threaded host: a baseline of plain scripts against
                        what php.exe prints for them, then 16 threads x 100
                        requests of every example in each load mode
              forms     scripts encoded on Linux (--encoder, a Linux build's
                        kestralon-encode; kestralon-encode-4.3.0 beside it for
                        4.3.0) in every stub form it writes: each prints on the
                        Windows engine what its source prints there

The engine names the main script by its absolute path in the form a Windows
host gives it: Wine maps / to Z:, so examples/hello.php runs as
Z:\\...\\examples\\hello.php. That and the differences stated in
tests/realhost/cli_test.py are the only ones allowed. Programs write their
output to files, never to pipes: under Wine a pipe is held open by Wine's own
services after the program ends, and each case would wait for them.
No memory checker runs under Wine. Exit status 77 skips a case when the PHP
release sources are missing, unless CI=true or KESTRALON_REQUIRE_REAL_HOST=1.
"""

import argparse
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[2]
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE.parent / "server"))
import cli_test  # noqa: E402
import fastcgi  # noqa: E402
from php4host import Failure, build_php  # noqa: E402
import realhost  # noqa: E402

WINE_RUN = ROOT / "scripts" / "wine-run"
MODES = cli_test.MODES
TIMEOUT = 120
# The statuses of Wine's own death as a program ends (see wine()).
WINE_DIED = {139: "SIGSEGV", -9: "SIGKILL"}
# The CGI's headers before a page; 4.3.0's CGI names its own version.
PAGE_HEADERS = {"4.3.11": [b"Content-type: text/html", b"X-Powered-By: PHP/4.3.11"],
                "4.3.0": [b"Content-type: text/html", b"X-Powered-By: PHP/4.3.0"]}
THREADS, THREAD_REQUESTS = 16, 100
# The Windows configuration (main/config.w32.h) builds the CGI with
# FORCE_CGI_REDIRECT, which refuses a request that a web server did not
# redirect (Status: 400) unless cgi.force_redirect is off, as the release's
# install notes ask of IIS users.
CGI_INI = ["log_errors=0", "cgi.force_redirect=0"]
FASTCGI_REQUESTS = 200


def windows_path(path):
    """The name a Windows program under Wine gives an absolute Unix path."""
    return "Z:" + str(path).replace("/", "\\")


# ------------------------------------------------------------------ the cases

def case_names(variants, with_forms=False):
    names = []
    for variant in variants:
        for mode in MODES:
            names += ["%s.example.%s.%s" % (variant, mode, e) for e in cli_test.example_names()]
            names.append("%s.info.%s" % (variant, mode))
            names += ["%s.damaged.%s.%s" % (variant, mode, d) for d in cli_test.damaged_names()]
        names += ["%s.cgi" % variant, "%s.fastcgi" % variant, "%s.threaded" % variant]
        if with_forms:
            names.append("%s.forms" % variant)
    return names


class Run:
    """One run of a Windows program under Wine, its output read back from files."""

    def __init__(self, command, status, stdout, stderr):
        self.command = command
        self.status = status
        self.stdout = stdout.decode("latin-1")
        self.stderr = stderr.decode("latin-1")
        self.raw_stdout = stdout

    def describe(self):
        return "command: %s\nstatus: %d\nstdout:\n%s\nstderr:\n%s" % (
            " ".join(self.command), self.status, self.stdout, self.stderr)


def wine_environment(extra=None):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC", "LC_ALL": "C",
           "HOME": os.environ.get("HOME", "/root")}
    for name in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "KESTRALON_CROSS_PREFIX"):
        if name in os.environ:
            env[name] = os.environ[name]
    env.update(extra or {})
    return env


def wine(command, cwd, work, extra_env=None, timeout=TIMEOUT):
    """Runs a Windows program under Wine. Under load, Wine's own process now and
    then dies of SIGSEGV, or is killed with SIGKILL, as a program ends, after the
    program has written all it had to write (scripts/wine-test): such a run is
    made once more, with a note; every other outcome stands. A fault of the
    program itself never shows so: Wine ends a faulting Windows program with an
    exit status of its own, not a Unix signal."""
    out, err = work / "stdout.txt", work / "stderr.txt"
    full = [str(WINE_RUN)] + [str(c) for c in command]
    for attempt in (1, 2):
        with open(out, "wb") as stdout, open(err, "wb") as stderr:
            try:
                status = subprocess.run(full, cwd=cwd, env=wine_environment(extra_env), stdin=subprocess.DEVNULL,
                                        stdout=stdout, stderr=stderr, timeout=timeout).returncode
            except subprocess.TimeoutExpired:
                raise Failure("no answer within %d s: %s" % (timeout, " ".join(full)))
        if status not in WINE_DIED or attempt == 2:
            break
        print("note: Wine died of %s running %s; running it once more"
              % (WINE_DIED[status], pathlib.Path(str(command[0])).name))
    return Run(full, status, out.read_bytes(), err.read_bytes())


def write_ini(path, module, mode, extra=()):
    """cli_test.write_ini's settings, with the module's paths as Windows names."""
    lines = ["html_errors=0", "display_errors=1", "display_startup_errors=1", "log_errors=1",
             "error_reporting=2047"]
    if mode in ("module", "both"):
        lines += ["extension_dir=%s" % windows_path(module.parent), "extension=%s" % module.name]
    if mode in ("zend-extension", "both"):
        lines += ["zend_extension_ts=%s" % windows_path(module)]
    lines += list(extra)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("\r\n".join(lines) + "\r\n")
    return path


def php_command(prefix, variant, ini, script, query):
    """cli_test.php_command for the Windows programs."""
    command, env = cli_test.php_command(prefix, variant, ini, script, query)
    command[0] = command[0] + ".exe"
    return command, env


# ------------------------------------------------------------------ command line

def run_cli_case(variant, kind, rest, prefix, build, module, work):
    version = variant.split("-")[0]
    examples = build / "examples"
    mode = rest[0]
    ini = write_ini(work / ("%s.ini" % mode), module, mode)
    php = prefix / "bin" / "php.exe"
    if kind == "info":
        run = wine([php, "-c", ini, "-i"], examples, work)
        if run.status != cli_test.INFO_STATUS or run.stderr:
            raise Failure("php -i failed\n" + run.describe())
        text = run.stdout.replace("\r\n", "\n")
        if text.count(cli_test.INFO_SECTION) != 1:
            raise Failure("php -i does not show the module's section exactly once; expected:\n%s\n%s"
                          % (cli_test.INFO_SECTION, run.describe()))
        if (cli_test.ZEND_EXTENSION_BANNER in text) != (mode != "module"):
            raise Failure("php -i: the Zend extension's line %r is wrong for %s\n%s"
                          % (cli_test.ZEND_EXTENSION_BANNER, mode, run.describe()))
        return
    if kind == "damaged":
        script = work / ("%s-damaged.php" % rest[1])
        message, line = cli_test.damage(rest[1], examples / "hello.php", script)
        run = wine([php, "-c", ini, script.name], work, work)
        stdout, stderr = cli_test.fatal_output(message, windows_path(script), line)
        cli_test.check("damaged %s (%s, %s)" % (rest[1], variant, mode), run, stdout,
                       cli_test.FATAL_STATUS[version], stderr)
        return
    target = rest[1]
    query, script = cli_test.example_args(target)
    expected = cli_test.expected_text(target, "win32")
    absolute = examples / script
    if not absolute.is_file():
        raise Failure("the encoded example %s is not built" % absolute)
    command, extra_env = php_command(prefix, variant, ini, script, query)
    run = wine(command, examples, work, extra_env)
    cli_test.check("example %s (%s, %s)" % (target, variant, mode), run,
                   cli_test.real_host_text(target, expected, script, windows_path(absolute)), 0)


# ------------------------------------------------------------------ CGI

def expected_page(example):
    """realhost.expected_output with the script's Windows name, from the
    example's Windows output where it has one."""
    text = cli_test.expected_text(example.name, "win32").encode("latin-1")
    if example.name == "filename":
        given, real = b"filename.php", windows_path(example.script).encode()
        text = text.replace(b"is %s\n" % given, b"is %s\n" % real)
        text = text.replace(b"has %d characters" % len(given), b"has %d characters" % len(real))
    return text


def windows_fatal(message, path, line):
    return b"\nFatal error: %s in %s on line %d\n" % (message, windows_path(path).encode(), line)


def damaged_pages(build, work):
    """realhost.damaged_scripts, each message naming the script as Windows does."""
    scripts = realhost.damaged_scripts(build, work)
    for script in scripts:
        message = script.message.split(b"Fatal error: ", 1)[1].rsplit(b" in ", 1)[0]
        script.message = windows_fatal(message, script.path, 3)
    return scripts


def split_response(what, stdout):
    end = stdout.find(b"\r\n\r\n")
    if end < 0:
        raise Failure("%s: no CGI header block in %r" % (what, stdout[:300]))
    return stdout[:end].split(b"\r\n"), stdout[end + 4:]


def cgi_params(script, query):
    return {
        "GATEWAY_INTERFACE": "CGI/1.1",
        "SERVER_SOFTWARE": "kestralon-test",
        "SERVER_PROTOCOL": "HTTP/1.0",
        "REQUEST_METHOD": "GET",
        "QUERY_STRING": query,
        "SCRIPT_NAME": "/" + script.name,
        "SCRIPT_FILENAME": windows_path(script),
        "REQUEST_URI": "/" + script.name + ("?" + query if query else ""),
    }


def run_cgi_case(variant, prefix, build, module, work):
    """tests/realhost/server/cgi_request_test.py on the Windows CGI."""
    import cgi_request_test
    version = variant.split("-")[0]
    cgi = prefix / "bin" / "php-cgi.exe"
    ini = write_ini(work / "cgi" / "php.ini", module, "module", CGI_INI)
    env = {"PHPRC": windows_path(ini.parent)}

    def page(script, query, what):
        run = wine([cgi], work, work, dict(env, **cgi_params(script, query)))
        headers, body = split_response(what, run.raw_stdout)
        if headers != PAGE_HEADERS[version]:
            raise Failure("%s: headers %r, expected %r" % (what, headers, PAGE_HEADERS[version]))
        if run.stderr:
            raise Failure("%s: the CGI wrote to stderr: %r" % (what, run.stderr))
        return run.status, body

    examples = realhost.examples(ROOT, build)
    for example in examples:
        status, body = page(example.script, example.query or "", example.name)
        realhost.check_equal("%s through the CGI" % example.name, body, expected_page(example))
        if status != 0:
            raise Failure("%s: status %d" % (example.name, status))
    ksinfo = next(e for e in examples if e.name == "ksinfo")
    with_comment = expected_page(ksinfo)
    plain = realhost.without_comment(with_comment)
    for query, comment in cgi_request_test.KSINFO_QUERIES:
        _, body = page(ksinfo.script, query, "ksinfo?" + query)
        realhost.check_equal("ksinfo with QUERY_STRING=%r" % query, body, with_comment if comment else plain)
    for damaged in damaged_pages(build, work / "cgi"):
        status, body = page(damaged.path, "", damaged.name)
        realhost.check_equal(damaged.name + " through the CGI", body, damaged.message)
        expected_status = cli_test.FATAL_STATUS[version]
        if status != expected_status:
            raise Failure("%s: status %d, expected %d" % (damaged.name, status, expected_status))
    print("CGI requests: every example, %d query strings, 2 damaged scripts as expected"
          % len(cgi_request_test.KSINFO_QUERIES))


# ------------------------------------------------------------------ FastCGI

def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class SpawnedServer:
    """A program started by fastcgi_spawner.exe on a listening socket of 127.0.0.1,
    as a Windows web server starts a FastCGI application."""

    def __init__(self, spawner, program, arguments, work, env=None):
        self.port = free_loopback_port()
        self.log_path = work / ("spawner-%d.log" % self.port)
        listening = work / ("listening-%d.txt" % self.port)
        self.log = open(self.log_path, "wb")
        command = [str(WINE_RUN), str(spawner), str(self.port), windows_path(listening), str(program)]
        self.process = subprocess.Popen(command + [str(a) for a in arguments], cwd=work,
                                        env=wine_environment(env), stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 60
        while not (listening.is_file() and listening.read_text().startswith("listening")):
            if self.process.poll() is not None:
                raise Failure("fastcgi_spawner ended with status %d before listening:\n%s"
                              % (self.process.returncode, self.log_path.read_bytes()))
            if time.monotonic() > deadline:
                raise Failure("fastcgi_spawner did not start %s within 60 s" % program)
            time.sleep(0.1)

    def state(self):
        return "running" if self.process.poll() is None else "ended with %d" % self.process.returncode

    def close(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, 15)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, 9)
                self.process.wait()
        self.log.close()


def standard_handles_of_a_fastcgi_child(spawner, work):
    """What a child started as a FastCGI application sees: the report of
    fastcgi_spawner --report, started by fastcgi_spawner itself."""
    report = work / "handles.txt"
    server = SpawnedServer(spawner, windows_path(spawner), ["--report", windows_path(report)], work)
    try:
        socket.create_connection(("127.0.0.1", server.port), timeout=10).close()
        deadline = time.monotonic() + 30
        while not (report.is_file() and report.read_text().count("\n") >= 3):
            if time.monotonic() > deadline:
                raise Failure("fastcgi_spawner --report wrote no report (%s)" % server.state())
            time.sleep(0.1)
    finally:
        server.close()
    return report.read_text()


# What Wine gives a child whose standard output and error a web server set to
# INVALID_HANDLE_VALUE (STARTF_USESTDHANDLES): null handles. Windows passes
# the value on, and the FastCGI library of the Windows CGI takes it as its sign
# of running under a FastCGI server; under Wine php-cgi.exe runs as a plain CGI
# instead, reads the socket as its input and never answers a FastCGI request.
WINE_NULL_HANDLES = "stdout 00000000\nstderr 00000000\naccepted\n"
WINDOWS_HANDLES = "stdout invalid\nstderr invalid\naccepted\n"


def run_fastcgi_case(variant, prefix, build, module, work, spawner):
    """Many requests in one php-cgi.exe FastCGI process: every example in turn, with
    the damaged scripts between them, each page as expected. PHP 4.3's Windows
    CGI takes no -b: it serves FastCGI on a listening socket given as its
    standard input, with no standard output or error, as a Windows web server's
    FastCGI module starts it (fastcgi_spawner.c). Where Wine stops that (null
    handles in place of invalid ones), the case shows the fault: the child's
    handles as the reproduction reports them, and php-cgi.exe not answering."""
    if spawner is None or not spawner.is_file():
        raise Failure("fastcgi_spawner.exe is not built (--spawner)")
    version = variant.split("-")[0]
    cgi = prefix / "bin" / "php-cgi.exe"
    ini = write_ini(work / "fastcgi" / "php.ini", module, "module", CGI_INI)
    handles = standard_handles_of_a_fastcgi_child(spawner, work)
    if handles not in (WINE_NULL_HANDLES, WINDOWS_HANDLES):
        raise Failure("a FastCGI child's standard handles: unexpected report\n%s" % handles)
    server = SpawnedServer(spawner, windows_path(cgi), ["-c", windows_path(ini)], work,
                           {"PHP_FCGI_MAX_REQUESTS": "100000"})
    try:
        if handles == WINE_NULL_HANDLES:
            try:
                response = fastcgi.request(("127.0.0.1", server.port),
                                           cgi_params(build / "examples" / "hello.php", ""), timeout=10)
                answered = response.protocol_status == fastcgi.FCGI_REQUEST_COMPLETE
            except (OSError, fastcgi.ProtocolError):
                answered = False
            if answered:
                raise Failure("php-cgi.exe answered FastCGI although its standard handles are null: "
                              "the Wine fault this case shows has gone; the full run can be made")
            print("FastCGI under Wine: not possible. A child started with INVALID_HANDLE_VALUE as its "
                  "standard output and error (as a Windows web server's FastCGI module starts it) sees "
                  "null handles under Wine (fastcgi_spawner --report: %r), so php-cgi.exe's FastCGI "
                  "library takes itself for a plain CGI and answers no FastCGI request."
                  % handles)
            return
        kinds = [(e.name, e.script, e.query or "", expected_page(e)) for e in realhost.examples(ROOT, build)]
        kinds += [(d.name, d.path, "", d.message) for d in damaged_pages(build, work / "fastcgi")]
        started = time.monotonic()
        for number in range(FASTCGI_REQUESTS):
            name, script, query, page = kinds[number % len(kinds)]
            what = "request %d (%s)" % (number, name)
            try:
                response = fastcgi.request(("127.0.0.1", server.port), cgi_params(script, query),
                                           request_id=1 + number % 0xFFFF, timeout=30)
            except (OSError, fastcgi.ProtocolError) as error:
                raise Failure("%s: %s (server %s)" % (what, error, server.state()))
            if response.protocol_status != fastcgi.FCGI_REQUEST_COMPLETE:
                raise Failure("%s: protocol status %d" % (what, response.protocol_status))
            headers, body = response.headers_and_body()
            if headers != PAGE_HEADERS[version]:
                raise Failure("%s: headers %r, expected %r" % (what, headers, PAGE_HEADERS[version]))
            realhost.check_equal(what, body, page)
        elapsed = time.monotonic() - started
        if server.process.poll() is not None:
            raise Failure("the server ended during the run (%s)" % server.state())
    finally:
        server.close()
    print("FastCGI: %d requests in one php-cgi.exe process in %.3f s (%.0f requests/s), every page as expected"
          % (FASTCGI_REQUESTS, elapsed, FASTCGI_REQUESTS / elapsed))


# ------------------------------------------------------------------ threads

def drive(host, what, pages, ini, outputs, work, threads=THREADS, requests=THREAD_REQUESTS):
    outputs.mkdir(parents=True, exist_ok=True)
    for old in outputs.glob("*.out"):
        old.unlink()
    command = [host, "-c", windows_path(ini), "-t", threads, "-r", requests, "-o", windows_path(outputs)]
    command += ["%s=%s%s" % (label, windows_path(path), "?" + query if query else "") for label, path, query in pages]
    run = wine(command, work, work, timeout=1200)
    print("%s: %s" % (what, run.stdout.strip()))
    if run.status != 0 or run.stderr:
        raise Failure("%s: the threaded host ended with status %d\n%s" % (what, run.status, run.describe()))
    return {label: (outputs / (label + ".out")).read_bytes() for label, _, _ in pages}


def run_threaded_case(variant, prefix, build, module, work):
    """tests/realhost/server/threaded_requests_test.py on php4ts.dll, each
    script's first output compared with what it must print, and the driver
    comparing every later one with the first byte for byte."""
    host = prefix / "bin" / "threaded_host.exe"
    php = prefix / "bin" / "php.exe"
    examples = realhost.examples(ROOT, build)
    # Baseline: the plain sources of the examples that need no module function
    # (less those the engine itself races on: realhost.ENGINE_RACES), without
    # the module; each must print what php.exe prints for it.
    plain = [e for e in examples if b"kestralon_" not in (ROOT / "examples" / e.name / "source.php").read_bytes()
             and e.name not in realhost.ENGINE_RACES]
    pages = [(e.name, ROOT / "examples" / e.name / "source.php", e.query) for e in plain]
    ini = write_ini(work / "baseline" / "php.ini", module, None, ["log_errors=0", "max_execution_time=0"])
    firsts = drive(host, "baseline without the module", pages, ini, work / "baseline" / "out", work)
    for example in plain:
        source = ROOT / "examples" / example.name / "source.php"
        cli = wine([php, "-q", "-c", ini, windows_path(source)] + ([example.query] if example.query else []),
                   work, work)
        realhost.check_equal("%s.php in the threaded host against php.exe" % example.name,
                             firsts[example.name], cli.raw_stdout)
    pages = [(e.name, e.script, e.query) for e in examples]
    for mode in MODES:
        ini = write_ini(work / mode / "php.ini", module, mode, ["log_errors=0", "max_execution_time=0"])
        firsts = drive(host, "with the module (%s)" % mode, pages, ini, work / mode / "out", work)
        for example in examples:
            realhost.check_equal("%s (%s)" % (example.name, mode), firsts[example.name], expected_page(example))


# ------------------------------------------------------------------ stub forms

# The forms of the stub that the encoder writes, by its options: the current
# form, with CR LF line ends, with a "#!" line (and with both), and the format
# before 10, whose payload has one sealed section.
STUB_FORMS = {
    "plain": [],
    "crlf": ["--crlf"],
    "interpreter": ["--interpreter", "#!/usr/local/bin/php"],
    "interpreter-crlf": ["--interpreter", "#!/usr/local/bin/php", "--crlf"],
    "format-9": ["--format-version", "9"],
}
INTERPRETER_LINE = b"#!/usr/local/bin/php"
# A source whose payload needs many pieces of the stub's balanced tree (pieces
# of at most 4096 characters).
MANY_PIECES = ("<?php\n" + "".join("function f%d($x) { return $x * %d + strlen('%s'); }\n"
                                    % (i, i, "x" * (i % 40)) for i in range(1600))
               + "$sum = 0; for ($i = 0; $i < 1600; $i++) { $f = 'f' . $i; $sum += $f($i); }\n"
               + "echo 'sum ', $sum, \"\\n\";\n")


def run_forms_case(variant, prefix, build, module, work, encoder):
    """Sources encoded by the Linux encoder in every stub form, run on the
    Windows engine from the path of the plain source: output and status equal
    to the plain source's, byte for byte."""
    if encoder is None:
        raise Failure("no encoder given (--encoder)")
    version = variant.split("-")[0]
    if version == "4.3.0":
        encoder = encoder.with_name(encoder.name + "-4.3.0")
    if not encoder.is_file():
        raise Failure("the encoder %s is not built" % encoder)
    php = prefix / "bin" / "php.exe"
    ini = write_ini(work / "forms" / "php.ini", module, "module", ["log_errors=0"])
    sources = {e.name: (ROOT / "examples" / e.name / "source.php").read_bytes()
               for e in realhost.examples(ROOT, build)}
    # Sources that name the loader's functions stand for scripts that need
    # encoded files of their own; the others run as they are.
    sources = {name: text for name, text in sources.items() if b"kestralon_" not in text}
    sources["many_pieces"] = MANY_PIECES.encode()
    checked = 0
    for form, options in STUB_FORMS.items():
        folder = work / "forms" / form
        folder.mkdir(parents=True)
        for name, text in sorted(sources.items()):
            script = folder / (name + ".php")
            if form.startswith("interpreter"):
                # The source carries the same line, so that both runs meet the
                # engine's own handling of it (4.3.0's CLI prints the line feed
                # of a "#!" line that ends in CR LF).
                text = INTERPRETER_LINE + (b"\r\n" if form.endswith("crlf") else b"\n") + text
            script.write_bytes(text)
            plain = wine([php, "-c", ini, script.name], folder, work)
            out = folder / "encoded"
            done = subprocess.run([str(encoder), "-q", "-o", str(out)] + options + [str(script)],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT)
            if done.returncode != 0:
                raise Failure("%s (%s): the encoder failed:\n%s" % (name, form, done.stdout.decode("latin-1")))
            stub = (out / script.name).read_bytes()
            if form.endswith("crlf") and b"\r\n" not in stub[:200]:
                raise Failure("%s (%s): the stub has no CR LF line ends" % (name, form))
            if form.startswith("interpreter") and not stub.startswith(b"#!"):
                raise Failure("%s (%s): the stub has no #! line" % (name, form))
            if name == "many_pieces" and stub.count(b"'.") < 8 and form != "format-9":
                raise Failure("%s (%s): the payload is not in many pieces" % (name, form))
            script.write_bytes(stub)
            encoded = wine([php, "-c", ini, script.name], folder, work)
            if (encoded.raw_stdout, encoded.status) != (plain.raw_stdout, plain.status):
                raise Failure("%s (%s): the encoded script differs from its source:\n--- source\n%s\n--- encoded\n%s"
                              % (name, form, plain.describe(), encoded.describe()))
            checked += 1
    print("stub forms: %d scripts in %d forms (%s), each printing on the Windows engine what its source prints"
          % (len(sources), len(STUB_FORMS), ", ".join(STUB_FORMS)))


# ------------------------------------------------------------------ main

def run_case(name, build, module, spawner, encoder):
    parts = name.split(".")
    kind_at = next(i for i, p in enumerate(parts)
                   if p in ("example", "info", "damaged", "cgi", "fastcgi", "threaded", "forms"))
    variant, kind, rest = ".".join(parts[:kind_at]), parts[kind_at], parts[kind_at + 1:]
    prefix = build_php([variant], prefix_only=True)
    build, module = build.resolve(), module.resolve()
    if not module.is_file():
        raise Failure("the module %s is not built" % module)
    if kind == "example":
        rest = [rest[0], ".".join(rest[1:])]
    work = pathlib.Path(tempfile.mkdtemp(prefix="realhost-wine-", dir=build))
    try:
        if kind in ("example", "info", "damaged"):
            run_cli_case(variant, kind, rest, prefix, build, module, work)
        elif kind == "cgi":
            run_cgi_case(variant, prefix, build, module, work)
        elif kind == "fastcgi":
            run_fastcgi_case(variant, prefix, build, module, work, spawner)
        elif kind == "forms":
            run_forms_case(variant, prefix, build, module, work, encoder)
        else:
            run_threaded_case(variant, prefix, build, module, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", nargs="+", metavar="VARIANT")
    parser.add_argument("--setup", nargs="+", metavar="VARIANT")
    parser.add_argument("--case")
    parser.add_argument("--build", type=pathlib.Path)
    parser.add_argument("--module", type=pathlib.Path)
    parser.add_argument("--spawner", type=pathlib.Path, help="fastcgi_spawner.exe, for the fastcgi cases")
    parser.add_argument("--encoder", type=pathlib.Path, help="a Linux build's kestralon-encode, for the forms cases")
    parser.add_argument("--with-forms", action="store_true", help="--list: the forms cases too")
    args = parser.parse_args()
    try:
        if args.list:
            print("\n".join(case_names(args.list, args.with_forms)))
        elif args.setup:
            build_php(args.setup)
        elif args.case and args.build and args.module:
            run_case(args.case, args.build, args.module, args.spawner,
                     args.encoder.resolve() if args.encoder else None)
        else:
            parser.error("--list, --setup or --case with --build and --module")
    except Failure as failure:
        print("FAIL: %s" % failure)
        sys.exit(1)


if __name__ == "__main__":
    main()
