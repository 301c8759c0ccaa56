#!/usr/bin/env bash
# End to end under Wine: hopwatch.exe and hopwatch-serve.exe as built, with stand-ins for tracert,
# nslookup, curl and PowerShell in the prefix's System32, in the locale of LC_ALL. The command line
# traces into a folder whose name no ANSI code page holds and reads the report back; serve answers
# HTTP and HTTPS on loopback, a browser-style client (curl on this side) signs in, traces and pings,
# and the exit event that the setup sets ends serve with the ping report saved.
# Usage: tests/windows/end_to_end.sh BUILD_DIR  (WINEPREFIX: a throw-away prefix; Xvfb running)
set -uo pipefail
build=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
locale_name=${LC_ALL:-C}
drive=$WINEPREFIX/drive_c
work=$(mktemp -d)
passed=0
failed=0
serve_pid=

finish() {
    [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null
    rm -rf "$work"
}
trap finish EXIT

check() { # NAME COMMAND...
    local name=$1
    shift
    if "$@"; then
        echo "[       OK ] WindowsEndToEnd.$name ($locale_name)"
        passed=$((passed + 1))
    else
        echo "[  FAILED  ] WindowsEndToEnd.$name ($locale_name)"
        failed=$((failed + 1))
    fi
}
fail() {
    echo "end_to_end: $*" >&2
    return 1
}

# Every line of a saved trace report ends in CR LF (ping reports keep line feeds), and curl's UTF-8
# reached it as UTF-8.
crlf_report() { # FILE
    [ -s "$1" ] || fail "no report at $1" || return 1
    local lines crlf
    lines=$(wc -l <"$1")
    crlf=$(grep -c $'\r$' "$1")
    [ "$lines" -gt 0 ] && [ "$lines" -eq "$crlf" ] || fail "$1: $crlf of $lines lines end in CR LF" || return 1
}
utf8_city() { # FILE
    grep -q '"city":"Zürich"' "$1" && ! grep -q '├' "$1" || fail "$1: curl's UTF-8 was not kept"
}

# The stand-ins sit where Windows keeps the real tools; Wine's own PowerShell stub gives way to ours.
system32=$drive/windows/system32
for tool in tracert nslookup curl; do
    cp "$build/tests/windows/windows_fake_tool.exe" "$system32/$tool.exe"
done
cp "$build/tests/windows/windows_fake_tool.exe" "$system32/WindowsPowerShell/v1.0/powershell.exe"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-};powershell.exe=n"

# The application folder as the installer lays it out, under a non-ASCII name.
app_name='Hopwatch Anwendung ü'
app=$drive/$app_name
rm -rf "$app" && mkdir -p "$app"
cp "$build/src/hopwatch.exe" "$build/src/hopwatch-serve.exe" "$build/tests/windows/windows_test_helper.exe" "$app/"
cp -r "$source_dir/web" "$source_dir/assets" "$app/"

folder_name="Berichte Jürgen 日本 Москва $locale_name"
reports_windows="C:\\$folder_name"
reports=$drive/$folder_name
rm -rf "$reports" && mkdir -p "$reports"

run_exe() { # PROGRAM ARGS... (output as the program wrote it, CR LF and all)
    local program=$1
    shift
    wine "$app/$program" "$@"
}

# Both programs carry their manifest (UTF-8 code page, DPI awareness), icon and version.
resources() {
    local program
    for program in hopwatch.exe hopwatch-serve.exe; do
        grep -aq '<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8' "$app/$program" &&
            grep -aq 'PerMonitorV2' "$app/$program" &&
            python3 -c 'import sys; sys.exit("ProductVersion".encode("utf-16-le") not in open(sys.argv[1], "rb").read())' \
                "$app/$program" ||
            fail "$program lacks its resources" || return 1
    done
}
check TheProgramsCarryTheirManifestAndVersion resources

