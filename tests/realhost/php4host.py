"""The real PHP 4.3 test hosts as the real-host tests find them: the rule for
a missing release source (skip with status 77, or fail where CI=true or
KESTRALON_REQUIRE_REAL_HOST=1 requires the real host), and the install prefix
of a variant that scripts/build-php4 builds."""
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
SKIP = 77


class Failure(Exception):
    pass


def required():
    return os.environ.get("CI") == "true" or os.environ.get("KESTRALON_REQUIRE_REAL_HOST") == "1"


def skip_or_fail(message):
    """Skips the test (status 77), or fails it where the real host is required."""
    if required():
        print("FAIL: %s\n(the real host is required here: CI=true or KESTRALON_REQUIRE_REAL_HOST=1)" % message)
        sys.exit(1)
    print("SKIP: %s" % message)
    sys.exit(SKIP)


def tarball(version):
    if version == "4.3.0":
        named = os.environ.get("KESTRALON_PHP4_SOURCE_430")
    else:
        named = os.environ.get("KESTRALON_PHP4_SOURCE")
    return pathlib.Path(named or ROOT.parent / "shared" / "php4" / ("php-%s.tar.xz" % version))


def build_php(variants, prefix_only=False):
    """Builds the variants with scripts/build-php4 (nothing when already built);
    with prefix_only, returns the install prefix of the one variant."""
    for variant in variants:
        version = variant.split("-")[0]
        if not tarball(version).is_file():
            skip_or_fail("the PHP %s release tarball is missing (looked for %s; KESTRALON_PHP4_SOURCE%s "
                         "names another)" % (version, tarball(version), "_430" if version == "4.3.0" else ""))
    command = [str(ROOT / "scripts" / "build-php4")]
    command += ["--prefix"] + variants if prefix_only else variants
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode == SKIP:
        skip_or_fail("scripts/build-php4 found no release sources:\n" + result.stderr.strip())
    if result.returncode != 0:
        raise Failure("scripts/build-php4 %s failed (status %d):\n%s"
                      % (" ".join(variants), result.returncode, result.stderr))
    return pathlib.Path(result.stdout.strip().splitlines()[-1]) if prefix_only else None


def php_prefix(variant):
    """The install prefix of a real PHP variant, built first if needed."""
    return build_php([variant], prefix_only=True)


PAYLOAD_MARKER = b"return kestralon_load('"


def payload_span(stub):
    """Where the payload argument of an encoded script lies: (start, end), from
    the byte after the payload marker's quote to the call's closing
    parenthesis. The argument is one quoted text, or quoted pieces joined by
    "." in parentheses; base64 holds no quote, so every byte between a pair of
    quotes is payload."""
    start = stub.index(PAYLOAD_MARKER) + len(PAYLOAD_MARKER)
    quoted, depth = True, 0
    for at in range(start, len(stub)):
        c = stub[at:at + 1]
        if c == b"'":
            quoted = not quoted
        elif not quoted and c == b"(":
            depth += 1
        elif not quoted and c == b")":
            if depth == 0:
                return start, at
            depth -= 1
    raise Failure("the payload argument is not closed")


def payload_of(stub):
    """The payload text of an encoded script of either form, its pieces joined."""
    start, end = payload_span(stub)
    return b"".join(stub[start:end].split(b"'")[0::2])
