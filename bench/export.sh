#!/usr/bin/env bash
# The export benchmark: vornsql exports the 1,000,000 rows of the demo's table `big` to a file
# through a server cursor (">$"), and psql writes the same rows from a throw-away PostgreSQL
# cluster with `\copy (select ...) to FILE`. The two runs alternate, RUNS times each; the report
# gives the median wall time, rows per second and peak resident set of each, and the ratio.
# Not part of CI: it takes about a minute.
#
#   bench/export.sh [--build DIR] [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
runs=5
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: bench/export.sh [--build DIR] [--runs N]" >&2; exit 2 ;;
  esac
done

pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1 || true)
[ -n "$pg_bin" ] || { echo "bench: PostgreSQL is not installed (apt-get install postgresql)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "bench: GNU time is not installed (apt-get install time)" >&2; exit 1; }
if [ ! -x "$build/bin/vornsql" ] || [ ! -x "$build/bin/vornd" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target vornd vornsql
fi

work=$(mktemp -d)
vornd_pid=
pg_ctl_bin=
as_pg() {  # PostgreSQL refuses to run as root: run the cluster as the postgres user then
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
cleanup() {
  [ -n "$vornd_pid" ] && kill "$vornd_pid" 2>/dev/null && wait "$vornd_pid" 2>/dev/null || true
  if [ -n "$pg_ctl_bin" ] && [ -d "$work/pg" ]; then
    as_pg "$pg_ctl_bin" -D "$work/pg" -m immediate stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- vornd with the demo database --------------------------------------------------------
mkdir -p "$work/data"
"$build/bin/vornd" --data "$work/data" --create-demo >/dev/null
password=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)
(umask 077; printf '%s\n' "$password" > "$work/password")
"$build/bin/vornd" --listen 127.0.0.1:0 --data "$work/data" --user bench \
  --password-file "$work/password" --quiet </dev/null >"$work/ready" 2>"$work/vornd.log" &
vornd_pid=$!
port=
for _ in $(seq 1 200); do
  port=$(sed -n 's/^vornd: ready on .*:\([0-9]*\)$/\1/p' "$work/ready" 2>/dev/null | head -1)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "bench: vornd did not start" >&2; cat "$work/vornd.log" >&2; exit 1; }
rm -f "$work/password"

# --- PostgreSQL with the same rows ---------------------------------------------------------
mkdir -p "$work/pg" "$work/pgsock"
[ "$(id -u)" -eq 0 ] && chown postgres "$work" "$work/pg" "$work/pgsock" && chmod 755 "$work"
as_pg "$pg_bin/initdb" -D "$work/pg" -A trust -U bench >/dev/null
pg_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
pg_ctl_bin=$pg_bin/pg_ctl
as_pg "$pg_ctl_bin" -D "$work/pg" -l "$work/pgsock/log" -w \
  -o "-p $pg_port -k $work/pgsock -c listen_addresses=''" start >/dev/null
psql_cmd=(psql -X -q -h "$work/pgsock" -p "$pg_port" -U bench -d postgres)
as_pg "${psql_cmd[@]}" -c "create table big as select i as id, (i % 1000)::smallint as grp,
  ((i * 7 % 100000) / 100.0)::numeric(10,2) as amount, i / 3.0::double precision as ratio,
  ('row ' || i)::varchar(32) as label,
  timestamp '2020-09-13 12:26:40' + i * interval '30 second' as created
  from generate_series(1, 1000000) as i" >/dev/null

# --- the alternating runs ------------------------------------------------------------------
printf 'select * from big >$ %s;\nexit\n' "$work/vornsql.out" > "$work/export.sql"
: > "$work/empty.sql"
runner=()
[ "$(id -u)" -eq 0 ] && runner=("$(command -v runuser)" -u postgres --)
echo "exporting 1,000,000 rows of big (id, grp, amount, ratio, label, created) to a file, $runs runs each, alternating"
python3 - "$runs" "$work" "$(cd "$build/bin" && pwd)/vornsql" "$port" "$password" "$pg_port" \
  "$(command -v psql)" "${runner[@]}" <<'PY'
import os, statistics, sys, time
runs, work, vornsql, port, password, pg_port, psql = sys.argv[1:8]
runs, runner = int(runs), sys.argv[8:]
ROWS = 1_000_000
vorn_argv = [vornsql, "NSSL", "127.0.0.1", port, "demo", "bench", password]
pg_out = os.path.join(work, "pgsock", "psql.out")
psql_argv = runner + [psql, "-X", "-q", "-h", os.path.join(work, "pgsock"), "-p", pg_port, "-U", "bench",
                      "-d", "postgres", "-c", f"\\copy (select * from big) to '{pg_out}'"]

# The peak resident set comes from GNU time: the rusage of a child forked by this script would
# count the Python interpreter it was copied from.
rss_file = os.path.join(work, "rss")

def run(argv, infile, out_file):
    t0 = time.monotonic()
    pid = os.fork()
    if pid == 0:
        fd = os.open(infile, os.O_RDONLY); os.dup2(fd, 0)
        out = os.open("/dev/null", os.O_WRONLY); os.dup2(out, 1)
        os.execv("/usr/bin/time", ["/usr/bin/time", "-f", "%M", "-o", rss_file] + argv)
    _, status, _ = os.wait4(pid, 0)
    dt = time.monotonic() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"bench: {argv[0]} failed with status {status}")
    with open(rss_file) as f:
        rss_kib = int(f.read().split()[-1])
    with open(out_file, "rb") as f:
        lines = sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))
    if lines != ROWS:
        sys.exit(f"bench: {out_file} has {lines} lines, not {ROWS}")
    return dt, rss_kib

times = {"vornsql": [], "psql": []}
peak = {"vornsql": 0, "psql": 0}
for _ in range(runs):
    for name, argv, infile, out in (("vornsql", vorn_argv, os.path.join(work, "export.sql"), os.path.join(work, "vornsql.out")),
                                     ("psql", psql_argv, os.path.join(work, "empty.sql"), pg_out)):
        dt, rss = run(argv, infile, out)
        times[name].append(dt)
        peak[name] = max(peak[name], rss)
med = {k: statistics.median(v) for k, v in times.items()}
for name, label in (("vornsql", "vornsql >$"), ("psql", "psql \\copy")):
    size = os.path.getsize(os.path.join(work, "vornsql.out") if name == "vornsql" else pg_out)
    print(f"{label:12s} median {med[name]:.3f} s  {ROWS/med[name]:>12,.0f} rows/s  peak RSS {peak[name]/1024:6.1f} MiB"
          f"  file {size/1e6:.1f} MB  (runs: {', '.join(f'{t:.2f}' for t in times[name])})")
print(f"ratio: vornsql takes {med['vornsql']/med['psql']:.2f} x the time of psql \\copy "
      f"({med['psql']/med['vornsql']:.2f} x its rate)")
PY
