#!/usr/bin/env bash
# The transport benchmark: vornsql lists the 1,000,000 rows of the demo's table `big` to /dev/null
# through each transport, on loopback against one vornd: plain (NSSL), the own channel (SSL), TLS
# (tls) and NTLS (gmssl), with a throwaway PKI from scripts/make-test-pki. The runs are
# interleaved (plain, own, TLS, NTLS, plain, ...) so that a slow moment of the machine falls on
# every transport alike; it reports the median wall time of each, its rows per second, and its
# time against plain. Not part of CI: it takes a minute or two.
#
#   bench/transports.sh [--build DIR] [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
runs=5
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: bench/transports.sh [--build DIR] [--runs N]" >&2; exit 2 ;;
  esac
done

if [ ! -x "$build/bin/vornsql" ] || [ ! -x "$build/bin/vornd" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target vornd vornsql
fi
bin=$(cd "$build/bin" && pwd)

work=$(mktemp -d)
vornd_pid=
cleanup() {
  [ -n "$vornd_pid" ] && kill "$vornd_pid" 2>/dev/null && wait "$vornd_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

scripts/make-test-pki "$work/pki" >/dev/null 2>&1
mkdir -p "$work/data"
"$bin/vornd" --data "$work/data" --create-demo >/dev/null
password=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)
(umask 077; printf '%s\n' "$password" > "$work/password")
"$bin/vornd" --listen 127.0.0.1:0 --data "$work/data" --user bench --password-file "$work/password" \
  --tls-dir "$work/pki" --quiet </dev/null >"$work/ready" 2>"$work/vornd.log" &
vornd_pid=$!
port=
for _ in $(seq 1 200); do
  port=$(sed -n 's/^vornd: ready on .*:\([0-9]*\)$/\1/p' "$work/ready" 2>/dev/null | head -1)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "bench: vornd did not start" >&2; cat "$work/vornd.log" >&2; exit 1; }
rm -f "$work/password"
printf 'select * from big;\nexit\n' > "$work/list.sql"

echo "listing 1,000,000 rows of big to /dev/null through each transport, $runs interleaved runs each"
# The console reads ssl/ and gmssl/ from its current directory: it runs in the PKI's folder.
cd "$work/pki"
python3 - "$runs" "$work/list.sql" "$bin/vornsql" "$port" "$password" <<'PY'
import os, statistics, sys, time
runs, infile, vornsql, port, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
ROWS = 1_000_000
modes = [("plain", "NSSL"), ("own", "SSL"), ("TLS", "tls"), ("NTLS", "gmssl")]

def once(mode):
    t0 = time.monotonic()
    pid = os.fork()
    if pid == 0:
        fd = os.open(infile, os.O_RDONLY); os.dup2(fd, 0)
        out = os.open("/dev/null", os.O_WRONLY); os.dup2(out, 1)
        os.execv(vornsql, [vornsql, mode, "127.0.0.1", port, "demo", "bench", password])
    _, status, ru = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"bench: vornsql {mode} failed with status {status}")
    return time.monotonic() - t0, ru.ru_maxrss

times = {label: [] for label, _ in modes}
peak = {label: 0 for label, _ in modes}
for _ in range(runs):
    for label, mode in modes:
        dt, rss = once(mode)
        times[label].append(dt)
        peak[label] = max(peak[label], rss)
plain = statistics.median(times["plain"])
print(f"{'transport':10s} {'median':>9s} {'rows/s':>12s} {'vs plain':>9s} {'peak RSS':>10s}")
for label, _ in modes:
    m = statistics.median(times[label])
    print(f"{label:10s} {m:8.3f}s {ROWS/m:12,.0f} {m/plain:8.2f}x {peak[label]/1024:8.1f} MiB")
PY
