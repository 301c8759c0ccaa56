#!/bin/sh
# Checks the example Prometheus files in docs/prometheus with Debian's promtool: the rules load and
# fire as their unit tests expect, and the scrape configuration is valid.
set -eu
if ! command -v promtool >/dev/null 2>&1; then
    echo "promtool (Debian package prometheus) is missing; run scripts/bootstrap"
    exit 77
fi
source_dir="$1"
docs="$source_dir/docs/prometheus"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

promtool check rules "$docs/hopwatch-rules.yml"
promtool test rules "$source_dir/tests/metrics/hopwatch_rules_test.yml"

# promtool opens the files the configuration names: stand-ins in a folder of our own.
sed "s#/etc/prometheus/#$work/#g" "$docs/prometheus.yml" >"$work/prometheus.yml"
cp "$docs/hopwatch-rules.yml" "$work/"
for name in hopwatch-token hopwatch-remote-token hopwatch-remote-cert.pem; do
    printf 'stand-in\n' >"$work/$name"
done
promtool check config "$work/prometheus.yml"
