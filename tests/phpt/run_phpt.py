#!/usr/bin/env python3
"""PHP 4.3.11's own .phpt tests, run plain and encoded in the real PHP.

For each test, the --FILE-- section runs twice as a plain script in the real PHP
(with the module loaded, so that the two runs see the same interpreter), is
encoded with kestralon-encode, and the encoded stub then runs from the very same
path with the same settings, arguments and input. The encoded output must equal
the plain output byte for byte. The test's --EXPECT-- text is not the judge of
that comparison; whether the plain output also matches it is recorded beside.

Why a runner of our own rather than the release's run-tests.php: run-tests.php
matches output with preg_* and eregi, and the test PHP is built without PCRE;
and it can only compare one run with the expected text, while here the plain and
the encoded runs of one section are compared with each other. The sections are
read and run as run-tests.php of 4.3.11 reads and runs them: the same section
syntax, the same ini overrides as -d options, the same environment, the CGI for
tests with a non-empty --GET-- or --POST-- section (its SKIPIF too), the CGI's
headers cut off, " -- ARGS" after the file.

Each encoded script runs from the path of the plain one, so __FILE__, the
script's directory and the file named in messages are the same in both runs;
no output is rewritten. (The one difference that an encoded script must have is
its own file's content, which no test prints.)

A test is excluded, with its reason, when:
  - its SKIPIF output begins with "skip";
  - two plain runs print different output (times, random numbers, resource ids):
    then no encoded run can be compared with one;
  - its plain output says a function is undefined that this PHP leaves out with
    its extension (the build has only what --disable-all keeps).
Every other test counts as run and is either equal or different.

Modes:
  run_phpt.py --build BUILD [--survey]   every test: results in WORK/results.json
                                          and the table in WORK/report.md
  run_phpt.py --build BUILD --check      the tests of expected_equal.txt must be
                                          equal; status 77 when the real host
                                          cannot be built (release sources missing)
                                          or the build has no encoder, unless
                                          CI=true or KESTRALON_REQUIRE_REAL_HOST=1
  --standin                              also runs each encoded test through the
                                          stand-in (BUILD/kestralon-run) and records
                                          whether its output equals the plain output
  --write-expected                       rewrites expected_equal.txt from the survey
  --windows VARIANT --windows-module FILE
                                          the Windows engine (scripts/build-php4
                                          4.3.11-win32 or 4.3.0-win32) under Wine,
                                          with the Windows module; the encoder is
                                          the Linux build's, as above; the list is
                                          expected_equal.win32.txt. Scripts get
                                          their Windows names (Z:\\...); output
                                          goes to files, not pipes
"""

import argparse
import concurrent.futures
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import threading

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "tests" / "realhost"))
from php4host import SKIP, php_prefix, skip_or_fail as skip  # noqa: E402
# By the machine of the build's module: the x86-64 PHP, or the i386 one of a
# 32-bit build (whose encoder compiles integers beyond 32 bits as the target
# does, so that the tests of such integers are equal there).
EXPECTED_LISTS = {"x86_64": HERE / "expected_equal.txt", "i386": HERE / "expected_equal_i386.txt"}
VARIANTS = {"x86_64": "4.3.11-x86_64", "i386": "4.3.11-i386"}
EXPECTED_LIST = EXPECTED_LISTS["x86_64"]
WINE_RUN = ROOT / "scripts" / "wine-run"


def module_machine(module):
    """x86_64 or i386, by the ELF class of the module file."""
    with open(module, "rb") as f:
        return "i386" if f.read(5)[4:5] == b"\x01" else "x86_64"

def encoder_machine(encoder):
    """i386 or x86_64: the machine of the PHP the encoder compiles on, as --version names it."""
    done = subprocess.run([str(encoder), "--version"], capture_output=True, timeout=TIMEOUT)
    found = re.search(rb"\((i386|x86_64)\)", done.stdout.split(b"\n")[0])
    return found.group(1).decode() if found else None

