"""What the tests of the module under the real PHP 4.3 share: finding the real
host, skipping when its release sources are missing, the php.ini that loads the
module, the examples with their expected output, and the damaged scripts.

Every difference between the stand-in's output (examples/NAME/expected.txt) and
the real host's is made here, by name, in expected_output(); nothing else is
allowed to differ.
"""

import os
import pathlib
import re
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from php4host import SKIP, Failure, payload_span, php_prefix, required, skip_or_fail as skip  # noqa: E402,F401

BASE64_ALPHABET = [bytes([c]) for c in b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"]


def write_ini(directory, module, way="module", extra=()):
    """A php.ini that loads the module as the 4.3 CGI and CLI load one, from the ini
    file only: as a PHP module (extension_dir and extension), as a Zend extension
    (zend_extension_ts, an absolute path), both, or (way None) not at all. HTML
    errors off, so that messages show as on the command line."""
    directory.mkdir(parents=True, exist_ok=True)
    lines = []
    if way in ("module", "both"):
        lines += ["extension_dir=%s" % module.parent, "extension=%s" % module.name]
    if way in ("zend-extension", "both"):
        lines += ["zend_extension_ts=%s" % module.resolve()]
    if way not in (None, "module", "zend-extension", "both"):
        raise Failure("unknown way of loading the module: %r" % way)
    lines += ["html_errors=0", "display_errors=1", "log_errors=0", "error_reporting=2047"]
    lines += list(extra)
    path = directory / "php.ini"
    path.write_text("\n".join(lines) + "\n")
    return path


# Plain sources that the threaded baselines leave out, since the engine itself
# races on them when threads compile them at once. PHP 4.3.11 reads every
# double literal with zend_strtod (Zend/zend_strtod.c), whose cache of big
# numbers (freelist, p5s) is one per process and taken without a lock: two
# threads compiling doubles at once corrupt it, and a literal reads wrong
# now and then (doubles.php prints 1 for its sum). An encoded script holds
# its doubles in the image and compiles no literal.
ENGINE_RACES = {"doubles"}


class Example:
    def __init__(self, name, script, query, expected):
        self.name = name
        self.script = script  # absolute path of the encoded stub
        self.query = query    # the query string its args give, or None
        self.expected = expected  # the stand-in's output (examples/NAME/expected.txt)


def examples(root, build):
    """Every example, with the script and query string that examples/NAME/args name."""
    found = []
    for args_file in sorted((root / "examples").glob("*/args")):
        words = args_file.read_text().split()
        query = None
        scripts = []
        i = 0
        while i < len(words):
            if words[i] == "--query":
                query = words[i + 1]
                i += 2
            elif words[i].startswith("--"):
                raise Failure("%s: option %s has no counterpart in a web request" % (args_file, words[i]))
            else:
                scripts.append(words[i])
                i += 1
        if len(scripts) != 1:
            raise Failure("%s: expected one script, got %r" % (args_file, scripts))
        name = args_file.parent.name
        found.append(Example(name, build / "examples" / scripts[0], query,
                             (args_file.parent / "expected.txt").read_bytes()))
    if not found:
        raise Failure("no examples under %s" % (root / "examples"))
    return found


def expected_output(example, script_path):
    """The output the real host must give for an example: the stand-in's, with the one
    difference a real host has. The stand-in names the script as its command line
    gave it (filename.php); the real engine runs the script under its resolved
    path (absolute, symbolic links resolved), so __FILE__ is that path and its
    length follows."""
    text = example.expected
    if example.name == "filename":
        given = b"filename.php"
        real = str(pathlib.Path(script_path).resolve()).encode()
        before = b"This script is %s\nIts name has %d characters\n" % (given, len(given))
        if text != before:
            raise Failure("examples/filename/expected.txt changed; update the difference the real host has")
        text = b"This script is %s\nIts name has %d characters\n" % (real, len(real))
    return text


def without_comment(text):
    """The output without the diagnostic comment that opens it (the output of a page
    requested without __ksinfo__)."""
    match = re.match(rb"<!-- Kestralon loader [^\n]*\n(?:[^\n]*\n)*?-->\n", text)
    if not match:
        raise Failure("no diagnostic comment at the start of %r" % text[:200])
    return text[match.end():]


def diagnostic_example(examples_found):
    """The diagnostic example and its page without the key (query "a=1&b[]=2"): the
    comment follows the request's own _GET, so a page without the key between
    pages with it shows that nothing of one request's lookup survives it."""
    ksinfo = next(e for e in examples_found if e.name == "ksinfo")
    return ksinfo, "a=1&b[]=2", without_comment(expected_output(ksinfo, ksinfo.script))


class DamagedScript:
    def __init__(self, name, path, message):
        self.name = name
        self.path = path
        self.message = message  # the exact message the page shows


def fatal(message, path, line):
    """A fatal error as the page shows it, in the script under its resolved path."""
    return b"\nFatal error: %s in %s on line %d\n" % (message, str(pathlib.Path(path).resolve()).encode(), line)


def damaged_scripts(build, directory):
    """Two damaged copies of the hello example, each with the message it must end with:
    one character of the payload changed in the middle (its sealed section's
    checksum fails: code 12), and the stub's number changed (the stub's checksum
    fails: code 17). The call of kestralon_load is on line 3 of the stub."""
    directory.mkdir(parents=True, exist_ok=True)
    source = (build / "examples" / "hello.php").read_bytes()
    start, end = payload_span(source)
    middle = (start + end) // 2
    while source[middle:middle + 1] not in BASE64_ALPHABET:
        middle += 1
    replacement = b"A" if source[middle:middle + 1] != b"A" else b"B"
    bad_payload = directory / "damaged_payload.php"
    bad_payload.write_bytes(source[:middle] + replacement + source[middle + 1:])

    lines = source.split(b"\n")
    if not re.fullmatch(rb"\d+;\d+;", lines[1]):
        raise Failure("unexpected stub layout: %r" % lines[1])
    checksum, number = lines[1].split(b";")[:2]
    lines[1] = b"%s;%d;" % (checksum, int(number) + 1)
    bad_stub = directory / "damaged_stub.php"
    bad_stub.write_bytes(b"\n".join(lines))

    return [
        DamagedScript("damaged_payload", bad_payload,
                      fatal(b"Kestralon Loader - script checksum error [12] Encoded script was modified",
                            bad_payload, 3)),
        DamagedScript("damaged_stub", bad_stub,
                      fatal(b"Kestralon Loader - script loader checksum error [17] Encoded script was modified",
                            bad_stub, 3)),
    ]


def check_equal(what, got, expected):
    if got != expected:
        raise Failure("%s:\n--- expected:\n%s\n--- got:\n%s\n---" % (
            what, expected.decode(errors="replace"), got.decode(errors="replace")))


def main(run):
    """Runs a test body: Failure and unexpected errors fail with status 1."""
    try:
        run()
    except Failure as failure:
        print("FAIL: %s" % failure)
        sys.exit(1)


if __name__ == "__main__":
    # realhost.py ROOT VARIANT: builds a variant of the real host (a test
    # fixture's setup), skipping or failing as the tests do without sources.
    def build():
        prefix = php_prefix(sys.argv[2])
        print("%s: %s" % (sys.argv[2], prefix))
    main(build)
