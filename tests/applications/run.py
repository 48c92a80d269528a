#!/usr/bin/env python3
"""Real PHP 4 applications, encoded, against their plain sources in the real
PHP 4.3.11 built with its default extension set (scripts/build-php4
4.3.11-default-x86_64: PCRE, session, XML, ctype, tokenizer, posix, overload,
MySQL).

The application is what the release holds of PEAR: the PEAR base classes,
installer and command-line tool (pear/), Archive_Tar, Console_Getopt, System,
OS_Guess, and the packages bundled in pear/packages/ (XML_RPC,
HTML_Template_IT, Net_UserAgent_Detect), laid out as the PEAR installer lays
them out, with the packages' own tests, a small PHPUnit workalike of ours
(tests/applications/phpunit/) that the packages' PHPUnit suites need, and our
drivers (tests/applications/drivers/). The whole tree is encoded with one
`kestralon-encode -r`; every other file is copied as it is.

Cases, each a run of the command-line PHP in a folder of the tree:
  - the release's PEAR tests (pear/tests/*.phpt): each --FILE-- section as a
    script of the tree, with run-tests.php's settings (their fixture packages
    stay plain: PLAIN_DATA);
  - the PHPUnit suites of PEAR_ErrorStack and HTML_Template_IT, the XML_RPC
    tests, the HTML_Template_IT example;
  - the pear command on the tree: configuration, validating and packaging
    packages (the installer's tokenizer analysis of every file), installing,
    listing and uninstalling one, in order, each step seeing what the steps
    before it left;
  - our drivers: the PHPUnit test cases of PEAR_ErrorStack (which its own
    suite leaves out), XML_RPC client and server without a network, and
    Net_UserAgent_Detect over a table of browsers.

Every case runs in a fresh copy of the tree at one path, WORK/app: the plain
tree twice (a case whose two plain runs differ is unstable and cannot be
compared), then the encoded tree; the cases of one run go in order in one
copy. Output (stdout and stderr) and exit status of the encoded run must equal
the plain run's byte for byte; no output is rewritten. A difference is allowed
only where KNOWN_DIFFERENCES gives its cause.

  run.py --build BUILD            every case: WORK/report.md, WORK/results.json
  run.py --build BUILD --check    as above; fails on a file the encoder refused
                                  (but PEAR/Exception.php, PHP 5 code), an
                                  unexplained difference, or an unstable case
                                  (a known difference that is gone is noted)
WORK is BUILD/applications unless --work names another. Status 77 when the
real host cannot be built (release sources missing) or the build has no
encoder, unless CI=true or KESTRALON_REQUIRE_REAL_HOST=1.
"""

import argparse
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "tests" / "realhost"))
sys.path.insert(0, str(ROOT / "tests" / "phpt"))
from php4host import Failure, php_prefix, skip_or_fail  # noqa: E402
from run_phpt import expect_matches, ini_options, read_sections  # noqa: E402

VARIANT = "4.3.11-default-x86_64"
TIMEOUT = 120

# Files of the tree that PHP 4 does not compile, with the reason.
REFUSED = {
    "PEAR/Exception.php": "PHP 5 code (class constants): the release ships it for PEAR on PHP 5",
}

# Folders of the tree whose PHP files are data, not code: the PEAR tests'
# fixture packages, which the tests package and install, reading their files
# as text (some are empty). They stay plain, as a vendor would keep them
# (`kestralon-encode --copy`): encoded, the files the tests read differ.
PLAIN_DATA = ["tests/dirtree", "tests/test-pkg6"]

# Texts that differ from run to run, by case: each is replaced in all three
# outputs before they are compared (with a text of the same length).
VARYING = {
    "pear-test/pear_downloader_new": [(rb"/tmp/tmp[A-Za-z0-9]{6}", b"/tmp/tmpXXXXXX")],
    "pear-test/pear_downloader_old": [(rb"/tmp/tmp[A-Za-z0-9]{6}", b"/tmp/tmpXXXXXX")],
    # An error's time, in a failure message that prints the error serialized.
    "errorstack-case-staticGetErrors": [(rb'(s:4:"time";[id]:)[0-9.E+-]+;', rb"\1TIME;")],
}

# Cases whose encoded run differs from the plain one, with the cause.
BACKTRACE = ("debug_backtrace() seen from code of an encoded file holds one more frame for each "
             "encoded file on the way: the stub's call of kestralon_load (function "
             "'kestralon_load', the stub's file and line, an empty text as its argument: the loader "
             "releases the payload text once it has opened the payload)")
