# Shared by the ABI check scripts (sourced). Arguments are NAME=VALUE words,
# each set as abi_NAME; the caller names the ones it requires.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
here=$root/tests/abi
script_name=$(basename "$0")

say() { echo "$script_name: $*" >&2; }
die() { say "$*"; exit 1; }

read_arguments() {
  local word
  for word in "$@"; do
    [[ $word == *=* ]] || die "argument '$word' is not NAME=VALUE"
    printf -v "abi_${word%%=*}" '%s' "${word#*=}"
  done
}

require() {
  local name
  for name in "$@"; do
    [ -n "${!name+set}" ] || die "missing argument ${name#abi_}="
  done
}

# The interpreter's release sources are not everywhere; without them the
# checks skip (ctest's SKIP_RETURN_CODE 77), unless they are required.
unavailable() {
  if [ "${CI:-}" = true ] || [ "${KESTRALON_REQUIRE_REAL_HOST:-}" = 1 ]; then
    say "$*"
    die "the real interpreter's headers are required here (CI=true or KESTRALON_REQUIRE_REAL_HOST=1)"
  fi
  say "skipped: $*"
  exit 77
}

# Prepares the headers of one release for one platform (scripts/build-php4
# headers-VERSION-PLATFORM) and prints the folder of the source tree.
headers_tree() {
  local variant=headers-$1-$2 prefix status=0
  prefix=$("$root/scripts/build-php4" --prefix "$variant") || status=$?
  if [ "$status" = 77 ]; then
    unavailable "the PHP $1 release sources are missing (scripts/build-php4 $variant)"
  fi
  [ "$status" = 0 ] || die "scripts/build-php4 $variant failed (status $status)"
  [ -d "$prefix/src/Zend" ] || die "scripts/build-php4 $variant left no source tree in $prefix/src"
  echo "$prefix/src"
}

# The compiler options of a translation unit that includes the interpreter's
# headers as a thread-safe, non-debug extension of that release is compiled:
#   Linux: the configured tree; no large-file or 64-bit-time options, which
#     the interpreter's own build does not use either;
#   Windows: the tree as scripts/build-php4 builds the Windows engine from it
#     (patched, main/config.w32.h in place), with the options of that build
#     (scripts/php4/win32/Makefile: the project files' definitions and Visual
#     C++ 6's layout and runtime).
# Sets real_flags for tree $1, platform $2, work folder $3.
real_header_flags() {
  local tree=$1 platform=$2 work=$3 windows
  real_flags=(-I"$tree" -I"$tree/main" -I"$tree/Zend" -I"$tree/TSRM" -DZTS -DZEND_DEBUG=0)
  if [ "$platform" = win32 ]; then
    [ -f "$tree/main/config.w32.h" ] || die "$tree/main has no config.w32.h"
    windows=$root/scripts/php4/win32
    # shellcheck disable=SC2207
    real_flags+=($(make -s -C "$tree" -f "$windows/Makefile" HERE="$windows" header-flags))
    ((${#real_flags[@]} > 6)) || die "no options from $windows/Makefile"
  else
    real_flags+=(-U_FILE_OFFSET_BITS -U_TIME_BITS -U_LARGEFILE64_SOURCE)
  fi
}

# Runs a program of the build and prints its output without carriage
# returns. Windows programs run under Wine, whose own process now and then
# dies of SIGSEGV as a program ends (scripts/wine-test): such a run is made
# once more, with a note.
run_program() {
  local out status=0
  if [ "$abi_platform" != win32 ]; then
    "$@"
    return
  fi
  out=$(mktemp)
  "$root/scripts/wine-run" "$@" >"$out" || status=$?
  if [ "$status" = 139 ]; then
    say "Wine died of SIGSEGV running $(basename "$1"); running it once more"
    status=0
    "$root/scripts/wine-run" "$@" >"$out" || status=$?
  fi
  tr -d '\r' <"$out"
  rm -f "$out"
  return "$status"
}
