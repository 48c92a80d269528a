#!/usr/bin/env python3
"""The module under the real PHP 4.3 command line, one case per CTest test.

    cli_test.py --list VARIANT...                     the case names, one a line
    cli_test.py --setup VARIANT...                    builds the PHP variants
    cli_test.py --case NAME --build DIR --module SO   runs one case

A case name is VARIANT.KIND[.MODE][.EXAMPLE]:
    VARIANT  a scripts/build-php4 variant: 4.3.11-x86_64, 4.3.0-x86_64, 4.3.11-i386,
             4.3.0-i386
    MODE     how the ini file loads the module: module (extension_dir and
             extension=), zend-extension (zend_extension_ts=), both
    KIND     example   an example gives exactly its expected output and status
             info      php -i shows the module's section
             damaged   a stub with one byte changed, a payload with one base64
                       character changed: the numbered fatal error and status 255
             valgrind  an example or a damaged script under memcheck, no error

Everything the real host prints differently from kestralon-run is stated in
real_host_text(); nothing else may differ. Exit status 77 skips a case when the
PHP release sources are missing, unless CI=true or KESTRALON_REQUIRE_REAL_HOST=1.
"""

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "realhost"))
from php4host import SKIP, Failure, build_php, payload_span, required, skip_or_fail  # noqa: E402
MODES = ("module", "zend-extension", "both")
# The one mode that runs under valgrind on each platform: the module entry and
# the Zend extension's start-up both take part.
VALGRIND_MODE = "both"
# What the CLI returns after a fatal error: 4.3.11 sets 255 for E_ERROR
# (php_error_cb, main/main.c); 4.3.0 sets it for parse errors alone and returns 0.
FATAL_STATUS = {"4.3.11": 255, "4.3.0": 0}
# php -i ends with status 1 (sapi/cli/php_cli.c, "php info & quit").
INFO_STATUS = 1

# The messages of the damaged scripts, as the loader's message table words them.
STUB_CHECKSUM_MESSAGE = "Kestralon Loader - script loader checksum error [17] Encoded script was modified"
PAYLOAD_CHECKSUM_MESSAGE = "Kestralon Loader - script checksum error [12] Encoded script was modified"
PAYLOAD_MARKER = b"return kestralon_load('"
BASE64_ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"

# The module's section of the information page in the text form of the CLI: its
# name as a one-column table, its rows, and the (empty) table of its directives.
INFO_SECTION = (
    "\nKestralon\n\n"
    "Kestralon Loader Support => enabled\n"
    "Kestralon Loader Version => 5.0.1\n"
    "Kestralon Loader Build Number => 0x0000000C\n"
    "Thread Safety => enabled\n"
    "\nDirective => Local Value => Master Value\n"
)
# The line the engine's banner gains for a loaded Zend extension.
ZEND_EXTENSION_BANNER = "    with Kestralon v5.0.1, "


# ------------------------------------------------------------------ the cases

def example_names():
    return sorted(p.parent.name for p in (ROOT / "examples").glob("*/args"))


def damaged_names():
    return ("stub", "payload")


def case_names(variants):
    names = []
    for variant in variants:
        for mode in MODES:
            names += ["%s.example.%s.%s" % (variant, mode, e) for e in example_names()]
            names.append("%s.info.%s" % (variant, mode))
            names += ["%s.damaged.%s.%s" % (variant, mode, d) for d in damaged_names()]
        names += ["%s.valgrind.%s" % (variant, e) for e in example_names()]
        names += ["%s.valgrind.damaged-%s" % (variant, d) for d in damaged_names()]
    return names


class Run:
    """One run of the real PHP: what it printed and returned."""

    def __init__(self, command, result):
        self.command = command
        self.stdout = result.stdout.decode("latin-1")
        self.stderr = result.stderr.decode("latin-1")
        self.status = result.returncode

    def describe(self):
        return "command: %s\nstatus: %d\nstdout:\n%s\nstderr:\n%s" % (
            " ".join(self.command), self.status, self.stdout, self.stderr)