# The test folders of the release that this PHP can run: the language, the basic
# SAPI behaviour, functions, classes, strings, the runner's own tests, and the
# standard extension (always built).
TEST_FOLDERS = ["tests/lang", "tests/basic", "tests/func", "tests/classes", "tests/strings",
                "tests/run-test", "Zend/tests", "ext/standard/tests"]

# run-tests.php's ini overrides, given to every run as -d options.
INI_OVERRIDES = [
    "mbstring.script_encoding=pass", "output_handler=", "zlib.output_compression=Off",
    "open_basedir=", "safe_mode=0", "disable_functions=", "output_buffering=Off",
    "error_reporting=2047", "display_errors=1", "log_errors=0", "html_errors=0",
    "track_errors=1", "report_memleaks=1", "docref_root=/phpmanual/", "docref_ext=.html",
    "error_prepend_string=", "error_append_string=", "auto_prepend_file=", "auto_append_file=",
    "magic_quotes_runtime=0", "session.auto_start=0",
]

# Why a test that is run differs, where the reason is known: one line per test,
# naming what is at fault (the reader, the encoder or a limit of the formats).
KNOWN_DIFFERENCES = {
    "tests/lang/bug21820.phpt":
        "format limit: the test is a script with a parse error; a script that does not compile "
        "has no compiled form to encode",
}
# The tests whose integer literals lie beyond 32 bits, where the encoder on the
# i386 PHP compiles as the 32-bit target does and a 64-bit plain PHP does not.
BEYOND_32_BITS = {
    name: "machine: compiled on the i386 PHP, as the 32-bit target compiles it, an integer "
          "literal beyond 32 bits is a float; this x86-64 plain PHP keeps it an integer"
    for name in ["tests/lang/bug24054.phpt", "ext/standard/tests/math/abs.phpt",
                 "ext/standard/tests/math/pow.phpt", "ext/standard/tests/math/round.phpt"]
}
# Tests of such literals whose output is the same for an integer and a float:
# equal in the x86-64 PHP too, when the encoder compiles on i386.
EQUAL_FROM_I386 = {"tests/lang/bug27354.phpt", "ext/standard/tests/math/bug30695.phpt"}
# Differences that follow from a rule, by the encoder's message.
DIFFERENCE_RULES = [
    (re.compile(rb"integer -?\d+ does not fit in 32 bits"),
     "format limit: an integer beyond 32 bits; the image stores an integer as one 32-bit word, "
     "the size of the target's integers, and this x86-64 PHP has 64-bit ones"),
]

TIMEOUT = 60
UNDEFINED_FUNCTION = re.compile(rb"Call to undefined function:?\s+(\w+)\(\)")
FATAL = re.compile(rb"Fatal error: (.*?) in \S+ on line \d+")
UNSUPPORTED_OP = re.compile(rb"Unsupported opcode (\w+(?: \(\d+\))?)")


# ------------------------------------------------------------------ sections
def read_sections(path):
    """Sections as run-tests.php 4.3.11 reads them: a line beginning with --NAME--
    starts section NAME (the rest of that line is dropped); every other line,
    with its line end, belongs to the section before it."""
    sections = {"TEST": b"(unnamed test)", "SKIPIF": b"", "GET": b"", "ARGS": b""}
    section = b""
    for line in path.read_bytes().splitlines(keepends=True):
        m = re.match(rb"^--([A-Z]+)--", line)
        if m:
            section = m.group(1)
            sections[section.decode()] = b""
            continue
        key = section.decode()
        sections[key] = sections.get(key, b"") + line
    return sections


