#!/usr/bin/env bash
# package_test.sh CPACK BUILD_DIR VERSION SOURCE_DIR UPDATER
# Builds the two .debs from BUILD_DIR into a temporary folder, unpacks them with dpkg-deb -x into
# temporary roots and checks the installed programs, their files, that the server package needs no Qt,
# and that the manual page and bash completion know every option the program's own help lists.
set -euo pipefail
cpack=$1 build=$2 version=$3 source=$4 updater=${5:-ON}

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
server_deb="$tmp/out/hopwatch-server_${version}_amd64.deb"
[ -f "$server_deb" ] || fail "no $server_deb; cpack made: $(ls "$tmp/out")"

depends=$(dpkg-deb --field "$deb" Depends)
for dep in libc6 traceroute bind9-dnsutils curl libcurl4; do
    grep -Eq "(^|, )$dep( |,|$)" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
# What the program opens at run time or runs for a feature, which shlibdeps cannot see.
recommends=$(dpkg-deb --field "$deb" Recommends)
for dep in libsecret-1-0 pkexec; do
    grep -Eq "(^|, )$dep( |,|$)" <<<"$recommends" || fail "Recommends lacks $dep: $recommends"
done
# The only maintainer script makes the system service's user and home: it grants no capability and
# neither enables nor starts a service.
for package in "$deb" "$server_deb"; do
    rm -rf "$tmp/control"
    dpkg-deb --control "$package" "$tmp/control"
    for script in preinst prerm postrm; do
        [ ! -e "$tmp/control/$script" ] || fail "$(basename "$package") has a $script script"
    done
    grep -q 'systemd-sysusers' "$tmp/control/postinst" || fail "$(basename "$package"): postinst makes no user"
    if grep -Eq 'setcap|systemctl +(enable|start)|deb-systemd' "$tmp/control/postinst"; then
        fail "$(basename "$package"): postinst grants a capability or starts a service"
    fi
done
# Everything of the server package is in the desktop package, which replaces it.
for field in Conflicts Replaces; do
    [ "$(dpkg-deb --field "$deb" "$field")" = "hopwatch-server" ] || fail "hopwatch lacks $field: hopwatch-server"
done
# (Each keeps its documentation in its own folder.)
missing=$(comm -23 <(dpkg-deb -c "$server_deb" | awk '{print $6}' | sed 's#/doc/hopwatch-server/#/doc/hopwatch/#' | sort -u) \
    <(dpkg-deb -c "$deb" | awk '{print $6}' | sort))
[ -z "$missing" ] || fail "hopwatch lacks files of hopwatch-server: $missing"
server_depends=$(dpkg-deb --field "$server_deb" Depends)
if grep -qiE '(^|, )(libqt|qt6)' <<<"$server_depends"; then
    fail "hopwatch-server depends on Qt: $server_depends"
fi
server_root="$tmp/server-root"
dpkg-deb -x "$server_deb" "$server_root"
[ ! -e "$server_root/usr/lib/hopwatch/hopwatch-window" ] || fail "hopwatch-server carries the window"
for program in usr/bin/hopwatch usr/lib/hopwatch/hopwatch-serve; do
    [ -x "$server_root/$program" ] || fail "hopwatch-server lacks /$program"
    if ldd "$server_root/$program" | grep -q 'libQt'; then
        fail "/$program of hopwatch-server links Qt"
    fi
done
# Without the window the command says where it comes from.
if no_window=$(env -i HOME="$tmp" PATH=/usr/bin:/bin "$server_root/usr/bin/hopwatch" 2>&1); then
    fail "hopwatch without its window exited 0: $no_window"
fi
grep -qF "it comes with the package hopwatch" <<<"$no_window" || fail "hopwatch without its window said: $no_window"
system_unit="$server_root/lib/systemd/system/hopwatch-server.service"
[ -f "$system_unit" ] || fail "hopwatch-server lacks the system unit"
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$system_unit")
[ -x "$server_root$exec_start" ] || fail "the system unit starts $exec_start, which the package lacks"
for line in Type=notify User=_hopwatch AmbientCapabilities=CAP_NET_RAW CapabilityBoundingSet=CAP_NET_RAW \
    NoNewPrivileges=yes; do
    grep -qx "$line" "$system_unit" || fail "the system unit lacks $line"
done
grep -q '^u _hopwatch ' "$server_root/usr/lib/sysusers.d/hopwatch.conf" || fail "no sysusers.d entry for _hopwatch"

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
    usr/share/doc/hopwatch/changelog.gz \
    usr/share/doc/hopwatch/report-json.md \
    usr/share/doc/hopwatch/report.schema.json; do
    [ -f "$root/$file" ] || fail "the package lacks /$file"