KNOWN_DIFFERENCES = {
    "errorstack-suite":
        BACKTRACE + ". PEAR_ErrorStack takes an error's context (file, line, function) from the "
        "backtrace; its base regression tests 1, 5, 13 and 17 push errors from a file's top "
        "level, where the context then names kestralon_load as the function",
    "pear-test/pear_downloader_new":
        BACKTRACE + ". The test var_dumps PEAR_Error objects, which keep their backtrace",
    "pear-test/pear_downloader_old":
        BACKTRACE + ". The test var_dumps PEAR_Error objects, which keep their backtrace",
}

# Cases whose plain runs differ from each other, with the reason.
UNSTABLE = {}

ERRORSTACK_CASES = ["singleton", "pushpop", "pushpopstatic", "pushpopcallback", "getErrorMessage",
                    "getErrorMessageTemplate", "getErrors", "staticGetErrors"]

PEAR_CONFIG = ["php_dir", "data_dir", "doc_dir", "test_dir", "bin_dir", "cache_dir"]


def pear_steps():
    """The pear command's steps, in order: (name, arguments)."""
    steps = [("config-set-%s" % key, ["config-set", key, "@APP@/installed/" + key[:-4]])
             for key in PEAR_CONFIG]
    steps += [
        ("config-show", ["config-show"]),
        ("help", ["help"]),
        ("list-empty", ["list"]),
        ("validate-getopt", ["package-validate", "package-Console_Getopt.xml"]),
        ("validate-archive-tar", ["package-validate", "package-Archive_Tar.xml"]),
        ("validate-pear", ["package-validate", "package-PEAR.xml"]),
        ("package-getopt", ["package", "-Z", "package-Console_Getopt.xml"]),
        ("package-archive-tar", ["package", "-Z", "package-Archive_Tar.xml"]),
        ("package-pear", ["package", "-Z", "package-PEAR.xml"]),
        ("info-getopt-tar", ["info", "Console_Getopt-1.2.tar"]),
        ("install-getopt", ["install", "Console_Getopt-1.2.tar"]),
        ("install-archive-tar", ["install", "Archive_Tar-1.1.tar"]),
        ("list-installed", ["list"]),
        ("info-installed", ["info", "Archive_Tar"]),
        ("shell-test", ["shell-test", "Console_Getopt"]),
        ("uninstall-getopt", ["uninstall", "Console_Getopt"]),
        ("list-after-uninstall", ["list"]),
    ]
    return steps


# ------------------------------------------------------------------ the tree
def make_tree(src, plain):
    """The plain application tree from the release's pear/ folder and its
    bundled packages, with the PEAR tests' scripts and our own files."""
    shutil.rmtree(plain, ignore_errors=True)
    shutil.copytree(src / "pear", plain, symlinks=True)
    layout = {
        "XML_RPC": {"RPC.php": "XML/RPC.php", "Server.php": "XML/RPC/Server.php",
                    "Dump.php": "XML/RPC/Dump.php", "tests/": "XML/RPC/tests/"},
        "HTML_Template_IT": {"IT.php": "HTML/Template/IT.php", "ITX.php": "HTML/Template/ITX.php",
                             "IT_Error.php": "HTML/Template/IT_Error.php",
                             "tests/": "HTML/Template/tests/", "examples/": "HTML/Template/examples/"},
        "Net_UserAgent_Detect": {"Detect.php": "Net/UserAgent/Detect.php"},
    }
    for tar_path in sorted((src / "pear" / "packages").glob("*.tar")):
        package = tar_path.name.split("-")[0]
        with tarfile.open(tar_path) as tar:
            for member in tar.getmembers():
                if not member.isfile() or "/" not in member.name:
                    continue
                inside = member.name.split("/", 1)[1]
                for source, target in layout.get(package, {}).items():
                    if inside == source or (source.endswith("/") and inside.startswith(source)):
                        path = plain / (target + inside[len(source):] if source.endswith("/") else target)
                        path.parent.mkdir(parents=True, exist_ok=True)
                        path.write_bytes(tar.extractfile(member).read())
    shutil.copytree(HERE / "phpunit", plain, dirs_exist_ok=True)
    shutil.copytree(HERE / "drivers", plain / "drivers")
    tests = []
    for phpt in sorted((plain / "tests").glob("*.phpt")):
        sections = read_sections(phpt)
        (plain / "tests" / (phpt.stem + ".php")).write_bytes(sections["FILE"])
        tests.append((phpt.stem, sections))
    return tests


