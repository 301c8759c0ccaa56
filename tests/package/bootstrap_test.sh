#!/usr/bin/env bash
# bootstrap_test.sh SOURCE_DIR
# Without root and without sudo, scripts/bootstrap names the missing packages and the command to run
# as root instead of failing on a missing sudo. dpkg-query is a stand-in that finds nothing installed,
# and the search path holds only what the script needs, so nothing is installed and no sudo is found.
set -euo pipefail
source=$1

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/hopwatch-bootstrap.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
mkdir "$tmp/bin"
printf '#!/bin/sh\nexit 1\n' >"$tmp/bin/dpkg-query"
chmod 755 "$tmp/bin/dpkg-query"
# A copy, since the user must be able to read it wherever the source tree lies (often a home folder).
cp "$source/scripts/bootstrap" "$tmp/bootstrap"
chmod 755 "$tmp/bootstrap"
for tool in grep id dirname; do
    ln -s "$(command -v "$tool")" "$tmp/bin/$tool"
done

as_user=()
if [ "$(id -u)" -eq 0 ]; then
    command -v setpriv >/dev/null || fail "setpriv (util-linux) is missing"
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
status=0
"${as_user[@]}" env -i PATH="$tmp/bin" "$(command -v bash)" "$tmp/bootstrap" >"$tmp/out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "bootstrap exited with $status: $(cat "$tmp/out")"
grep -q "command not found" "$tmp/out" && fail "bootstrap failed on a missing command: $(cat "$tmp/out")"
grep -q "^    apt-get update && apt-get install -y --no-install-recommends build-essential .* file " "$tmp/out" ||
    fail "bootstrap does not say what to run as root: $(cat "$tmp/out")"
echo "bootstrap without root or sudo says what to run"
