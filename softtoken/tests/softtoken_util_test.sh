#!/bin/sh
# softtoken-util: GOST keys with self-signed certificates (checked by GnuTLS's certtool), no second
# key pair under a taken id, PEM import of an RSA key and its certificate (used through
# pkcs11-tool, checked by openssl); PIN refusals with their cause; every token listed, unusable ones
# named and shelved, with the field of a damaged token file; command lines out of range refused; no
# token folder without a home; leftovers of a killed create removed, and nothing of the user's;
# certificate files in a token's folder but never in the place of any token's files; labels listed
# escaped; encrypted keys refused as such.
# usage: softtoken_util_test.sh <module.so> <softtoken-util>
set -eu
MODULE=$1
UTIL=$2
TMP_PREFIX=stutil
. "$(dirname "$0")/token_script_env.sh"

"$UTIL" create --slot 4 --label util --so-pin 87654321 --pin 12345678 >/dev/null
"$UTIL" create --slot 4 --so-pin 87654321 >/dev/null 2>&1 && fail "second token in one slot"
[ "$(stat -c %a "$TV_SOFTTOKEN_DIR/slot-4")" = 700 ] || fail "token folder mode"
[ "$(stat -c %a "$TV_SOFTTOKEN_DIR/slot-4/token.json")" = 600 ] || fail "token file mode"
grep -q 12345678 "$TV_SOFTTOKEN_DIR/slot-4/token.json" && fail "PIN stored in the clear"
# A wrong PIN tells the tries left; a PIN of the wrong length is refused as such, and takes no try.
"$UTIL" gen-gost --slot 4 --pin 00000000 --id 01 >/dev/null 2>"$W/err" && fail "wrong PIN accepted"
grep -q 'user PIN rejected: 9 tries left' "$W/err" || { cat "$W/err"; fail "tries left not told"; }
"$UTIL" list | grep -q '^slot 4: "util" .*9 tries left' || fail "list without the tries left"
"$UTIL" gen-gost --slot 4 --pin 123 --id 01 >/dev/null 2>"$W/err" && fail "a short PIN accepted"
grep -q 'user PIN must be 6 to 32 bytes' "$W/err" || { cat "$W/err"; fail "PIN length not told"; }
"$UTIL" list | grep -q '9 tries left' || fail "a PIN of the wrong length took a try"

for type in 2012-256 2012-512; do
    PIN=12345678 "$UTIL" gen-gost --slot 4 --pin-env PIN --type $type --id "0$(echo $type | cut -c6-)" --label "g$type" \
        --exchange --cert "Soft $type" --cert-out "$W/$type.pem" >/dev/null || fail "gen-gost $type"
    certtool --verify --verify-profile low --load-ca-certificate "$W/$type.pem" --infile "$W/$type.pem" 2>&1 \
        | grep -q 'Chain verification output: Verified' || fail "certtool rejects the $type certificate"
done
# An id that a key pair has already is refused: two would make every lookup by it ambiguous.
"$UTIL" gen-gost --slot 4 --pin 12345678 --id 0256 --label again >/dev/null 2>"$W/err" \
    && fail "a second key pair under a taken id"
grep -q "a key with id 0256 is on the token already" "$W/err" || fail "no reason for a taken id"
$P --login --pin 12345678 -O >"$W/objects" 2>&1
[ "$(grep -c 'Private Key Object' "$W/objects")" = 2 ] || fail "GOST private keys not listed"
[ "$(grep -c 'Certificate Object' "$W/objects")" = 2 ] || fail "certificates not listed"

# A fixed test key in place of a generated one (tests/support/test_rsa_keys.h).
cp "$(dirname "$0")/../../tests/support/data/rsa2048-1.pem" "$W/rsa.key"
openssl req -x509 -key "$W/rsa.key" -subj /CN=imported -days 2 -out "$W/rsa.pem" 2>/dev/null
"$UTIL" import-key --slot 4 --pin 12345678 --file "$W/rsa.key" --id aa --label imported >/dev/null || fail "import-key"
"$UTIL" import-cert --slot 4 --pin 12345678 --file "$W/rsa.pem" --id aa --label imported >/dev/null || fail "import-cert"
printf 'imported key signs\n' >"$W/data"
$P --login --pin 12345678 --sign --id aa -m SHA256-RSA-PKCS -i "$W/data" -o "$W/sig" >/dev/null 2>&1 || fail "sign"
openssl x509 -in "$W/rsa.pem" -pubkey -noout >"$W/rsa.pub"
openssl dgst -sha256 -verify "$W/rsa.pub" -signature "$W/sig" "$W/data" | grep -q 'Verified OK' || fail "openssl verify"

