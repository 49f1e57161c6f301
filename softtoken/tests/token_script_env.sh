# Shared start of the token's script tests, sourced after `set -eu`: a fresh token folder (removed
# on exit) named $TMP_PREFIX.* in TV_TEST_TMP, a work folder $W in it, the
# pkcs11-tool command $P for module $MODULE, and fail().
TV_SOFTTOKEN_DIR=$(mktemp -d "${TV_TEST_TMP:-/tmp}/$TMP_PREFIX.XXXXXX")
export TV_SOFTTOKEN_DIR
trap 'rm -rf "$TV_SOFTTOKEN_DIR"' EXIT
W=$TV_SOFTTOKEN_DIR/work
mkdir -p "$W"
P="pkcs11-tool --module $MODULE"
fail() { echo "FAIL: $*"; exit 1; }