def environment(extra=None):
    # A clean environment: nothing that makes the CGI think a web server started
    # it, no PHPRC; dates of the diagnostic comment in UTC, as in expected.txt.
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC", "LC_ALL": "C"}
    env.update(extra or {})
    return env


def run_php(command, cwd, env, timeout):
    try:
        result = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Failure("no answer within %d s: %s" % (timeout, " ".join(command)))
    return Run(command, result)


def write_ini(path, module, mode):
    """The php.ini of one load mode. The 4.3 CLI loads modules only from an ini
    file. Startup and run-time messages are logged to stderr (log_errors with no
    error_log), so that a module that fails to load shows there."""
    lines = ["html_errors=0", "display_errors=1", "display_startup_errors=1", "log_errors=1",
             "error_reporting=2047"]
    if mode in ("module", "both"):
        lines += ["extension_dir=%s" % module.parent, "extension=%s" % module.name]
    if mode in ("zend-extension", "both"):
        lines += ["zend_extension_ts=%s" % module]
    # Cases running at once write the same text: each replaces the file whole.
    path.parent.mkdir(parents=True, exist_ok=True)
    partial = path.with_name("%s.%d" % (path.name, os.getpid()))
    partial.write_text("\n".join(lines) + "\n")
    os.replace(partial, path)
    return path


def example_args(name):
    """The query string and script that examples/NAME/args give kestralon-run."""
    words = (ROOT / "examples" / name / "args").read_text().split()
    query, scripts = None, []
    while words:
        word = words.pop(0)
        if word == "--query" and words:
            query = words.pop(0)
        elif word.startswith("-"):
            raise Failure("examples/%s/args: the real-host runner does not know %s" % (name, word))
        else:
            scripts.append(word)
    if len(scripts) != 1:
        raise Failure("examples/%s/args: one script expected, found %r" % (name, scripts))
    return query, scripts[0]


def expected_text(name, platform):
    """What examples/NAME prints on a platform (x86_64, i386, win32): its
    expected.PLATFORM.txt where the platform's engine prints it differently
    (doubles: 32-bit Linux computes with the x87 unit at 64-bit precision,
    Windows formats through msvcrt), else expected.txt."""
    folder = ROOT / "examples" / name
    own = folder / ("expected.%s.txt" % platform)
    return (own if own.is_file() else folder / "expected.txt").read_text(encoding="latin-1")


def real_host_text(name, text, script, absolute):
    """The stand-in's output as the real host prints it. The real host names the
    main script by its absolute path (php_execute_script resolves it), where
    kestralon-run keeps the name as given: in __FILE__ and in "in FILE on line N".
    The filename example also prints that name's length."""
    text = text.replace(script, absolute)
    if name == "filename":
        text = re.sub(r"Its name has \d+ characters", "Its name has %d characters" % len(absolute), text)
    return text


def php_command(prefix, variant, ini, script, query):
    """The CLI for a script; the CGI for one that needs a query string. The 4.3.11
    CGI takes the query string on its command line. The 4.3.0 CGI joins the
    script's name into such a query string ("ksinfo.php+__ksinfo__", so no key
    comes out as given): it gets QUERY_STRING from the environment instead."""
    if query is None:
        return [str(prefix / "bin" / "php"), "-c", str(ini), script], {}
    command = [str(prefix / "bin" / "php-cgi"), "-q", "-c", str(ini), script]
    if variant.startswith("4.3.0-"):
        return command, {"QUERY_STRING": query}
    return command + [query], {}


def check(what, run, stdout, status, stderr=""):
    problems = []
    if run.stdout != stdout:
        problems.append("stdout differs:\n--- expected\n%s--- got\n%s---" % (stdout, run.stdout))
    if run.status != status:
        problems.append("status %d, expected %d" % (run.status, status))
    if run.stderr != stderr:
        problems.append("stderr differs:\n--- expected\n%s--- got\n%s---" % (stderr, run.stderr))
    if problems:
        raise Failure("%s:\n%s\n\n%s" % (what, "\n".join(problems), run.describe()))