def ini_options(sections, with_test_ini=True):
    settings = {}
    lines = [s.encode() for s in INI_OVERRIDES]
    if with_test_ini and "INI" in sections:
        lines += re.split(rb"[\n\r]+", sections["INI"])
    for line in lines:
        if b"=" in line:
            name, value = line.split(b"=", 1)
            settings[name.strip().lower()] = value.strip()
    options = []
    for name, value in settings.items():
        options += ["-d", (name + b"=" + value).decode("latin-1")]
    return options


def expect_matches(sections, output):
    """Whether output matches the test's own expectation, by run-tests.php's rules
    (both sides trimmed, CR LF as LF; EXPECTF's %s %i %d %x %f %c)."""
    out = output.strip().replace(b"\r\n", b"\n")
    if "EXPECTF" in sections or "EXPECTREGEX" in sections:
        wanted = sections.get("EXPECTF", sections.get("EXPECTREGEX")).strip().replace(b"\r\n", b"\n")
        if "EXPECTF" in sections:
            pattern = re.escape(wanted)
            for mark, regex in ((rb"%s", rb".+?"), (rb"%i", rb"[+\-]?[0-9]+"), (rb"%d", rb"[0-9]+"),
                                (rb"%x", rb"[0-9a-fA-F]+"),
                                (rb"%f", rb"[+\-]?\.?[0-9]+\.?[0-9]*(E-?[0-9]+)?"), (rb"%c", rb".")):
                pattern = pattern.replace(re.escape(mark), regex)
        else:
            pattern = wanted
        try:
            return re.fullmatch(pattern, out, re.S) is not None
        except re.error:
            return None
    if "EXPECT" in sections:
        return out == sections["EXPECT"].strip().replace(b"\r\n", b"\n")
    return None


# ------------------------------------------------------------------ running
def windows_path(path):
    """The name a Windows program under Wine gives an absolute Unix path."""
    return "Z:" + str(path).replace("/", "\\")