# Certificates from gen-gost and import-cert are the same kind of object: issuer and serial too.
$P -O --type cert >"$W/certs" 2>&1
[ "$(grep -c '^ *serial: ' "$W/certs")" = 3 ] || { cat "$W/certs"; fail "a certificate object without its serial"; }

"$UTIL" list | grep -q 'slot 4: "util"' || fail "list"

# list shows every token and the shelf, and names a token it cannot use with the reason (exit 1);
# such a token can still be taken out to the shelf.
"$UTIL" create --slot 1 --label broken --so-pin 87654321 >/dev/null
printf '{"label": ' >"$TV_SOFTTOKEN_DIR/slot-1/token.json"
"$UTIL" create --slot 6 --label shelved --so-pin 87654321 >/dev/null
"$UTIL" remove --slot 6 >/dev/null || fail "remove"
status=0
"$UTIL" list >"$W/list" 2>"$W/err" || status=$?
[ "$status" = 1 ] || fail "list with an unusable token: exit $status"
grep -q '^slot 4: "util"' "$W/list" || { cat "$W/list" "$W/err"; fail "list stopped at an unusable token"; }
grep -q '^shelf: "shelved"' "$W/list" || { cat "$W/list" "$W/err"; fail "list without the shelf"; }
grep -q "slot 1: cannot use token file $TV_SOFTTOKEN_DIR/slot-1/token.json: not valid JSON" "$W/err" \
    || { cat "$W/err"; fail "the unusable token not named with its reason"; }
"$UTIL" remove --slot 1 >"$W/out" 2>"$W/err" || { cat "$W/err"; fail "remove of an unusable token"; }
[ -e "$TV_SOFTTOKEN_DIR/slot-1" ] && fail "the unusable token is still in its slot"
shelved=$(sed -n 's/.* moved to the shelf as //p' "$W/out")
[ -e "$TV_SOFTTOKEN_DIR/shelf/$shelved/token.json" ] || { cat "$W/out"; fail "the unusable token not on the shelf"; }
# A token file that parses but lacks a field or holds one of the wrong kind: the file and the field
# are named (by list and by the module), never the parser's own words.
"$UTIL" create --slot 2 --label fields --so-pin 87654321 >/dev/null
cp "$TV_SOFTTOKEN_DIR/slot-2/token.json" "$W/fields.json"
for case in "label:del j['label']" "label:j['label'] = 5" "soPin:j['soPin']['salt'] = 'xyz'" \
            "soPin:j['soPin'] = 7" "minUserPinLen:j['minUserPinLen'] = 2.5" ":j = [j]" \
            "profiles:j['profiles'] = {'a': 1}"; do
    field=${case%%:*}
    /usr/bin/python3 -c "import json, sys