def encode_tree(encoder, plain, encoded):
    shutil.rmtree(encoded, ignore_errors=True)
    done = subprocess.run([str(encoder), "-q", "-r", "--ext", "php", "-o", str(encoded), str(plain)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    said = [line for line in done.stdout.decode("latin-1").splitlines()
            if "encoding under the development key" not in line]
    for folder in PLAIN_DATA:
        shutil.rmtree(encoded / folder, ignore_errors=True)
        shutil.copytree(plain / folder, encoded / folder, symlinks=True)
    # Everything the encoder did not write is copied as it is.
    for path in sorted(plain.rglob("*")):
        target = encoded / path.relative_to(plain)
        if path.is_dir():
            target.mkdir(parents=True, exist_ok=True)
        elif not target.exists():
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(path, target)
    refused = {}
    for line in said:
        m = re.match(r"kestralon-encode: %s/(\S+?):(?:\d+:)? (.*)" % re.escape(str(plain)), line)
        if m:
            refused[m.group(1)] = m.group(2)
    return refused, said


def tree_figures(plain):
    """Files, lines and class declarations of the PHP sources; which classes
    extend a class of the same file and which one of another file."""
    files = lines = 0
    declared = {}
    parents = []
    for path in sorted(plain.rglob("*.php")):
        if str(path.relative_to(plain)) in REFUSED:
            continue
        text = path.read_bytes().decode("latin-1")
        files += 1
        lines += text.count("\n")
        for m in re.finditer(r"(?mi)^\s*class\s+(\w+)(?:\s+extends\s+(\w+))?", text):
            declared.setdefault(m.group(1).lower(), path)
            if m.group(2):
                parents.append((path, m.group(2).lower()))
    same = sum(1 for path, parent in parents if declared.get(parent) == path)
    other = sum(1 for path, parent in parents if parent in declared and declared[parent] != path)
    return {"files": files, "lines": lines, "classes": len(declared), "extends_same_file": same,
            "extends_other_file": other}


# ------------------------------------------------------------------ the cases
def cases(tests):
    """(name, folder in the tree, script, arguments, extra -d settings, environment)."""
    found = []
    for stem, sections in tests:
        found.append(("pear-test/" + stem, "tests", stem + ".php", [],
                      ini_options(sections), {"PHP_PEAR_RUNTESTS": "1"}))
    common = ["-d", "error_reporting=2047"]
    found += [
        ("errorstack-suite", "tests/PEAR_ErrorStack", "testsuite.php", [], common, {}),
        ("template-it-suite", "HTML/Template/tests", "test.php", [], common, {}),
        ("template-it-example", "HTML/Template/examples", "sample_it.php", [], common, {}),
        ("xml-rpc-protoport", "XML/RPC/tests", "protoport.php", [], common, {}),
        ("xml-rpc-dump", "XML/RPC/tests", "test_Dump.php", [], common, {}),
        ("xml-rpc-offline", "drivers", "xml_rpc.php", [], common, {}),
    ]
    found += [("errorstack-case-" + case, "drivers", "errorstack_cases.php", [case], common, {})
              for case in ERRORSTACK_CASES]
    found += [("user-agent-%d" % i, "drivers", "user_agent.php", [str(i)], common, {})
              for i in range(10)]
    for name, arguments in pear_steps():
        found.append(("pear-command/" + name, ".", "scripts/pearcmd.php",
                      ["-c", "@APP@/pear.conf", "-C", "@APP@/pear-system.conf"] + arguments,
                      ["-d", "output_buffering=1"], {}))
    return found


def run_all(php, ini, tree, app, found):
    """Runs every case in order in a fresh copy of tree at app."""
    shutil.rmtree(app, ignore_errors=True)
    shutil.copytree(tree, app, symlinks=True)
    results = {}
    for name, folder, script, arguments, settings, env_extra in found:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC", "HOME": str(app)}
        env.update(env_extra)
        command = [str(php), "-c", str(ini), "-d", "include_path=.:%s" % app] + settings
        command += [script] + [a.replace("@APP@", str(app)) for a in arguments]
        try:
            done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, cwd=app / folder, env=env, timeout=TIMEOUT)
            results[name] = (done.stdout, done.returncode)
        except subprocess.TimeoutExpired as e:
            results[name] = ((e.stdout or b"") + b"\n[timed out]", "timeout")
    shutil.rmtree(app, ignore_errors=True)
    return results


def first_difference(a, b):
    a_lines, b_lines = a.splitlines(), b.splitlines()
    for i in range(max(len(a_lines), len(b_lines))):
        left = a_lines[i] if i < len(a_lines) else b"<end>"
        right = b_lines[i] if i < len(b_lines) else b"<end>"
        if left != right:
            return "line %d: %r / %r" % (i + 1, left[:200], right[:200])
    return "same lines, other line ends"


# ------------------------------------------------------------------ main
def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True, type=pathlib.Path, help="the build folder (kestralon.so)")
    parser.add_argument("--work", type=pathlib.Path, help="work folder (default BUILD/applications)")
    parser.add_argument("--encoder", type=pathlib.Path, help="default BUILD/kestralon-encode")
    parser.add_argument("--check", action="store_true", help="fail on any unexplained difference")
    args = parser.parse_args()
    build = args.build.resolve()
    work = (args.work or build / "applications").resolve()
    encoder = (args.encoder or build / "kestralon-encode").resolve()
    if not (build / "kestralon.so").is_file():
        raise Failure("no module at %s" % (build / "kestralon.so"))
    if not encoder.is_file():
        skip_or_fail("the build has no encoder (%s): it needs the real PHP 4.3.11 at configure time" % encoder)
    prefix = php_prefix(VARIANT)
    php = prefix / "bin" / "php"

    work.mkdir(parents=True, exist_ok=True)
    plain, encoded, app = work / "plain", work / "encoded", work / "app"
    tests = make_tree(prefix / "src", plain)
    refused, encoder_said = encode_tree(encoder, plain, encoded)
    figures = tree_figures(plain)
    ini = work / "php.ini"
    ini.write_text("extension_dir=%s\nextension=kestralon.so\n" % build)
    found = cases(tests)

    first = run_all(php, ini, plain, app, found)
    second = run_all(php, ini, plain, app, found)
    third = run_all(php, ini, encoded, app, found)
    sections_of = dict(tests)

    shutil.rmtree(work / "differences", ignore_errors=True)
    problems = []
    for path, reason in refused.items():
        if path not in REFUSED:
            problems.append("the encoder refused %s: %s" % (path, reason))
    for path in REFUSED:
        if path not in refused:
            problems.append("%s is encoded now: take it off REFUSED" % path)
    records = []
    for name, *_ in found:
        (out1, st1), (out2, st2), (out3, st3) = first[name], second[name], third[name]
        for pattern, replacement in VARYING.get(name, []):
            out1, out2, out3 = (re.sub(pattern, replacement, out) for out in (out1, out2, out3))
        record = {"case": name, "status": st1, "lines": out1.count(b"\n")}
        if name.startswith("pear-test/"):
            record["expect"] = expect_matches(sections_of[name.split("/", 1)[1]], out1)
        if (out1, st1) != (out2, st2):
            record["result"] = "unstable"
            record["note"] = UNSTABLE.get(name, "plain runs differ: " + first_difference(out1, out2))
            if name not in UNSTABLE:
                problems.append("%s: its plain runs differ (%s)" % (name, first_difference(out1, out2)))
        elif (out1, st1) == (out3, st3):
            record["result"] = "equal"
            if name in KNOWN_DIFFERENCES:
                record["note"] = "equal now: its entry in KNOWN_DIFFERENCES can go"
        else:
            record["result"] = "different"
            detail = ("status %s / %s" % (st1, st3)) if out1 == out3 else first_difference(out1, out3)
            record["note"] = KNOWN_DIFFERENCES.get(name, "") + (" (" + detail + ")")
            if name not in KNOWN_DIFFERENCES:
                problems.append("%s: encoded differs from plain: %s" % (name, detail))
            (work / "differences").mkdir(exist_ok=True)
            stem = name.replace("/", "_")
            (work / "differences" / (stem + ".plain")).write_bytes(out1 + b"\nstatus %s\n" % str(st1).encode())
            (work / "differences" / (stem + ".encoded")).write_bytes(out3 + b"\nstatus %s\n" % str(st3).encode())
        records.append(record)

    (work / "results.json").write_text(json.dumps({"figures": figures, "refused": refused,
                                                    "cases": records}, indent=1))
    counts = {}
    for r in records:
        counts[r["result"]] = counts.get(r["result"], 0) + 1
    report = ["# Applications encoded against plain (PHP %s)" % VARIANT, "",
              "%(files)d PHP files, %(lines)d lines, %(classes)d classes (%(extends_same_file)d extend a "
              "class of their own file, %(extends_other_file)d one of another file)" % figures, "",
              "Refused by the encoder: " + (", ".join("%s (%s)" % kv for kv in refused.items()) or "none"), "",
              "The encoder's closing line: " + (encoder_said[-1] if encoder_said else "none"), "",
              "Cases: " + ", ".join("%d %s" % (n, k) for k, n in sorted(counts.items())), "",
              "| case | result | status | lines | plain as the test expects | note |", "|---|---|---|---|---|---|"]
    for r in records:
        report.append("| %s | %s | %s | %d | %s | %s |" % (
            r["case"], r["result"], r["status"], r["lines"],
            {True: "yes", False: "no", None: ""}.get(r.get("expect")), r.get("note", "")))
    (work / "report.md").write_text("\n".join(report) + "\n")
    for r in records:
        print("%-45s %s%s" % (r["case"], r["result"], (": " + r["note"]) if r.get("note") else ""))
    print("%(files)d files, %(lines)d lines, %(classes)d classes" % figures)
    print("cases: " + ", ".join("%d %s" % (n, k) for k, n in sorted(counts.items())))
    print("report: %s" % (work / "report.md"))
    if args.check and problems:
        print("FAIL:\n  " + "\n  ".join(problems))
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as e:
        print("FAIL: %s" % e)
        sys.exit(1)