class Host:
    def __init__(self, prefix, build, work, encoder, standin, memcheck=False, windows_module=None):
        self.memcheck = memcheck
        self.windows = windows_module is not None
        self.name = windows_path if self.windows else str
        suffix = ".exe" if self.windows else ""
        self.cli = prefix / "bin" / ("php" + suffix)
        self.cgi = prefix / "bin" / ("php-cgi" + suffix)
        self.build = build
        self.work = work
        self.encoder = encoder
        self.standin = standin
        work.mkdir(parents=True, exist_ok=True)
        self.ini = work / "php.ini"
        module = windows_module or build / "kestralon.so"
        # The module loads only from an ini file: the CLI's is named with -c. The
        # CGI, run as a CGI, ignores its command-line options and finds php.ini in
        # the folder that PHPRC names, so the overrides are in the file too.
        self.ini.write_text("extension_dir=%s\nextension=%s\n%s\n"
                            % (self.name(module.parent), module.name, "\n".join(INI_OVERRIDES)))

    def run(self, command, stdin, cwd, env):
        """Runs a PHP program; returns its output (stdout and stderr) and status. A
        Windows program runs under Wine with its input and output in files: a pipe
        would keep Wine's own services waiting after the program ends."""
        if not self.windows:
            done = subprocess.run(command, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  cwd=cwd, env=env, timeout=TIMEOUT)
            return done.stdout, done.returncode
        base = self.work / (".run-%d" % threading.get_ident())
        base.with_suffix(".in").write_bytes(stdin)
        try:
            # Wine's own process now and then dies of SIGSEGV, or is killed with
            # SIGKILL, as a program ends, under load (scripts/wine-test): such a
            # run is made once more.
            for attempt in (1, 2):
                with open(base.with_suffix(".in"), "rb") as given, open(base.with_suffix(".out"), "wb") as out:
                    status = subprocess.run([str(WINE_RUN)] + command, stdin=given, stdout=out,
                                            stderr=subprocess.STDOUT, cwd=cwd, env=env,
                                            timeout=TIMEOUT).returncode
                if status not in (139, -9):
                    break
            return base.with_suffix(".out").read_bytes(), status
        except subprocess.TimeoutExpired as e:
            e.stdout = base.with_suffix(".out").read_bytes()
            raise
        finally:
            for end in (".in", ".out"):
                base.with_suffix(end).unlink(missing_ok=True)

    def php(self, cgi, sections, script, cwd, with_test_ini=True, env_extra=None, for_skipif=False,
            memcheck_log=None):
        env = {k: v for k, v in os.environ.items()
               if k not in ("REDIRECT_STATUS", "QUERY_STRING", "PATH_TRANSLATED", "SCRIPT_FILENAME",
                            "REQUEST_METHOD", "CONTENT_TYPE", "CONTENT_LENGTH")}
        env["TZ"] = "UTC"
        env["PHPRC"] = self.name(self.work)
        command = [str(self.cgi), "-C"] if cgi else [str(self.cli)]
        if memcheck_log:
            command = ["valgrind", "-q", "--log-file=%s" % memcheck_log] + command
        command += ["-c", self.name(self.ini)] + ini_options(sections, with_test_ini) + ["-f", self.name(script)]
        stdin = b""
        if not for_skipif:
            env.update(REDIRECT_STATUS="1", QUERY_STRING=sections["GET"].strip().decode("latin-1"),
                       PATH_TRANSLATED=self.name(script), SCRIPT_FILENAME=self.name(script))
            post = sections.get("POST", b"")
            if post:
                stdin = post.strip()
                env.update(REQUEST_METHOD="POST", CONTENT_TYPE="application/x-www-form-urlencoded",
                           CONTENT_LENGTH=str(len(stdin)))
            else:
                env.update(REQUEST_METHOD="GET", CONTENT_TYPE="", CONTENT_LENGTH="")
                args = sections["ARGS"].strip()
                if args:
                    command += ["--"] + args.decode("latin-1").split()
        if env_extra:
            env.update(env_extra)
        try:
            output, status = self.run(command, stdin, cwd, env)
        except subprocess.TimeoutExpired as e:
            output, status = (e.stdout or b"") + b"\n[timed out]", "timeout"
        if memcheck_log:
            return output, status
        if cgi:
            # The CGI's headers end at the first empty line.
            for end in (b"\r\n\r\n", b"\n\n"):
                at = output.find(end)
                if at >= 0:
                    output = output[at + len(end):]
                    break
        return output, status

    def encode(self, source, outdir):
        shutil.rmtree(outdir, ignore_errors=True)
        try:
            done = subprocess.run([str(self.encoder), "-q", "-o", str(outdir), str(source)],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            return None, "the encoder timed out"
        encoded = outdir / source.name
        if done.returncode != 0 or not encoded.exists():
            said = [line for line in done.stdout.decode("latin-1").splitlines()
                    if "warning: encoding under the development key" not in line]
            return None, "the encoder failed (status %s): %s" % (done.returncode, " ".join(said)[-400:])
        return encoded, None

    def standin_ops(self, script, cwd):
        """The op names of everything the encoded script's image holds (main op
        array, functions, methods), from the stand-in's dump."""
        dump = cwd / (script.stem + ".dump.json")
        subprocess.run([str(self.standin), "--dump-to", str(dump), str(script)], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, cwd=cwd, timeout=TIMEOUT)
        names = set()
        if not dump.exists():
            return names
        for line in dump.read_text(encoding="latin-1").splitlines():
            item = json.loads(line)
            functions = [item.get("main")] + [e["function"] for e in item.get("functions", [])]
            for c in item.get("classes", []):
                functions += [e["function"] for e in c.get("methods", [])]
            for fn in functions:
                for op in (fn or {}).get("ops") or []:
                    names.add(op["name"] or "opcode %d" % op["opcode"])
        dump.unlink()
        return names

    def run_standin(self, sections, script, cwd):
        command = [str(self.standin), "--working-dir", str(cwd)]
        query = sections["GET"].strip()
        if query:
            command += ["--query", query.decode("latin-1")]
        command.append(str(script))
        try:
            done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd,
                                  env=dict(os.environ, TZ="UTC"), timeout=TIMEOUT)
            return done.stdout, done.stderr, done.returncode
        except subprocess.TimeoutExpired as e:
            return (e.stdout or b""), b"timed out", "timeout"


