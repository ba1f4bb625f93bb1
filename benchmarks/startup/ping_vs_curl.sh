#!/usr/bin/env bash
# Wall time of the client's headless start (--ping and --version) beside `curl -sk` on the same
# endpoint of the demo broker, interleaved round by round so that machine load hits all alike. The
# "qt" column is the floor for a Qt program: one HTTPS request through QSslSocket and nothing else
# (bench_forwarder qtget).
# Prints one line per round and the medians. Runs in a scratch HOME; never a test.
#
#   benchmarks/startup/ping_vs_curl.sh [build-dir] [rounds]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
ROUNDS=${2:-9}
CLIENT=$BUILD/bin/ZEL_Client
BROKER=$BUILD/bin/zel-demo-broker
QTGET=$BUILD/bin/bench_forwarder
for f in "$CLIENT" "$BROKER" "$QTGET"; do [ -x "$f" ] || { echo "$f not built" >&2; exit 1; }; done
command -v curl >/dev/null || { echo "curl not installed" >&2; exit 1; }

SCRATCH=$(mktemp -d)
BROKER_PID=
cleanup() { [ -n "$BROKER_PID" ] && kill "$BROKER_PID" 2>/dev/null; rm -rf "$SCRATCH"; }
trap cleanup EXIT
export HOME=$SCRATCH XDG_CONFIG_HOME=$SCRATCH/config XDG_DATA_HOME=$SCRATCH/data XDG_CACHE_HOME=$SCRATCH/cache
unset DISPLAY

"$BROKER" >"$SCRATCH/broker.out" 2>/dev/null &
BROKER_PID=$!
for _ in $(seq 300); do grep -q ' port ' "$SCRATCH/broker.out" 2>/dev/null && break; sleep 0.1; done
PORT=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$SCRATCH/broker.out" | head -1)
[ -n "$PORT" ] || { echo "the demo broker printed no port" >&2; exit 1; }

ms() { local s; s=$(date +%s%N); "$@" >/dev/null 2>&1 || true; echo $((($(date +%s%N) - s) / 1000000)); }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

: >"$SCRATCH/curl" >"$SCRATCH/qt" >"$SCRATCH/ping" >"$SCRATCH/version"
printf '%-6s %9s %9s %9s %9s\n' round "curl ms" "qt ms" "ping ms" "version ms"
for round in $(seq "$ROUNDS"); do
    c=$(ms curl -sk "https://127.0.0.1:$PORT/")
    q=$(ms "$QTGET" qtget "$PORT")
    p=$(ms "$CLIENT" --ping --ssl-no-cert-check --host 127.0.0.1 --port "$PORT")
    v=$(ms "$CLIENT" --version)
    echo "$c" >>"$SCRATCH/curl"; echo "$q" >>"$SCRATCH/qt"; echo "$p" >>"$SCRATCH/ping"; echo "$v" >>"$SCRATCH/version"
    printf '%-6s %9s %9s %9s %9s\n' "$round" "$c" "$q" "$p" "$v"
done
c=$(median <"$SCRATCH/curl"); q=$(median <"$SCRATCH/qt"); p=$(median <"$SCRATCH/ping"); v=$(median <"$SCRATCH/version")
printf '%-6s %9s %9s %9s %9s\n' median "$c" "$q" "$p" "$v"
awk -v c="$c" -v q="$q" -v p="$p" 'BEGIN { if (c > 0) printf "ping / curl: %.2f   qt / curl: %.2f\n", p / c, q / c }'