# --- The command line ---
cli_trace() {
    run_exe hopwatch.exe trace --no-tcp -o "$reports_windows" 127.0.0.1 >"$work/trace.out" 2>"$work/trace.err" ||
        fail "trace exited with $?: $(tr -d '\r' <"$work/trace.err" | tail -n 3)" || return 1
    local saved
    saved=$(tr -d '\r' <"$work/trace.err" | sed -n 's/^Saved: //p')
    [ "$saved" = "$reports_windows\\127.0.0.1 127.0.0.1.txt" ] || fail "saved as '$saved'" || return 1
    crlf_report "$reports/127.0.0.1 127.0.0.1.txt" && utf8_city "$reports/127.0.0.1 127.0.0.1.txt" &&
        utf8_city "$work/trace.out"
}
check CommandLineTraceSavesIntoANonAsciiFolder cli_trace

cli_import() {
    run_exe hopwatch.exe import "$reports_windows\\127.0.0.1 127.0.0.1.txt" >"$work/import.out" 2>"$work/import.err" ||
        fail "import exited with $?: $(tr -d '\r' <"$work/import.err")" || return 1
    python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert "127.0.0.1" in json.dumps(d), d' \
        "$work/import.out" || fail "import gave $(cat "$work/import.out")"
}
check NonAsciiArgumentsReachTheProgram cli_import

cli_missing() {
    run_exe hopwatch.exe import "$reports_windows\\fehlt äß.txt" >"$work/missing.out" 2>"$work/missing.err"
    local code=$?
    [ "$code" -ne 0 ] || fail "a missing file was imported" || return 1
    # The message is UTF-8 and names the file as given.
    grep -q 'fehlt äß.txt' "$work/missing.err" && iconv -f UTF-8 -t UTF-8 "$work/missing.err" >/dev/null ||
        fail "message: $(cat "$work/missing.err")"
}
check ErrorsNameNonAsciiFilesInUtf8 cli_missing

# --- serve ---
local_data=$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')
settings_dir=$(winepath -u "$local_data" 2>/dev/null)/Hopwatch\ by\ vorn
mkdir -p "$settings_dir"
http_port=$((20000 + RANDOM % 20000))
https_port=$((http_port + 1))
python3 - "$settings_dir/settings.json" "$reports_windows" <<'PY'
import json, sys
json.dump({"output_folder": sys.argv[2], "check_updates": False,
           "public_ip_info_url": "http://127.0.0.1:9/json", "public_ip_plain_url": "http://127.0.0.1:9/",
           "webserver": {"https": True, "force_https": False, "require_login": True}},
          open(sys.argv[1], "w", encoding="utf-8"), ensure_ascii=False)