def damage(kind, source, target):
    """A copy of an encoded script with one byte changed: in the stub, the first
    digit of the stub number (the body's first byte, ahead of the payload marker,
    so the stub checksum fails); in the payload, the base64 character in the
    middle (inside a sealed section, so its checksum fails)."""
    data = bytearray(source.read_bytes())
    marker = data.find(PAYLOAD_MARKER)
    if marker < 0:
        raise Failure("%s holds no payload marker" % source)
    if kind == "stub":
        # The 7-byte opening, "Kestralon;" and one byte, then "CHECKSUM;" and the body.
        opening_end = data.find(b";") + 2
        body = data.find(b";", opening_end) + 1
        if not (0 < body < marker) or not chr(data[body]).isdigit():
            raise Failure("%s: no stub number where the body begins" % source)
        position = body
        data[position] = ord("2") if data[position] != ord("2") else ord("3")
        message = STUB_CHECKSUM_MESSAGE
    else:
        start, end = payload_span(bytes(data))
        position = (start + end) // 2
        while data[position] not in BASE64_ALPHABET and position < end:
            position += 1
        if data[position] not in BASE64_ALPHABET:
            raise Failure("%s: byte %d of the payload is no base64 character" % (source, position))
        data[position] = ord("B") if data[position] == ord("A") else ord("A")
        message = PAYLOAD_CHECKSUM_MESSAGE
    target.write_bytes(bytes(data))
    # The engine reports the line of the stub's kestralon_load call.
    line = data[:marker].count(b"\n") + 1
    return message, line


def fatal_output(message, path, line):
    """A fatal error as the CLI shows it with html_errors off (stdout) and logs it
    (stderr, no error_log set)."""
    return ("\nFatal error: %s in %s on line %d\n" % (message, path, line),
            "PHP Fatal error:  %s in %s on line %d\n" % (message, path, line))


def valgrind_prefix(report):
    if not shutil.which("valgrind"):
        raise Failure("valgrind is missing (scripts/setup installs it)")
    # PHP keeps blocks until the process ends and 4.3 has no switch for its block
    # cache (USE_ZEND_ALLOC is a compile-time macro there): no leak check.
    return ["valgrind", "-q", "--leak-check=no", "--track-origins=yes", "--num-callers=40",
            "--xml=yes", "--xml-file=%s" % report]


def module_errors(report, module):
    """The memcheck errors in an XML report that count against the module: every
    invalid access, free or overlap, and any error with a frame of the module in
    its stack or in the stack where its uninitialised value was created. PHP's
    own uses of uninitialised values (4.3.0 has some in its start-up) are
    returned apart, for the log."""
    import xml.etree.ElementTree as ElementTree
    try:
        tree = ElementTree.parse(report)
    except (OSError, ElementTree.ParseError) as error:
        raise Failure("no valgrind report (%s): %s" % (report, error))
    counted, engine_own = [], []
    for error in tree.getroot().iter("error"):
        kind = error.findtext("kind", "")
        if kind.startswith("Leak_"):
            continue  # the engine's blocks still held at exit: not looked at
        objects = [frame.findtext("obj", "") for frame in error.iter("frame")]
        functions = [frame.findtext("fn", "?") for frame in error.iter("frame")]
        text = "%s: %s (%s)" % (kind, error.findtext("what", "") or error.findtext("xwhat/text", ""),
                                " <- ".join(functions[:8]))
        if kind.startswith("Uninit") and not any(o.endswith("/" + module.name) for o in objects):
            engine_own.append(text)
        else:
            counted.append(text)
    return counted, engine_own