def clip(data, limit=300):
    text = data.decode("latin-1")
    return text if len(text) <= limit else text[:limit] + "..."


def first_difference(a, b):
    n = 0
    while n < min(len(a), len(b)) and a[n] == b[n]:
        n += 1
    start = max(0, n - 60)
    return {"offset": n, "plain": clip(a[start:n + 120]), "encoded": clip(b[start:n + 120])}


def diagnose(record, encoder_output):
    if record["test"] in KNOWN_DIFFERENCES:
        record["diagnosis"] = KNOWN_DIFFERENCES[record["test"]]
        return
    for pattern, diagnosis in DIFFERENCE_RULES:
        if pattern.search(encoder_output):
            record["diagnosis"] = diagnosis
            return
    record["diagnosis"] = "not diagnosed"


def run_one(host, source_root, name):
    """Runs one test; returns its record."""
    phpt = source_root / name
    sections = read_sections(phpt)
    record = {"test": name, "title": sections["TEST"].strip().decode("latin-1")}
    cgi = bool(sections["GET"]) or bool(sections.get("POST", b""))
    record["sapi"] = "cgi" if cgi else "cli"
    folder = host.work / "tests" / pathlib.Path(name).parent
    stem = phpt.stem

    if "FILE" not in sections:
        record.update(result="excluded", reason="no --FILE-- section")
        return record

    if sections["SKIPIF"].strip():
        skipif = folder / (stem + ".skip.php")
        skipif.write_bytes(sections["SKIPIF"])
        output, _ = host.php(cgi, sections, skipif, folder, with_test_ini=False, for_skipif=True)
        skipif.unlink()
        said = output.strip()
        if said[:4].lower() == b"skip":
            reason = said[4:].strip().decode("latin-1") or "(no reason given)"
            record.update(result="excluded", reason="its SKIPIF says skip: " + reason)
            return record

    script = folder / (stem + ".php")
    script.write_bytes(sections["FILE"])
    plain, plain_status = host.php(cgi, sections, script, folder)
    again, again_status = host.php(cgi, sections, script, folder)
    record["plain_status"] = plain_status
    record["plain_matches_expect"] = expect_matches(sections, plain)
    if plain != again or plain_status != again_status:
        record.update(result="excluded", reason="its plain output varies from run to run",
                      difference=first_difference(plain, again))
        return record
    missing = UNDEFINED_FUNCTION.search(plain)
    if missing:
        record.update(result="excluded", reason="needs %s(), which this PHP is built without"
                      % missing.group(1).decode())
        return record

    if host.encoder is None:
        record.update(result="not encoded", reason="the build has no kestralon-encode")
        return record
    encoded, failure = host.encode(script, folder / ".encoded" / stem)
    if failure:
        record.update(result="different", reason=failure)
        diagnose(record, failure.encode("latin-1"))
        return record
    stub = encoded.read_bytes()
    script.write_bytes(stub)
    output, status = host.php(cgi, sections, script, folder)
    record["encoded_status"] = status
    if output == plain and status == plain_status:
        record["result"] = "equal"
    else:
        record.update(result="different", difference=first_difference(plain, output))
        diagnose(record, b"")

    if host.memcheck:
        # The encoded run under memcheck: the module's own reads and writes are
        # checked too. An error the plain script has as well is the engine's.
        errors = {}
        for kind, text in (("encoded", stub), ("plain", sections["FILE"])):
            script.write_bytes(text)
            log = folder / (stem + ".memcheck." + kind)
            host.php(cgi, sections, script, folder, memcheck_log=log)
            errors[kind] = log.read_text(errors="replace") if log.exists() else ""
            if log.exists():
                log.unlink()
            if kind == "encoded" and not errors[kind].strip():
                break
        script.write_bytes(stub)
        if errors["encoded"].strip():
            record["memcheck"] = {"encoded": clip(errors["encoded"].encode("latin-1", "replace"), 2000),
                                  "plain_has_errors": bool(errors.get("plain", "").strip())}

    if host.standin is not None:
        out, err, status = host.run_standin(sections, script, folder)
        standin = {"status": status}
        if out == plain:
            standin["result"] = "equal"
        else:
            op = UNSUPPORTED_OP.search(out + err)
            fn = UNDEFINED_FUNCTION.search(out + err)
            if op:
                standin.update(result="unsupported op", op=op.group(1).decode())
            elif fn:
                standin.update(result="no such host function", function=fn.group(1).decode())
            elif status == 255 and b"Fatal error" not in out:
                # error_reporting(0) or "@" hides fatal messages in the stand-in as in PHP.
                standin.update(result="fatal error, its message hidden by the script")
            elif FATAL.search(out) and not FATAL.search(plain):
                message = re.sub(rb"\d+", b"N", FATAL.search(out).group(1)).decode("latin-1")
                standin.update(result="fatal error of the stand-in alone", message=message)
            else:
                standin.update(result="different", difference=first_difference(plain, out),
                               stderr=clip(err))
        standin["ops"] = sorted(host.standin_ops(script, folder))
        record["standin"] = standin
    return record