j = json.load(open(sys.argv[1]))
${case#*:}
json.dump(j, open(sys.argv[2], 'w'))" "$W/fields.json" "$TV_SOFTTOKEN_DIR/slot-2/token.json"
    "$UTIL" list >/dev/null 2>"$W/err" || true
    $P -L >/dev/null 2>>"$W/err" || true
    [ "$(grep -c "$TV_SOFTTOKEN_DIR/slot-2/token.json: .*$field" "$W/err")" = 2 ] \
        || { cat "$W/err"; fail "$case: the file and the field not named"; }
    grep -q 'json\.\|exception\|ReferenceType' "$W/err" && { cat "$W/err"; fail "$case: the parser's words"; }
done
rm -rf "$TV_SOFTTOKEN_DIR/slot-2"
# With no token, list says where it looked.
status=0
TV_SOFTTOKEN_DIR="$W/none" "$UTIL" list >"$W/list" 2>&1 || status=$?
grep -q "no tokens in $W/none" "$W/list" || { cat "$W/list"; fail "an empty list does not say where it looked"; }

# Numbers, slots and ids out of range: a message and exit 2, and nothing made or stored.
objects=$(ls "$TV_SOFTTOKEN_DIR/slot-4/objects" | wc -l)
latin1=$(printf 'caf\351')  # not UTF-8
for args in "create --slot 5 --so-pin 87654321 --max-retries -1" \
            "create --slot 5 --so-pin 87654321 --max-retries 0" \
            "create --slot 5 --so-pin 87654321 --max-retries 256" \
            "create --slot abc --so-pin 87654321" \
            "create --slot 16 --so-pin 87654321" \
            "create --slot 5x --so-pin 87654321" \
            "gen-gost --slot 4 --pin 12345678 --id zz" \
            "gen-gost --slot 4 --pin 12345678 --id 77 --cert days --days 0" \
            "import-cert --slot 4 --pin 12345678 --file $W/rsa.pem --category 9" \
            "gen-gost --slot 4 --pin 12345678 --id 78 --cert-out $W/78.pem" \
            "gen-gost --slot 4 --pin 12345678 --id 79 --days 30" \
            "gen-gost --slot 4 --pin 12345678 --id 7a --paramset 1.2.3" \
            "gen-gost --slot 4 --pin 12345678 --id 7b --paramset junk" \
            "gen-gost --slot 4 --pin 12345678 --id 7c --type 2012-512 --paramset 1.2.643.2.2.35.1" \
            "gen-gost --slot 4 --pin 12345678 --id 7d --id 7e" \
            "gen-gost --slot 4 --pin 12345678 --id 7f --exchange --exchange" \
            "create --slot 5 --slot 6 --so-pin 87654321" \
            "create --slot 5 --so-pin 87654321 --label $latin1"; do
    status=0
    "$UTIL" $args >/dev/null 2>"$W/err" || status=$?
    [ "$status" = 2 ] || fail "$args: exit $status, not 2"
    grep -q '^softtoken-util: --' "$W/err" || { cat "$W/err"; fail "$args: no message naming the option"; }
    grep -q 'json' "$W/err" && { cat "$W/err"; fail "$args: the parser's words"; }
done
# An empty --id, and labels with a control character (they would fake a line of a listing).
refused_usage() {
    status=0
    "$UTIL" "$@" >/dev/null 2>"$W/err" || status=$?
    [ "$status" = 2 ] || fail "$*: exit $status, not 2"
    grep -q '^softtoken-util: --' "$W/err" || { cat "$W/err"; fail "$*: no message naming the option"; }
}
refused_usage gen-gost --slot 4 --pin 12345678 --id ""
refused_usage create --slot 5 --so-pin 87654321 --label "$(printf 'a\nslot 5: fake')"
refused_usage create --slot 5 --so-pin 87654321 --label "$(printf 'a\033[2J')"
[ -e "$W/78.pem" ] && fail "a certificate file written without a certificate"
[ -e "$TV_SOFTTOKEN_DIR/slot-5" ] && fail "a token made from a refused command line"
# A certificate file that cannot be written: the key and certificate are not stored either.
"$UTIL" gen-gost --slot 4 --pin 12345678 --id 0c --cert "No file" --cert-out "$W/none/c.pem" >/dev/null 2>"$W/err" \
    && fail "gen-gost with an unwritable --cert-out"
grep -q "$W/none/c.pem" "$W/err" || fail "the unwritable certificate file not named"
[ "$(ls "$TV_SOFTTOKEN_DIR/slot-4/objects" | wc -l)" = "$objects" ] || fail "objects stored by a refused command"

# No home folder and no TV_SOFTTOKEN_DIR: the token folder is refused, not put in /tmp.
uid=4242
while getent passwd $uid >/dev/null; do uid=$((uid + 1)); done
for run in "$UTIL list" "$P -L"; do
    status=0
    env -u HOME -u TV_SOFTTOKEN_DIR -u XDG_STATE_HOME setpriv --reuid $uid --regid $uid --clear-groups \
        $run >/dev/null 2>"$W/err" || status=$?
    [ "$status" != 0 ] || fail "$run: a token folder without a home"
    grep -q TV_SOFTTOKEN_DIR "$W/err" || { cat "$W/err"; fail "$run: TV_SOFTTOKEN_DIR not named"; }
done
# A home folder that does not exist (as nobody's): the folder it cannot make is named, and so is
# the setting that puts the tokens elsewhere.
status=0
env -u TV_SOFTTOKEN_DIR -u XDG_STATE_HOME HOME=/nonexistent setpriv --reuid $uid --regid $uid --clear-groups \
    "$UTIL" create --slot 0 --so-pin 87654321 >/dev/null 2>"$W/err" || status=$?
[ "$status" != 0 ] || fail "a token made under a home that does not exist"
grep -q '/nonexistent.*TV_SOFTTOKEN_DIR' "$W/err" || { cat "$W/err"; fail "TV_SOFTTOKEN_DIR not named"; }
# As root, a home folder that does not exist is refused too, and never made.
for run in "$UTIL list" "$UTIL create --slot 0 --so-pin 87654321" "$P -L"; do
    status=0
    env -u TV_SOFTTOKEN_DIR -u XDG_STATE_HOME HOME="$W/no-home" $run >/dev/null 2>"$W/err" || status=$?
    [ "$status" != 0 ] || fail "$run: a token folder under a home that does not exist"
    [ -e "$W/no-home" ] && fail "$run: made the home folder"
    grep -q "$W/no-home.*TV_SOFTTOKEN_DIR" "$W/err" || { cat "$W/err"; fail "$run: the home and TV_SOFTTOKEN_DIR not named"; }
done

# A create stopped by the file size limit at its token file fails and removes its staging folder.
prlimit --fsize=200 "$UTIL" create --slot 9 --so-pin 87654321 >/dev/null 2>&1 && fail "create not stopped"
ls -a "$TV_SOFTTOKEN_DIR" | grep -q '^\.creating-' && fail "a staging folder left by a create that failed"
# One killed (SIGKILL, which nothing holds) as it puts its token file in place leaves its staging
# folder; the next command removes it, and so does the module when it starts.
renames=rename,renameat,renameat2
for next in "$UTIL list" "$P -L"; do
    strace -f -qq -o /dev/null -e trace=$renames -e inject=$renames:signal=KILL:when=1 \
        "$UTIL" create --slot 9 --so-pin 87654321 >/dev/null 2>&1 && fail "create not killed"
    ls -a "$TV_SOFTTOKEN_DIR" | grep -q '^\.creating-' || fail "no staging folder left by the killed create"
    $next >/dev/null 2>&1 || true
    ls -a "$TV_SOFTTOKEN_DIR" | grep -q '^\.creating-' && fail "$next: a killed create's staging folder is left"
done
[ -e "$TV_SOFTTOKEN_DIR/slot-9" ] && fail "a killed create made a token"

# A certificate file inside the token's own folder is written: opening the token removes only its
# own leftovers, never a file it did not make. One of the token's own files is refused.
"$UTIL" gen-gost --slot 4 --pin 12345678 --id 0d --cert "In folder" \
    --cert-out "$TV_SOFTTOKEN_DIR/slot-4/in-folder.pem" >/dev/null 2>"$W/err" || { cat "$W/err"; fail "--cert-out in the token folder"; }
grep -q 'BEGIN CERTIFICATE' "$TV_SOFTTOKEN_DIR/slot-4/in-folder.pem" || fail "no certificate in the token folder"
cp "$TV_SOFTTOKEN_DIR/slot-4/token.json" "$W/token.json"
"$UTIL" gen-gost --slot 4 --pin 12345678 --id 0e --cert "Over" --cert-out "$TV_SOFTTOKEN_DIR/slot-4/token.json" \
    >/dev/null 2>"$W/err" && fail "--cert-out over the token file"
grep -q "slot-4/token.json" "$W/err" || { cat "$W/err"; fail "the token file not named"; }
grep -q '"label": "util"' "$TV_SOFTTOKEN_DIR/slot-4/token.json" || fail "the token file replaced"
# Files of the user's whose names are near the token's own temporary and staging names stay: only
# the exact names the token makes (".tmp-" and 16 hex digits; ".creating-" and 6 characters, of a
# folder holding only a token's files) are its leftovers.
D=$TV_SOFTTOKEN_DIR
mine="$D/slot-4/notes.tmp $D/slot-4/objects/mine.tmp-0123456789abcdef $D/slot-4/token.json.tmp
      $D/slot-4/token.json.tmp-0123 $D/slot-4/journal.log.tmp-0123456789ABCDEF $D/.creating-notes1/thesis.txt"
mkdir "$D/.creating-notes1"
touch $mine
$P --login --pin 12345678 -O >/dev/null 2>&1 || fail "the token with files of the user's"
"$UTIL" list >/dev/null 2>&1 || true
for file in $mine; do
    [ -e "$file" ] || fail "a file the token did not make was removed: $file"
done

# No --cert-out takes the place of another token's files either (every slot's, every shelved
# token's, the slots' and the shelf's names, the root's lock), whatever way the path goes.
"$UTIL" create --slot 7 --label other --so-pin 87654321 --pin 12345678 >/dev/null
"$UTIL" gen-gost --slot 7 --pin 12345678 --id 01 >/dev/null || fail "a key on the other token"
ln -s "$D/slot-7" "$W/link-7"
shelved_serial=$("$UTIL" list 2>/dev/null | sed -n 's/^shelf: "shelved" serial //p')
tree() { find "$D" -path "$W" -prune -o -type f -print0 | sort -z | xargs -0 sha256sum; ls "$D"; }
tree >"$W/tree-before"
id=20
for place in "$D/slot-7/token.json" "$D/slot-7/journal.log" "$D/slot-7/.lock" "$D/slot-7/objects/y.pem" \
             "$D/slot-7/token.json.tmp-0123456789abcdef" "$D/shelf/$shelved_serial/token.json" \
             "$D/shelf/new.pem" "$D/.lock" "$D/slot-5" "$D/shelf" "$D/slot-4/../slot-7/token.json" \
             "$W/link-7/token.json"; do
    id=$((id + 1))
    "$UTIL" gen-gost --slot 4 --pin 12345678 --id $id --cert c --cert-out "$place" >/dev/null 2>"$W/err" \
        && fail "--cert-out $place accepted"
    grep -q "cannot write $place: the place of" "$W/err" || { cat "$W/err"; fail "--cert-out $place not named"; }
done
tree >"$W/tree-after"
cmp -s "$W/tree-before" "$W/tree-after" || { diff "$W/tree-before" "$W/tree-after"; fail "a token's files changed"; }

# A label that another program wrote into a token file, with control characters and thousands of
# bytes, is listed on its own line, escaped and cut as the token shows it.
/usr/bin/python3 -c "import json, sys
j = json.load(open(sys.argv[1]))
j['label'] = 'x\nslot 5: fake\x1b[2J' + 'y' * 5000
json.dump(j, open(sys.argv[1], 'w'))" "$D/slot-7/token.json"
"$UTIL" list >"$W/list" 2>/dev/null || true
grep -q '^slot 5' "$W/list" && { cat "$W/list"; fail "a label faked a line of the listing"; }
grep -q '^slot 7: "x\\x0aslot 5: fake\\x1b\[2Jyyyyyyyyyyyyyy\.\.\." serial ' "$W/list" \
    || { cat -A "$W/list"; fail "the label not escaped and cut"; }

# An encrypted key: no pass phrase is asked for, and the file is named as encrypted.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 -pass pass:secret -out "$W/enc.key" 2>/dev/null
status=0
"$UTIL" import-key --slot 4 --pin 12345678 --file "$W/enc.key" --id ee </dev/null >/dev/null 2>"$W/err" || status=$?
[ "$status" = 1 ] || fail "an encrypted key: exit $status"
grep -q "enc.key: an encrypted key" "$W/err" || { cat "$W/err"; fail "the encrypted key not told as such"; }
grep -qi 'enter.*pass phrase' "$W/err" && { cat "$W/err"; fail "a pass phrase asked for"; }
echo "softtoken-util checks passed"