def run_case(name, build, module):
    parts = name.split(".")
    # The variant holds dots of its own (4.3.11-x86_64): it is all but the last
    # two or three parts.
    kind_at = next(i for i, p in enumerate(parts) if p in ("example", "info", "damaged", "valgrind"))
    variant = ".".join(parts[:kind_at])
    kind, rest = parts[kind_at], parts[kind_at + 1:]
    prefix = build_php([variant], prefix_only=True)
    examples = build / "examples"
    if not module.is_file():
        raise Failure("the module %s is not built" % module)
    work = pathlib.Path(tempfile.mkdtemp(prefix="realhost-cli-"))
    try:
        mode = VALGRIND_MODE if kind == "valgrind" else rest[0]
        # BUILD/realhost/MODE.ini, kept for running a script by hand.
        ini = write_ini(build.resolve() / "realhost" / ("%s.ini" % mode), module.resolve(), mode)
        timeout = 300 if kind == "valgrind" else 60
        report = work / "memcheck.xml"
        wrapper = valgrind_prefix(report) if kind == "valgrind" else []

        if kind == "info":
            run = run_php([str(prefix / "bin" / "php"), "-c", str(ini), "-i"], examples, environment(), timeout)
            if run.status != INFO_STATUS or run.stderr:
                raise Failure("php -i failed\n" + run.describe())
            if run.stdout.count(INFO_SECTION) != 1:
                raise Failure("php -i does not show the module's section exactly once; expected:\n%s\n%s"
                              % (INFO_SECTION, run.describe()))
            banner = ZEND_EXTENSION_BANNER in run.stdout
            if banner != (mode != "module"):
                raise Failure("php -i %s the line %r of a Zend extension\n%s"
                              % ("lacks" if mode != "module" else "shows", ZEND_EXTENSION_BANNER, run.describe()))
            return

        target = rest[-1]
        if kind == "damaged" or target.startswith("damaged-"):
            damaged = target.replace("damaged-", "")
            script = work / ("%s-damaged.php" % damaged)
            message, line = damage(damaged, examples / "hello.php", script)
            absolute = os.path.realpath(script)
            command = wrapper + [str(prefix / "bin" / "php"), "-c", str(ini), script.name]
            run = run_php(command, work, environment(), timeout)
            stdout, stderr = fatal_output(message, absolute, line)
            check("damaged %s (%s, %s)" % (damaged, variant, mode), run, stdout,
                  FATAL_STATUS[variant.split("-")[0]], stderr)
        else:
            query, script = example_args(target)
            # Valgrind runs the x87 unit's arithmetic at 53 bits, not at the 64
            # of 32-bit Linux: under it the engine computes as on x86-64.
            platform = "x86_64" if kind == "valgrind" else variant.rsplit("-", 1)[1]
            expected = expected_text(target, platform)
            absolute = os.path.realpath(examples / script)
            if not os.path.isfile(absolute):
                raise Failure("the encoded example %s is not built" % absolute)
            command, extra_env = php_command(prefix, variant, ini, script, query)
            run = run_php(wrapper + command, examples, environment(extra_env), timeout)
            check("example %s (%s, %s)" % (target, variant, mode), run,
                  real_host_text(target, expected, script, absolute), 0)

        if kind == "valgrind":
            counted, engine_own = module_errors(report, module)
            for text in engine_own:
                print("note: the engine's own %s" % text)
            if counted:
                raise Failure("memcheck errors of the module:\n" + "\n".join(counted))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", nargs="+", metavar="VARIANT")
    parser.add_argument("--setup", nargs="+", metavar="VARIANT")
    parser.add_argument("--case")
    parser.add_argument("--build", type=pathlib.Path)
    parser.add_argument("--module", type=pathlib.Path)
    args = parser.parse_args()
    try:
        if args.list:
            print("\n".join(case_names(args.list)))
        elif args.setup:
            build_php(args.setup)
        elif args.case and args.build and args.module:
            run_case(args.case, args.build, args.module)
        else:
            parser.error("--list, --setup or --case with --build and --module")
    except Failure as failure:
        print("FAIL: %s" % failure)
        sys.exit(1)


if __name__ == "__main__":
    main()