PY
password='Passwort äß 42'
jar=$work/jar
client() { # PATH [JSON]: the browser's request over HTTPS with its session cookie
    if [ $# -gt 1 ]; then
        curl -sk --max-time 30 -b "$jar" -c "$jar" -H 'X-Hopwatch: 1' -H 'Content-Type: application/json' \
            --data-binary "$2" "https://127.0.0.1:$https_port$1"
    else
        curl -sk --max-time 30 -b "$jar" -c "$jar" "https://127.0.0.1:$https_port$1"
    fi
}
wait_state() { # PYTHON-EXPRESSION over the state s; prints the state once it holds
    local deadline=$((SECONDS + 60)) state
    while [ $SECONDS -lt $deadline ]; do
        state=$(client /api/state)
        if python3 -c 'import json,sys; s=json.loads(sys.argv[1]); sys.exit(0 if ('"$1"') else 1)' "$state" 2>/dev/null; then
            printf '%s' "$state"
            return 0
        fi
        sleep 0.2
    done
    fail "state never held $1: $state"
}

serve_password() {
    printf '%s\n' "$password" | run_exe hopwatch-serve.exe --set-password >"$work/password.out" 2>&1 ||
        fail "set-password: $(cat "$work/password.out")"
}
check ServeTakesANonAsciiPasswordFromStandardInput serve_password

serve_start() {
    : >"$work/serve.err"
    run_exe hopwatch-serve.exe --http-port "$http_port" --https-port "$https_port" >"$work/serve.out" 2>"$work/serve.err" &
    serve_pid=$!
    local deadline=$((SECONDS + 90))
    until tr -d '\r' <"$work/serve.err" | grep -q "^Serving on https://127.0.0.1:$https_port"; do
        kill -0 "$serve_pid" 2>/dev/null || fail "serve ended: $(tr -d '\r' <"$work/serve.err")" || return 1
        [ $SECONDS -lt $deadline ] || fail "serve never listened: $(tr -d '\r' <"$work/serve.err")" || return 1
        sleep 0.2
    done
    [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 "http://127.0.0.1:$http_port/")" = 200 ] &&
        [ "$(curl -sk -o /dev/null -w '%{http_code}' --max-time 30 "https://127.0.0.1:$https_port/")" = 200 ] ||
        fail "the page is not served over HTTP and HTTPS"
}
check ServeAnswersHttpAndHttpsOnLoopback serve_start

serve_trace() {
    [ -n "$serve_pid" ] || return 1
    client /api/state | grep -q 'Please sign in.' || fail "state without a session" || return 1
    [ "$(client /api/login "$(python3 -c 'import json,sys; print(json.dumps({"username":"admin","password":sys.argv[1]}))' "$password")")" = '{}' ] ||
        fail "sign-in refused" || return 1
    [ "$(client /api/start '{"destinations":"127.0.0.1","public_info":true,"trace_all_ips":false,"enable_tracert":true,"enable_tracetcp":false,"include_nslookup":true}')" = '{}' ] ||
        fail "trace did not start" || return 1
    local state file
    state=$(wait_state 's["running"] is False and s["run_id"] != ""') || return 1
    python3 -c 'import json,sys; s=json.loads(sys.argv[1]); assert "Saved: " in s.get("status",""), s["status"]' "$state" ||
        fail "not saved: $state" || return 1
    file=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["filename"])' "$state")
    crlf_report "$reports/${file##*\\}" && utf8_city "$reports/${file##*\\}" || return 1
    client /api/report >"$work/report.txt" && utf8_city "$work/report.txt"
}
check BrowserSignsInAndTracesWithTheWindowsTools serve_trace

serve_exit_event() {
    [ -n "$serve_pid" ] || return 1
    [ "$(client /api/start '{"destinations":"127.0.0.1","operation":"ping","public_info":false,"trace_all_ips":false,"enable_tracert":true,"enable_tracetcp":false,"include_nslookup":true}')" = '{}' ] ||
        fail "ping did not start" || return 1
    wait_state 'len(s["ping"].get("left", [])) > 0 and len(s["ping"]["left"][0]["samples"]) >= 2' >/dev/null || return 1
    local before
    before=$(find "$reports" -name '*.txt' | wc -l)
    # What the setup does to end a running copy.
    run_exe windows_test_helper.exe set-exit-named hopwatch-serve.exe || fail "no exit event to set" || return 1
    local deadline=$((SECONDS + 60))
    while kill -0 "$serve_pid" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || fail "serve still runs after the exit event" || return 1
        sleep 0.2
    done
    wait "$serve_pid"
    local code=$?
    serve_pid=
    [ "$code" -eq 0 ] || fail "serve exited with $code: $(tr -d '\r' <"$work/serve.err" | tail -n 5)" || return 1
    [ "$(find "$reports" -name '*.txt' | wc -l)" -eq $((before + 1)) ] || fail "no ping report saved" || return 1
    # Ping reports keep their line feeds as the runner wrote them.
    local ping_report
    ping_report=$(find "$reports" -name '*.txt' -newer "$work/report.txt" | head -n 1)
    [ -n "$ping_report" ] && head -n 1 "$ping_report" | grep -qx 'Hopwatch continuous ping' &&
        [ "$(grep -c $'\r$' "$ping_report")" -eq 0 ] || fail "ping report: $(head -n 3 "$ping_report")"
}
check TheExitEventStopsServeAndSavesThePing serve_exit_event

echo "end_to_end: $passed passed, $failed failed ($locale_name)"
[ "$failed" -eq 0 ]
