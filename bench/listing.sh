#!/usr/bin/env bash
# The listing benchmark: vornsql lists the 1,000,000 rows of the demo's table `big` (or --rows N
# of them: more than a million repeat the table) to /dev/null; reports rows per second and
# vornsql's peak memory (maximum resident set). With --psql (or
# when PostgreSQL's programs are installed and --no-psql is not given) the same rows are listed
# through `psql -A` from a throw-away PostgreSQL cluster in a temporary directory, for the ratio.
# Not part of CI: it takes tens of seconds.
#
#   bench/listing.sh [--build DIR] [--runs N] [--rows N] [--no-psql]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
runs=3
rows=1000000
want_psql=auto
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --rows) rows=$2; shift 2 ;;
    --psql) want_psql=yes; shift ;;
    --no-psql) want_psql=no; shift ;;
    *) echo "usage: bench/listing.sh [--build DIR] [--runs N] [--rows N] [--psql|--no-psql]" >&2; exit 2 ;;
  esac
done

if [ ! -x "$build/bin/vornsql" ] || [ ! -x "$build/bin/vornd" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target vornd vornsql
fi

work=$(mktemp -d)
vornd_pid=
pg_ctl_bin=
cleanup() {
  [ -n "$vornd_pid" ] && kill "$vornd_pid" 2>/dev/null && wait "$vornd_pid" 2>/dev/null || true
  if [ -n "$pg_ctl_bin" ] && [ -d "$work/pg" ]; then
    as_pg "$pg_ctl_bin" -D "$work/pg" -m immediate stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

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

# measure LABEL ROWS INPUT-FILE PROGRAM ARGS...: runs the program RUNS times with standard output
# on /dev/null; prints the best wall time, rows per second, the program's own CPU time in that
# run (user + system: its share of the wall time, the rest is waiting for the server) and the
# peak resident set.
measure() {
  python3 - "$runs" "$@" <<'PY'
import os, sys, time
runs, label, rows, infile = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
argv = sys.argv[5:]
best, cpu, peak = None, 0.0, 0
for _ in range(runs):
    t0 = time.monotonic()
    pid = os.fork()
    if pid == 0:
        fd = os.open(infile, os.O_RDONLY); os.dup2(fd, 0)
        out = os.open("/dev/null", os.O_WRONLY); os.dup2(out, 1)
        os.execv(argv[0], argv)
    _, status, ru = os.wait4(pid, 0)
    dt = time.monotonic() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"bench: {label} failed with status {status}")
    if best is None or dt < best:
        best, cpu = dt, ru.ru_utime + ru.ru_stime
    peak = max(peak, ru.ru_maxrss)
print(f"{label:10s} {rows} rows  best of {runs}: {best:.3f} s  {rows/best:,.0f} rows/s  cpu {cpu:.3f} s  peak RSS {peak/1024:.1f} MiB")
PY
}

case $rows in ''|*[!0-9]*) echo "bench: --rows needs a number" >&2; exit 2 ;; esac
# The same query text for both servers: beyond the table's million rows, a cross join with a
# small list of numbers repeats it, with the same six columns.
repeat=$(( (rows + 999999) / 1000000 ))
if [ "$rows" -eq 1000000 ]; then
  query="select * from big"
elif [ "$repeat" -le 1 ]; then
  query="select * from big limit $rows"
else
  numbers=$(seq -s ' union all ' -f 'select %g' 1 "$repeat")
  query="select big.* from big, ($numbers) as rep limit $rows"
fi
printf '%s;\nexit\n' "$query" > "$work/list.sql"
echo "listing $rows rows of big (id, grp, amount, ratio, label, created) to /dev/null"
measure vornsql "$rows" "$work/list.sql" "$(cd "$build/bin" && pwd)/vornsql" NSSL 127.0.0.1 "$port" demo bench "$password"

# --- the same rows through psql -A --------------------------------------------------------
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1 || true)
if [ "$want_psql" = no ] || { [ "$want_psql" = auto ] && [ -z "$pg_bin" ]; }; then
  [ -z "$pg_bin" ] && echo "psql: skipped (install the Debian package postgresql for the comparison)"
  exit 0
fi
[ -n "$pg_bin" ] || { echo "bench: PostgreSQL is not installed (apt-get install postgresql)" >&2; exit 1; }

# PostgreSQL refuses to run as root: run the cluster as the postgres user then.
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
mkdir -p "$work/pg" "$work/pgsock"
[ "$(id -u)" -eq 0 ] && chown postgres "$work" "$work/pg" "$work/pgsock" && chmod 755 "$work"
as_pg "$pg_bin/initdb" -D "$work/pg" -A trust -U bench >/dev/null
pg_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
pg_ctl_bin=$pg_bin/pg_ctl
as_pg "$pg_ctl_bin" -D "$work/pg" -l "$work/pgsock/log" -w \
  -o "-p $pg_port -k $work/pgsock -c listen_addresses=''" start >/dev/null
psql_cmd=(psql -X -q -h "$work/pgsock" -p "$pg_port" -U bench -d postgres)
as_pg "${psql_cmd[@]}" -c "create table big as select i as id, (i % 100)::smallint as grp,
  (i * 0.01)::numeric(10,2) as amount, i / 7.0::double precision as ratio,
  'label ' || i::text as label, timestamp '2024-01-01' + i * interval '1 second' as created
  from generate_series(1, 1000000) as i" >/dev/null
: > "$work/empty.sql"
runner=()
[ "$(id -u)" -eq 0 ] && runner=("$(command -v runuser)" -u postgres --)
measure "psql -A" "$rows" "$work/empty.sql" "${runner[@]}" \
  "$(command -v psql)" -X -A -h "$work/pgsock" -p "$pg_port" -U bench -d postgres -c "$query"
