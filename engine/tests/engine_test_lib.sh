# What the engine's shell tests share (sourced after `set -eu`, with the test's arguments still
# in "$@"): ENGINE, the tvengine.so of the first argument; W, a work folder under TV_TEST_TMP
# removed at exit; fail; random_hex N, N random bytes in hexadecimal.
# shellcheck disable=SC2034  # used by the sourcing test
ENGINE=$1
mkdir -p "${TV_TEST_TMP:-/tmp}"
W=$(mktemp -d "${TV_TEST_TMP:-/tmp}/$(basename "$0" .sh).XXXXXX")
trap 'rm -rf "$W"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
random_hex() { head -c "$1" /dev/urandom | od -An -v -tx1 | tr -d ' \n'; }
