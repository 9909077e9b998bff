#!/usr/bin/env bash
# Sentences per second of our NMEA filter beside the gpsd project's decoder on the same shipped
# logs (testdata/nmea/*.log), printed with their ratios:
#  - gpsdecode: gpsd's decoder reading the logs (repeated 50 times) from standard input and
#    writing its JSON reports, CPU time (user + system);
#  - gpsd -b (read-only) fed by gpsfake as fast as it will go, wall time: this includes gpsd's
#    start per log, gpsfake's pseudo-terminal and its pacing, so it is a sanity check, not a
#    race.
#
# The anchor is not installed by scripts/install-deps (the gpsd package brings a daemon):
# install the Debian packages gpsd and gpsd-clients by hand to run it. Without gpsfake the
# script says so and exits 0.
#
#   bench/gps_anchor.sh [build folder, default build/release]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
bench=$build/bench/gps_bench

if ! command -v gpsfake > /dev/null; then
    echo "gps_anchor: gpsfake not found (Debian packages gpsd and gpsd-clients); skipped"
    exit 0
fi
if [ ! -x "$bench" ]; then
    echo "gps_anchor: $bench not built; run make first" >&2
    exit 1
fi

logs=("$root"/testdata/nmea/*.log)
sentences=$(cat "${logs[@]}" | grep -c '^\$' || true)

ours=$("$bench" --benchmark_filter=BM_FilterSentences --benchmark_format=csv 2> /dev/null |
    awk -F, '/BM_FilterSentences/ { for (i = 1; i <= NF; ++i) if ($i ~ /^[0-9.e+]+$/) last = $i } END { print last }')
# The counter is the last numeric column of the CSV line: sentences per second.

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

decoder=none
if command -v gpsdecode > /dev/null; then
    for _ in $(seq 50); do cat "${logs[@]}"; done > "$work/logs50"
    TIMEFORMAT='%U %S'
    { time gpsdecode < "$work/logs50" > /dev/null 2>&1; } 2> "$work/cpu"
    cpu=$(tail -1 "$work/cpu")
    decoder=$(awk -v n="$sentences" -v c="$cpu" 'BEGIN { split(c, t, " "); printf "%.0f", 50 * n / (t[1] + t[2]) }')
fi

start=$(date +%s.%N)
for log in "${logs[@]}"; do
    # -1: one pass; -c 0: no delay between sentences; -q: quiet; -o -b: gpsd read-only.
    gpsfake -1 -q -c 0 -o -b -P $((20000 + RANDOM % 10000)) "$log" > "$work/out.json" 2> /dev/null || true
done
end=$(date +%s.%N)
theirs=$(awk -v n="$sentences" -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", n / (b - a) }')

echo "sentences in the shipped logs: $sentences"
echo "ours (filter alone):          $ours sentences/s"
echo "gpsdecode:                    $decoder sentences/s"
echo "gpsd -b through gpsfake:      $theirs sentences/s"
awk -v o="$ours" -v d="$decoder" -v t="$theirs" 'BEGIN {
    if (d > 0) printf "ratio ours / gpsdecode:       %.1f\n", o / d
    if (t > 0) printf "ratio ours / gpsd+gpsfake:    %.0f\n", o / t
}'
