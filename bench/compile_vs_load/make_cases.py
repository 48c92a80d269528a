"""The request benchmark's cases, from the PHP files of the release's pear/
folder (the ones that compile in PHP 4.3), written as plain sources:

  CASES/single-NAME/plain/file.php   one file of real code per size: the pear/
                                     file nearest in size, or, beyond the largest,
                                     distinct pear/ files joined into one source
  CASES/many/plain/...               the pear/ tree and main.php, a request that
                                     includes FILES of its files

  make_cases.py PHP PEAR_PLAIN_TREE CASES FILES [NAME=SOURCE_BYTES,...]

A file or part is used only when it runs alone in PHP without an error or a
warning (its includes left out).
"""
import pathlib
import re
import sys

import subprocess
import tempfile

php = sys.argv[1]
tree, cases, many_count = pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3]), int(sys.argv[4])
files = sorted(p for p in tree.rglob("*.php"))
DECLARED = re.compile(rb"^\s*(?:class|function)\s+&?\s*(\w+)", re.M | re.I)
CLASSES = re.compile(rb"^\s*class\s+(\w+)", re.M | re.I)
EXTENDS = re.compile(rb"^\s*class\s+\w+\s+extends\s+(\w+)", re.M | re.I)
INCLUDES = re.compile(rb"^\s*(?:require|include)(?:_once)?\b.*$", re.M | re.I)


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(text)


BODIES = {}


def body(path):
    if path not in BODIES:
        BODIES[path] = body_of(path)
    return BODIES[path]


def body_of(path):
    """The code of a file that is all code: between its opening and closing tag."""
    text = path.read_bytes().strip()
    if not text.startswith(b"<?php") or text.count(b"?>") > 1 or text.count(b"<?") > 1:
        return None
    text = text[5:]
    if text.endswith(b"?>"):
        text = text[:-2]
    if b"?>" in text:
        return None
    text = INCLUDES.sub(b"", text)
    with tempfile.NamedTemporaryFile(suffix=".php") as f:
        f.write(b"<?php" + text + b"?>")
        f.flush()
        out = subprocess.run([php, "-n", "-d", "error_reporting=2039", f.name], capture_output=True).stdout
    if b"error" in out.lower() or b"warning" in out.lower():
        return None
    return text


def parents_known(code, known):
    """Whether every parent class that `code` extends is declared before it."""
    return all(p.lower() in known for p in EXTENDS.findall(code))


# Source sizes, for payloads of about 4 KiB to 1 MiB (LZO packs the image:
# a payload comes out at about 0.7 to 0.9 times its source).
targets = {"4k": 5_500, "16k": 22_000, "64k": 85_000, "256k": 340_000, "1m": 1_400_000}
if len(sys.argv) > 5:  # other cases: NAME=SOURCE_BYTES,...
    targets = {k: int(v) for k, v in (t.split("=") for t in sys.argv[5].split(","))}
for name, size in targets.items():
    # Distinct files joined, the largest that fit first; a file that declares
    # a name declared before, or extends a class not declared before, is left
    # out. Repeated with renamed declarations until the size is reached.
    parts, seen, classes, round_, total = [b"<?php\n"], set(), set(), 0, 0
    ordered = sorted(files, key=lambda p: -p.stat().st_size)
    while total < size * 0.9 and round_ < 40:
        for p in ordered:
            code = body(p)
            if code is None or total + len(code) > size * 1.1:
                continue
            if round_:
                code = DECLARED.sub(lambda m: m.group(0) + b"_r%d" % round_, code)
                code = re.sub(rb"(extends\s+\w+)", lambda m: m.group(1) + b"_r%d" % round_, code, flags=re.I)
            names = {n.lower() for n in DECLARED.findall(code)}
            own = {c.lower() for c in CLASSES.findall(code)}
            if names & seen or not parents_known(code, classes | own):
                continue
            seen |= names
            classes |= own
            parts.append(code + b"\n")
            total += len(code)
            if total >= size * 0.9:
                break
        round_ += 1
    write(cases / ("single-" + name) / "plain" / "file.php", b"".join(parts) + b"?>\n")


def runs_included(names):
    """Whether a page that includes `names` from the tree runs without an error."""
    with tempfile.NamedTemporaryFile(suffix=".php") as f:
        f.write(b"<?php\n" + b"".join(b"include_once '%s';\n" % n for n in names) + b"echo 'ok';\n?>")
        f.flush()
        out = subprocess.run([php, "-n", "-d", "include_path=%s" % tree, "-d", "error_reporting=2039", f.name],
                             capture_output=True).stdout
    return out.strip() == b"ok"


chosen = []
for p in files:
    if len(chosen) == many_count:
        break
    name = str(p.relative_to(tree)).encode()
    if runs_included([name]) and runs_included(chosen + [name]):
        chosen.append(name)
main = [b"<?php\n"]
for name in chosen:
    main.append(b"include_once '%s';\n" % name)
write(cases / "many" / "plain" / "main.php", b"".join(main) + b"?>\n")
for p in files:
    write(cases / "many" / "plain" / "tree" / p.relative_to(tree), p.read_bytes())