done
if [ -d "$source/web" ]; then
    [ -d "$root/usr/share/hopwatch/web" ] || fail "the package lacks /usr/share/hopwatch/web"
fi
serve_program=/usr/lib/hopwatch/hopwatch-serve
[ -x "$root$serve_program" ] || fail "the package lacks $serve_program"
# The update helper and its polkit action, which names the helper's installed path; neither in a build
# without the self-updater.
update_helper=/usr/lib/hopwatch/hopwatch-update-helper
policy="$root/usr/share/polkit-1/actions/io.github.hopwatch.Hopwatch.update.policy"
if [ "$updater" = ON ]; then
    [ -x "$root$update_helper" ] || fail "the package lacks $update_helper"
    grep -qF ">$update_helper<" "$policy" || fail "the polkit action does not name $update_helper"
elif [ -e "$root$update_helper" ] || [ -e "$policy" ]; then
    fail "a build without the self-updater packs $update_helper or its polkit action"
fi
if [ -f "$source/assets/hopwatch.service" ]; then
    unit="$root/usr/lib/systemd/user/hopwatch.service"
    [ -f "$unit" ] || fail "the package lacks the user service unit"
    exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
    [ -x "$root$exec_start" ] || fail "the unit starts $exec_start, which the package lacks"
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
# The --json documentation the help points to is in the package.
json_doc=$(grep -o '/usr/share/doc/hopwatch/[^ ]*\.md' <<<"$trace_help") || fail "trace --help names no JSON documentation"
[ -f "$root$json_doc" ] || fail "trace --help points to $json_doc, which the package lacks"
[ -f "$server_root$json_doc" ] || fail "trace --help points to $json_doc, which hopwatch-server lacks"

# `hopwatch serve` hands over to the serving program, which links none of the window's libraries.
if command -v strace >/dev/null; then
    env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 strace -qq -e trace=execve -o "$tmp/serve.log" \
        "$root/usr/bin/hopwatch" serve --help >/dev/null || fail "hopwatch serve --help exited with $?"
    grep -qF "execve(\"$root$serve_program\"" "$tmp/serve.log" || fail "hopwatch serve did not run $serve_program"
fi
if ldd "$root$serve_program" | grep -q 'libQt6\(Gui\|Widgets\)'; then
    fail "$serve_program links the window's libraries"
fi

# The window loads its icon from the data folder: run it offscreen and watch which file it opens. It runs
# in a network namespace of its own, so nothing it starts at launch can reach outside the machine.
runtime="$tmp/runtime"
mkdir -m 700 "$runtime"
mkdir -p "$home/.local/share/Hopwatch by vorn"
printf '{"check_updates": false}\n' >"$home/.local/share/Hopwatch by vorn/settings.json"
isolate=(unshare --net)
[ "$(id -u)" -eq 0 ] || isolate=(unshare --net --map-root-user)
if "${isolate[@]}" true 2>/dev/null; then
    trace_log="$tmp/strace.log"
    icon="$root/usr/share/hopwatch/assets/hopwatch.png"
    "${isolate[@]}" env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 QT_QPA_PLATFORM=offscreen \
        XDG_RUNTIME_DIR="$runtime" strace -f -qq -e trace=openat,newfstatat,statx -o "$trace_log" \
        "$root/usr/bin/hopwatch" >"$tmp/window.log" 2>&1 &
    runner=$!
    # wait_for PATTERN: until the trace shows it or the program ends; at most a minute on a loaded machine.
    wait_for() {
        for ((i = 0; i < 600; i++)); do
            if grep -qE "$1" "$trace_log" 2>/dev/null || ! kill -0 "$runner" 2>/dev/null; then
                return
            fi
            sleep 0.1
        done
    }
    # The window first asks whether the icon exists where it looks, then opens it.
    wait_for '/assets/hopwatch\.png"'
    looked=$(grep -oE '"[^"]*/assets/hopwatch\.png"' "$trace_log" | head -n 1 || true)
    if [ "$looked" = "\"$icon\"" ]; then
        wait_for "openat\\(.*\"$icon\", O_RDONLY"
    fi
    window=$(awk 'NR == 1 { print $1 }' "$trace_log")
    # SIGTERM is the program's exit signal: the window quits as from the tray's Exit.
    kill -TERM "$window" 2>/dev/null || true
    for ((i = 0; i < 200; i++)); do
        kill -0 "$window" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$window" 2>/dev/null || true
    wait "$runner" || true
    if ! grep -F "\"$icon\", O_RDONLY" "$trace_log" | grep -qv ENOENT; then
        cat "$tmp/window.log" >&2
        fail "the window did not load its icon from $icon but looked for ${looked:-none}"
    fi
else
    echo "window check skipped: no network namespace can be made here"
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
