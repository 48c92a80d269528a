# Shared part of the real-engine encoder tests: their options and the PHP
# setup with the loader module (and the dump module).
#
#   --php PATH --encoder PATH --dump-module PATH --loader-module PATH
#   [--compiler-php PATH --compiler-dump-module PATH] --compare PATH --work DIR [--examples DIR] [--pear DIR|TARBALL] [--release DIR|TARBALL]
#   [--kestralon-run PATH] [--outputs yes] [--format-version N] [--hand-built DIR]
set -uo pipefail

php="" encoder="" dump_module="" compiler_php="" compiler_dump_module="" loader_module="" compare="" work="" examples="" pear="" stand_in="" outputs="" format_version=12 hand_built="" release=""
while (($#)); do
  case $1 in
    --php) php=$2 ;;
    --encoder) encoder=$2 ;;
    --dump-module) dump_module=$2 ;;
    --compiler-php) compiler_php=$2 ;;
    --compiler-dump-module) compiler_dump_module=$2 ;;
    --loader-module) loader_module=$2 ;;
    --compare) compare=$2 ;;
    --work) work=$2 ;;
    --examples) examples=$2 ;;
    --pear) pear=$2 ;;
    --kestralon-run) stand_in=$2 ;;
    --outputs) outputs=$2 ;;
    --format-version) format_version=$2 ;;
    --hand-built) hand_built=$2 ;;
    --release) release=$2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
for need in php encoder work; do
  [ -n "${!need}" ] || { echo "--${need} is needed" >&2; exit 2; }
done

# The runs change folders: every path absolute.
absolute() { [ -z "$1" ] || realpath -m "$1"; }
php=$(absolute "$php") encoder=$(absolute "$encoder") dump_module=$(absolute "$dump_module")
loader_module=$(absolute "$loader_module") compare=$(absolute "$compare") work=$(absolute "$work")
stand_in=$(absolute "$stand_in")
# The PHP whose compiler the encoder runs, and its dump module: the host's own
# unless the encoder runs on another machine's PHP (the i386 one of a 64-bit
# build). The host's PHP runs what is encoded.
compiler_php=$(absolute "${compiler_php:-$php}")
compiler_dump_module=$(absolute "${compiler_dump_module:-$dump_module}")

for p in "$php" "$compiler_php"; do
  if [ ! -x "$p" ]; then
    echo "no PHP at $p: skipped"
    exit 77
  fi
done

test_name=$(basename "$0")
work=$work/$test_name
rm -rf "$work"
mkdir -p "$work/modules" "$work/compiler-modules"
[ -n "$loader_module" ] && ln -s "$loader_module" "$work/modules/kestralon.so"
[ -n "$dump_module" ] && ln -s "$dump_module" "$work/modules/kestralon_dump.so"
[ -n "$compiler_dump_module" ] && ln -s "$compiler_dump_module" "$work/compiler-modules/kestralon_dump.so"

# php.ini of the interpreter that runs encoded scripts with the loader.
printf 'extension_dir=%s\nextension=kestralon.so\n' "$work/modules" > "$work/loader.ini"
# The dump module alone, in the encoder's PHP, to compile as the encoder does
# (where the loader's functions are unknown); and the dump module with the
# loader, loaded after it so that it sees the loader's zend_execute calls.
printf 'extension_dir=%s\nextension=kestralon_dump.so\n' "$work/compiler-modules" > "$work/compile.ini"
printf 'extension_dir=%s\nextension=kestralon_dump.so\nextension=kestralon.so\n' \
  "$work/modules" > "$work/dump.ini"

# The word size of a PHP, by the ELF class of its program: 32 or 64.
php_bits() { [ "$(od -An -j4 -N1 -tu1 "$1" | tr -d ' ')" = 1 ] && echo 32 || echo 64; }

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
finish() {
  if ((failures)); then
    echo "$failures failures"
    exit 1
  fi
  echo "all passed"
  exit 0
}
