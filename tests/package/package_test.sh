#!/usr/bin/env bash
# package_test.sh CPACK BUILD_DIR VERSION SOURCE_DIR
# Builds the .deb from BUILD_DIR into a temporary folder, unpacks it with dpkg-deb -x into a temporary
# root and checks the installed program, its files, and that the manual page and bash completion know
# every option the program's own help lists.
set -euo pipefail
cpack=$1 build=$2 version=$3 source=$4

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/hopwatch-package.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
case "$tmp/" in
    "$build"/* | "$source"/*) fail "the temporary folder $tmp lies in the build or source tree" ;;
esac

# gzip instead of xz: the same package contents, packed several times faster.
if ! "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" \
    -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$tmp/cpack.log" 2>&1; then
    cat "$tmp/cpack.log" >&2
    fail "cpack failed"
fi
deb="$tmp/out/hopwatch_${version}_amd64.deb"
[ -f "$deb" ] || fail "no $deb; cpack made: $(ls "$tmp/out")"

depends=$(dpkg-deb --field "$deb" Depends)
for dep in libc6 traceroute bind9-dnsutils curl; do
    grep -Eq "(^|, )$dep( |,|$)" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
dpkg-deb --control "$deb" "$tmp/control"
for script in preinst postinst prerm postrm; do
    [ ! -e "$tmp/control/$script" ] || fail "the package has a $script script"
done

root="$tmp/root"
dpkg-deb -x "$deb" "$root"
for file in usr/bin/hopwatch \
    usr/share/hopwatch/assets/hopwatch.png \
    usr/share/hopwatch/assets/hopwatch.svg \
    usr/share/applications/hopwatch.desktop \
    usr/share/icons/hicolor/scalable/apps/hopwatch.svg \
    usr/share/icons/hicolor/16x16/apps/hopwatch.png \
    usr/share/icons/hicolor/256x256/apps/hopwatch.png \
    usr/share/metainfo/io.github.hopwatch.Hopwatch.metainfo.xml \
    usr/share/man/man1/hopwatch.1.gz \
    usr/share/bash-completion/completions/hopwatch \
    usr/share/doc/hopwatch/copyright \
    usr/share/doc/hopwatch/changelog.gz; do
    [ -f "$root/$file" ] || fail "the package lacks /$file"
done
if [ -d "$source/web" ]; then
    [ -d "$root/usr/share/hopwatch/web" ] || fail "the package lacks /usr/share/hopwatch/web"
fi
if [ -f "$source/assets/hopwatch.service" ]; then
    [ -f "$root/usr/lib/systemd/user/hopwatch.service" ] || fail "the package lacks the user service unit"
fi

desktop-file-validate "$root/usr/share/applications/hopwatch.desktop" ||
    fail "desktop-file-validate rejects the desktop entry"
metainfo="$root/usr/share/metainfo/io.github.hopwatch.Hopwatch.metainfo.xml"
if ! appstreamcli validate --no-net "$metainfo" >"$tmp/appstream.log" 2>&1; then
    cat "$tmp/appstream.log" >&2
    fail "appstreamcli rejects the metainfo file"
fi

# A clean environment and a fresh home: nothing points the program at the source tree.
home="$tmp/home"
mkdir -p "$home"
hopwatch() {
    env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 "$root/usr/bin/hopwatch" "$@"
}
out=$(hopwatch --version) || fail "hopwatch --version exited with $?"
[ "$out" = "Hopwatch $version" ] || fail "hopwatch --version printed: $out"

trace_help=$(hopwatch trace --help) || fail "hopwatch trace --help exited with $?"
grep -q "^Usage: hopwatch trace" <<<"$trace_help" || fail "unexpected trace help: $trace_help"
# The installed program saves reports in the user's folders; a development build would use <source>/reports.
expected_reports="$home/Hopwatch by vorn/reports"
grep -qF "$expected_reports" <<<"$trace_help" ||
    fail "the default reports folder is not $expected_reports: $trace_help"
if grep -qF "$source" <<<"$trace_help"; then
    fail "the installed program names the source tree: $trace_help"
fi

# Every mode and long option of the help must be in the manual page and the completion.
man_text=$(gzip -dc "$root/usr/share/man/man1/hopwatch.1.gz" | sed 's/\\-/-/g')
complete_words() {
    # shellcheck disable=SC2016  # expanded by the inner bash
    local script='source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _hopwatch
        printf "%s\n" "${COMPREPLY[@]}"'
    bash -c "$script" _ "$root/usr/share/bash-completion/completions/hopwatch" "$@"
}
top_help=$(hopwatch --help)
modes=$(sed -En 's/^  ([a-z]+) +.*/\1/p' <<<"$top_help")
[ -n "$modes" ] || fail "no modes found in hopwatch --help: $top_help"
mode_words=$(complete_words hopwatch "")
for mode in $modes; do
    grep -qx "$mode" <<<"$mode_words" || fail "the completion does not offer the mode $mode"
    grep -q "^\.SS hopwatch $mode" < <(gzip -dc "$root/usr/share/man/man1/hopwatch.1.gz") ||
        fail "the manual page has no section for hopwatch $mode"
done
for mode in "" $modes; do
    if [ -n "$mode" ]; then
        help=$(hopwatch "$mode" --help)
        words=$(complete_words hopwatch "$mode" --)
    else
        help=$top_help
        words=$(complete_words hopwatch --)
    fi
    mapfile -t options < <(grep -oE -- '--[a-z][a-z-]*' <<<"$help" | sort -u)
    for option in "${options[@]}"; do
        grep -qx -- "$option" <<<"$words" || fail "the completion of 'hopwatch $mode' lacks $option"
        grep -qE -- "(^|[^a-z-])$option([^a-z-]|$)" <<<"$man_text" ||
            fail "the manual page lacks $option of 'hopwatch $mode'"
    done
done
echo "package test passed: $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB"
