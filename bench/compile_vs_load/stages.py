#!/usr/bin/env python3
"""Where kestralon_load's instructions go, stage by stage, from a callgrind
profile of the real PHP collected inside the loads alone
(--toggle-collect='*load_encoded_payload*').

    stages.py CALLGRIND_OUT [PASSES]

Each stage is the inclusive instruction count of the loader's function that
does it (the calls made to it from outside itself); "declaration" is the part of
the image reading spent adding classes and functions to the engine's tables;
"rest" is the load's total less the stages. With PASSES (the number of times
the profile loaded each file), counts per pass over the file set too.
"""

import re
import sys
from collections import defaultdict

# stage, the functions whose inclusive counts make it (name before its arguments)
STAGES = [
    ("base64 decoding", ["base64_decode"]),
    ("Blowfish key schedule", ["blowfish_set_key"]),
    ("Blowfish CBC decryption", ["blowfish_cbc_decrypt"]),
    ("checksum", ["rolling_checksum"]),
    ("LZO1X unpacking", ["lzo1x_decompress_safe"]),
    ("image reading and declaration", ["read_compiled_image"]),
    ("destroying the main op array", None),
]
SUBSTAGES = [
    ("  of which: op array checks", ["check_op_array", "check_function", "check_class_methods"]),
    ("  of which: declaration (class and function tables)", None),
]
TOTAL = "load_encoded_payload"
DECLARERS = ("read_compiled_image", "(anonymous namespace)::declare",
             "(anonymous namespace)::read_class_sequence", "(anonymous namespace)::read_function_sequence")
HASH_ADD = ("zend_hash_add_or_update", "_zend_hash_add_or_update")


def short(name):
    return name.split("(")[0] if not name.startswith("(anonymous") else \
        "(anonymous namespace)::" + name.split("::", 1)[1].split("(")[0]


def parse(path):
    names = {}
    self_cost = defaultdict(int)
    calls = defaultdict(int)  # (caller, callee) -> inclusive cost
    fn = None
    pending_call = None
    for line in open(path, errors="replace"):
        line = line.rstrip("\n")
        m = re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?$", line)
        if m:
            kind, ident, name = m.groups()
            if name is not None:
                names[ident] = short(name)
            if kind == "fn":
                fn = names[ident]
            else:
                callee = names[ident]
            continue
        if line.startswith("calls="):
            pending_call = callee
            continue
        if line and (line[0].isdigit() or line[0] in "+-*"):
            parts = line.split()
            if len(parts) < 2:
                continue
            cost = int(parts[1])
            if pending_call is not None:
                calls[(fn, pending_call)] += cost
                pending_call = None
            else:
                self_cost[fn] += cost
    return self_cost, calls


def inclusive(calls, functions):
    total = 0
    for (caller, callee), cost in calls.items():
        if callee in functions and caller not in functions:
            total += cost
    return total


def main():
    self_cost, calls = parse(sys.argv[1])
    passes = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    total = inclusive(calls, {TOTAL})
    if not total:
        sys.exit("no call of %s in the profile" % TOTAL)
    rows = []
    covered = 0
    for stage, functions in STAGES:
        if functions is None:
            # Only the loader's own call: the probe's clean-up destroys op arrays too.
            cost = calls.get((TOTAL, "destroy_op_array"), 0)
        else:
            cost = inclusive(calls, set(functions))
        covered += cost
        rows.append((stage, cost))
        if stage.startswith("image reading"):
            check = inclusive(calls, set(SUBSTAGES[0][1]))
            declare = sum(cost for (caller, callee), cost in calls.items()
                          if callee in HASH_ADD and caller in DECLARERS)
            rows.append((SUBSTAGES[0][0], check))
            rows.append((SUBSTAGES[1][0], declare))
    rows.append(("rest (buffers, headers, moves, allocation outside the stages)", total - covered))
    rows.append(("total: kestralon_load from base64 text to declared image", total))
    print("| stage | instructions | share |%s" % (" per pass |" if passes else ""))
    print("|---|---:|---:|%s" % ("---:|" if passes else ""))
    for stage, cost in rows:
        print("| %s | %d | %.1f%% |%s" % (stage, cost, 100.0 * cost / total,
                                          (" %d |" % (cost // passes)) if passes else ""))


if __name__ == "__main__":
    main()