def run_folder(host, source_root, folder, names):
    """The tests of one folder, one after the other, in a copy of the folder's
    other files (the includes and data files the tests read)."""
    work = host.work / "tests" / folder
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    for item in (source_root / folder).iterdir():
        if item.is_file() and item.suffix != ".phpt":
            shutil.copy2(item, work / item.name)
        elif item.is_dir() and not any(item.rglob("*.phpt")):
            shutil.copytree(item, work / item.name, symlinks=True)
    return [run_one(host, source_root, name) for name in names]


def all_tests(source_root):
    names = []
    for folder in TEST_FOLDERS:
        base = source_root / folder
        if base.is_dir():
            names += sorted(str(p.relative_to(source_root)) for p in base.rglob("*.phpt"))
    return names


def read_expected(path=EXPECTED_LIST):
    if not path.exists():
        return []
    return [line.strip() for line in path.read_text().splitlines()
            if line.strip() and not line.startswith("#")]


# ------------------------------------------------------------------ report
def standin_supported_ops():
    """The ops the stand-in's executor has a case for: the case labels of the
    dispatch switch in host/execute.cpp that ends with "Unsupported opcode"."""
    source = (ROOT / "host" / "execute.cpp").read_text()
    end = source.find("Unsupported opcode")
    start = source.rfind("switch (op->opcode)", 0, end)
    return set(re.findall(r"case (ZEND_\w+)", source[start:end]))


def report(records, standin):
    lines = []
    counts = {}
    for r in records:
        counts[r["result"]] = counts.get(r["result"], 0) + 1
    ran = counts.get("equal", 0) + counts.get("different", 0)
    lines.append("| tests | count |")
    lines.append("|---|---|")
    lines.append("| found | %d |" % len(records))
    lines.append("| run | %d |" % ran)
    lines.append("| equal | %d |" % counts.get("equal", 0))
    lines.append("| different | %d |" % counts.get("different", 0))
    lines.append("| excluded | %d |" % counts.get("excluded", 0))
    if counts.get("not encoded"):
        lines.append("| not encoded (no encoder) | %d |" % counts["not encoded"])
    plain_ok = sum(1 for r in records if r["result"] in ("equal", "different") and r.get("plain_matches_expect"))
    lines.append("| run, plain output matches EXPECT | %d |" % plain_ok)
    lines.append("")
    lines.append("Different:")
    lines.append("")
    for r in records:
        if r["result"] == "different":
            lines.append("- %s (%s): %s" % (r["test"], r["title"], r["diagnosis"]))
            detail = r.get("reason") or json.dumps(r.get("difference"))
            lines.append("  - %s" % detail.replace("\n", " ")[:300])
    lines.append("")
    lines.append("Excluded:")
    lines.append("")
    for r in records:
        if r["result"] == "excluded":
            lines.append("- %s: %s" % (r["test"], r["reason"]))
    checked = [r for r in records if "memcheck" in r]
    if checked:
        lines.append("")
        lines.append("Memcheck errors in encoded runs:")
        lines.append("")
        for r in checked:
            lines.append("- %s (%s): %s" % (r["test"], "the plain run has errors too"
                                            if r["memcheck"]["plain_has_errors"] else "the encoded run alone",
                                            r["memcheck"]["encoded"][:400].replace("\n", " ")))
    if standin:
        lines.append("")
        lines.append("Stand-in (kestralon-run) on the encoded tests:")
        lines.append("")
        sc = {}
        ops = {}
        for r in records:
            s = r.get("standin")
            if not s:
                continue
            sc[s["result"]] = sc.get(s["result"], 0) + 1
            if s["result"] == "unsupported op":
                ops[s["op"]] = ops.get(s["op"], 0) + 1
        lines.append("| stand-in result | count |")
        lines.append("|---|---|")
        for k, v in sorted(sc.items(), key=lambda kv: -kv[1]):
            lines.append("| %s | %d |" % (k, v))
        lines.append("")
        lines.append("| first unsupported op | tests |")
        lines.append("|---|---|")
        for k, v in sorted(ops.items(), key=lambda kv: -kv[1]):
            lines.append("| %s | %d |" % (k, v))
        messages = {}
        for r in records:
            s = r.get("standin")
            if s and s["result"] == "fatal error of the stand-in alone":
                messages[s["message"]] = messages.get(s["message"], 0) + 1
        if messages:
            lines.append("")
            lines.append("| fatal error of the stand-in alone | tests |")
            lines.append("|---|---|")
            for k, v in sorted(messages.items(), key=lambda kv: -kv[1]):
                lines.append("| %s | %d |" % (k, v))
        supported = standin_supported_ops()
        missing = {}
        for r in records:
            s = r.get("standin")
            for op in (s or {}).get("ops", []):
                if op not in supported:
                    missing[op] = missing.get(op, 0) + 1
        lines.append("")
        lines.append("| op in the encoded code that the stand-in has no case for | tests holding it |")
        lines.append("|---|---|")
        for k, v in sorted(missing.items(), key=lambda kv: (-kv[1], kv[0])):
            lines.append("| %s | %d |" % (k, v))
        fns = {}
        for r in records:
            s = r.get("standin")
            if s and s["result"] == "no such host function":
                fns[s["function"]] = fns.get(s["function"], 0) + 1
        if fns:
            lines.append("")
            lines.append("Host functions the stand-in lacks (first one per test): " +
                         ", ".join("%s %d" % kv for kv in sorted(fns.items(), key=lambda kv: -kv[1])))
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, type=pathlib.Path, help="the build folder (kestralon.so)")
    parser.add_argument("--work", type=pathlib.Path, help="work folder (default BUILD/phpt)")
    parser.add_argument("--php-prefix", type=pathlib.Path, help="a built real PHP (default: scripts/build-php4)")
    parser.add_argument("--encoder", type=pathlib.Path, help="default BUILD/kestralon-encode")
    parser.add_argument("--check", action="store_true", help="the expected-equal tests must be equal")
    parser.add_argument("--standin", action="store_true", help="also run the encoded tests in kestralon-run")
    parser.add_argument("--memcheck", action="store_true",
                        help="also run each encoded test under valgrind's memcheck")
    parser.add_argument("--write-expected", action="store_true")
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--windows", metavar="VARIANT", help="the Windows engine under Wine, e.g. 4.3.11-win32")
    parser.add_argument("--windows-module", type=pathlib.Path, help="the Windows build's kestralon.4.3.win")
    parser.add_argument("tests", nargs="*", help="tests to run (paths below the release tree)")
    a = parser.parse_args()

    build = a.build.resolve()
    windows_module = a.windows_module.resolve() if a.windows else None
    work = (a.work or build / ("phpt-" + a.windows if a.windows else "phpt")).resolve()
    module = windows_module or build / "kestralon.so"
    if not module.exists():
        sys.exit("no module at %s" % module)
    encoder = (a.encoder or build / "kestralon-encode").resolve()
    if not encoder.exists():
        if a.check:
            skip("the build has no encoder (%s)" % encoder)
        encoder = None
    global EXPECTED_LIST
    if a.windows:
        EXPECTED_LIST = HERE / "expected_equal.win32.txt"
        prefix = a.php_prefix.resolve() if a.php_prefix else php_prefix(a.windows)
    else:
        machine = module_machine(module)
        compiler = encoder_machine(encoder) if encoder is not None else None
        if machine == "x86_64" and compiler == "i386":
            KNOWN_DIFFERENCES.update(BEYOND_32_BITS)
        EXPECTED_LIST = EXPECTED_LISTS[machine]
        prefix = a.php_prefix.resolve() if a.php_prefix else php_prefix(VARIANTS[machine])
    expected_list = EXPECTED_LIST
    source_root = prefix / "src"
    if not (source_root / "tests" / "lang").is_dir():
        skip("the release tree has no tests: %s" % source_root)

    if a.check:
        names = a.tests or read_expected(expected_list)
        if not a.windows and compiler == "x86_64":
            # An encoder on the x86-64 PHP (KESTRALON_ENCODER_ARCH=x86_64)
            # refuses these; they are equal only when compiled on i386.
            left_out = [n for n in names if n in EQUAL_FROM_I386]
            names = [n for n in names if n not in EQUAL_FROM_I386]
            if left_out:
                print("not expected equal with the encoder on the x86-64 PHP: %s" % " ".join(left_out))
        if not names:
            print("SKIP: %s lists no test" % expected_list)
            sys.exit(SKIP)
    else:
        names = a.tests or all_tests(source_root)
    standin = (build / "kestralon-run") if a.standin else None
    host = Host(prefix, build, work, encoder, standin, a.memcheck, windows_module)

    by_folder = {}
    for name in names:
        by_folder.setdefault(str(pathlib.Path(name).parent), []).append(name)
    records = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as pool:
        futures = [pool.submit(run_folder, host, source_root, folder, group)
                   for folder, group in by_folder.items()]
        for f in futures:
            records += f.result()
    order = {name: i for i, name in enumerate(names)}
    records.sort(key=lambda r: order[r["test"]])

    (work / "results.json").write_text(json.dumps(records, indent=1) + "\n")
    text = report(records, standin is not None)
    (work / "report.md").write_text(text)

    if a.write_expected:
        equal = [r["test"] for r in records if r["result"] == "equal"]
        expected_list.write_text(
            "# The release's tests whose encoded output equals their plain output in the real PHP\n"
            "# (tests/phpt/run_phpt.py --check runs them). Written by run_phpt.py --write-expected.\n"
            + "".join(n + "\n" for n in equal))

    if a.check:
        failed = [r for r in records if r["result"] != "equal"]
        for r in failed:
            print("NOT EQUAL: %s: %s %s" % (r["test"], r.get("reason", ""),
                                             json.dumps(r.get("difference", ""))))
        print("%d of %d expected-equal tests equal" % (len(records) - len(failed), len(records)))
        return 1 if failed else 0
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
