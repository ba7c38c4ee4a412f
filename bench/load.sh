#!/usr/bin/env bash
# The load benchmarks, with interleaved runs and medians:
#
#  1. the stream: TABLDR of a 1 GiB file into a vornd started with --load-sink (the rows are read
#     and their framing checked, nothing is stored), in MB/s, beside the same file sent through a
#     plain loopback TCP connection (bench/tcp_copy.cpp); target: at least 0.9 of it.
#  2. a real load: the 1,000,000 rows of the demo's table `big` as a "|" file, loaded with TABLDR
#     into an empty vornd table, beside psql `\copy t from file` into an empty table of a
#     throw-away PostgreSQL cluster; target: at least as fast. Skipped without PostgreSQL.
#
# Not part of CI: it writes about 1.1 GB to a temporary folder and takes a few minutes.
#
#   bench/load.sh [--build DIR] [--runs N] [--no-psql]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
runs=5
want_psql=auto
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --no-psql) want_psql=no; shift ;;
    *) echo "usage: bench/load.sh [--build DIR] [--runs N] [--no-psql]" >&2; exit 2 ;;
  esac
done

if [ ! -x "$build/bin/vornsql" ] || [ ! -x "$build/bin/vornd" ] || [ ! -x "$build/bench/vorn-tcp-copy" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target vornd vornsql vorn-tcp-copy
fi
bin=$(cd "$build/bin" && pwd)
copy=$(cd "$build/bench" && pwd)/vorn-tcp-copy

work=$(mktemp -d)
pids=()
pg_ctl_bin=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  if [ -n "$pg_ctl_bin" ] && [ -d "$work/pg" ]; then
    as_pg "$pg_ctl_bin" -D "$work/pg" -m immediate stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

password=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)
(umask 077; printf '%s\n' "$password" > "$work/password")

# start_vornd NAME DATA-DIR [options...]: starts vornd, sets the variable port_NAME.
start_vornd() {
  local name=$1 data=$2; shift 2
  "$bin/vornd" --listen 127.0.0.1:0 --data "$data" --user bench --password-file "$work/password" --quiet "$@" \
    </dev/null >"$work/ready-$name" 2>"$work/vornd-$name.log" &
  pids+=($!)
  local p=
  for _ in $(seq 1 200); do
    p=$(sed -n 's/^vornd: ready on .*:\([0-9]*\)$/\1/p' "$work/ready-$name" 2>/dev/null | head -1)
    [ -n "$p" ] && break
    sleep 0.05
  done
  [ -n "$p" ] || { echo "bench: vornd did not start" >&2; cat "$work/vornd-$name.log" >&2; exit 1; }
  printf -v "port_$name" '%s' "$p"
}

# vornsql PORT DATABASE: runs the console on standard input, output on standard output.
vornsql() { "$bin/vornsql" NSSL 127.0.0.1 "$1" "$2" bench "$password"; }

# The milliseconds of the "Use time" line that follows the load's outcome line.
load_ms() { tr -d '\r' | sed -n '/^Load table .* Sucessed$/{n;n;s/^Use time:\([0-9]*\) ms.*/\1/p}'; }

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# --- 1. the stream ---------------------------------------------------------------------------
echo "generating a 1 GiB data file ..."
python3 - "$work/g1.txt" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    n, i, chunk = 0, 0, []
    while n < 1 << 30:
        s = "%d|name %d|%s|2024-01-%02d %02d:00:00\n" % (i, i * 7, "x" * (20 + i % 60), 1 + i % 28, i % 24)
        chunk.append(s); n += len(s); i += 1
        if len(chunk) == 100000: f.write("".join(chunk)); chunk = []
    f.write("".join(chunk))
PY
bytes=$(stat -c %s "$work/g1.txt")
mkdir -p "$work/sink"
printf 'create table t(a integer, b varchar(40), c varchar(100), d datetime);\n' > "$work/sink.sql"
start_vornd sink "$work/sink" --load-sink --init-db "sink=$work/sink.sql"
printf "tabldr table=t datafile=%s ft='|' rt=X'0a' log=%s errlog=%s\nexit\n" \
  "$work/g1.txt" "$work/l.log" "$work/e.log" > "$work/stream.in"
cat "$work/g1.txt" > /dev/null  # into the page cache for both
: > "$work/copy.mbs"; : > "$work/tabldr.mbs"
for r in $(seq 1 "$runs"); do
  read -r n secs < <("$copy" "$work/g1.txt")
  awk -v b="$n" -v s="$secs" 'BEGIN {printf "%.1f\n", b / s / 1e6}' >> "$work/copy.mbs"
  ms=$(vornsql "$port_sink" sink < "$work/stream.in" | load_ms)
  [ -n "$ms" ] || { echo "bench: the TABLDR load failed" >&2; exit 1; }
  awk -v b="$bytes" -v ms="$ms" 'BEGIN {printf "%.1f\n", b / (ms / 1000) / 1e6}' >> "$work/tabldr.mbs"
  echo "  run $r: loopback copy $(tail -1 "$work/copy.mbs") MB/s, TABLDR $(tail -1 "$work/tabldr.mbs") MB/s"
done
copy_med=$(median < "$work/copy.mbs")
tabldr_med=$(median < "$work/tabldr.mbs")
echo "stream, $bytes bytes, median of $runs: loopback copy $copy_med MB/s, TABLDR into --load-sink $tabldr_med MB/s," \
  "ratio $(awk -v a="$tabldr_med" -v b="$copy_med" 'BEGIN {printf "%.2f", a / b}') (target >= 0.90)"
rm -f "$work/g1.txt"

# --- 2. the demo's 1,000,000 rows into an empty table ---------------------------------------
mkdir -p "$work/demo"
"$bin/vornd" --data "$work/demo" --create-demo >/dev/null
if ! command -v sqlite3 >/dev/null; then
  echo "rows: skipped (the sqlite3 program writes the data file: apt-get install sqlite3)"
  exit 0
fi
sqlite3 -separator '|' "$work/demo/demo.db" "select * from big order by id" > "$work/big.txt"
start_vornd rows "$work/demo"
DDL="create table t(id integer not null primary key, grp smallint not null, amount numeric(10,2),
  ratio double, label varchar(32), created datetime)"
printf "tabldr table=t datafile=%s ft='|' rt=X'0a' log=%s errlog=%s\nexit\n" \
  "$work/big.txt" "$work/l.log" "$work/e.log" > "$work/rows.in"
printf 'drop table if exists t;\n%s;\nexit\n' "$(echo "$DDL" | tr '\n' ' ')" > "$work/reset.in"

pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1 || true)
if [ "$want_psql" = no ] || [ -z "$pg_bin" ]; then
  [ -z "$pg_bin" ] && echo "psql: skipped (install the Debian package postgresql for the comparison)"
  pg_bin=
fi
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
if [ -n "$pg_bin" ]; then
  mkdir -p "$work/pg" "$work/pgsock"
  [ "$(id -u)" -eq 0 ] && chown postgres "$work" "$work/pg" "$work/pgsock" && chmod 755 "$work" && chmod 644 "$work/big.txt"
  as_pg "$pg_bin/initdb" -D "$work/pg" -A trust -U bench >/dev/null
  pg_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  pg_ctl_bin=$pg_bin/pg_ctl
  as_pg "$pg_ctl_bin" -D "$work/pg" -l "$work/pgsock/log" -w \
    -o "-p $pg_port -k $work/pgsock -c listen_addresses=''" start >/dev/null
  psql_cmd=(psql -X -q -v ON_ERROR_STOP=1 -h "$work/pgsock" -p "$pg_port" -U bench -d postgres)
  pg_ddl=$(echo "$DDL" | sed 's/ double,/ double precision,/; s/datetime/timestamp/')
  pg_runner=()
  [ "$(id -u)" -eq 0 ] && pg_runner=("$(command -v runuser)" -u postgres --)
fi

# wall SECONDS-FILE INPUT PROGRAM ARGS...: the wall time of one run with standard input from
# INPUT, appended to SECONDS-FILE.
wall() {
  local file=$1 input=$2; shift 2
  python3 - "$file" "$input" "$@" <<'PY'
import subprocess, sys, time
with open(sys.argv[2], "rb") as stdin:
    t0 = time.monotonic()
    r = subprocess.run(sys.argv[3:], stdin=stdin, stdout=subprocess.DEVNULL)
    dt = time.monotonic() - t0
if r.returncode != 0: sys.exit("bench: %s failed" % sys.argv[3])
open(sys.argv[1], "a").write("%.4f\n" % dt)
PY
}

: > "$work/vorn.s"; : > "$work/pg.s"
for r in $(seq 1 "$runs"); do
  vornsql "$port_rows" demo < "$work/reset.in" > /dev/null
  wall "$work/vorn.s" "$work/rows.in" "$bin/vornsql" NSSL 127.0.0.1 "$port_rows" demo bench "$password"
  n=$(printf 'select count(*) from t;\nexit\n' | vornsql "$port_rows" demo | tr -d '\r' | grep -c '^1000000 |' || true)
  [ "$n" = 1 ] || { echo "bench: the vornd table does not hold the 1,000,000 rows" >&2; exit 1; }
  line="  run $r: TABLDR $(tail -1 "$work/vorn.s") s"
  if [ -n "$pg_bin" ]; then
    as_pg "${psql_cmd[@]}" -c "set client_min_messages = warning" -c "drop table if exists t" -c "$pg_ddl" >/dev/null
    wall "$work/pg.s" /dev/null "${pg_runner[@]}" "$(command -v psql)" -X -q -v ON_ERROR_STOP=1 -h "$work/pgsock" -p "$pg_port" -U bench -d postgres \
      -c "\\copy t from '$work/big.txt' with (delimiter '|')"
    line="$line, psql \\copy $(tail -1 "$work/pg.s") s"
  fi
  echo "$line"
done
vorn_med=$(median < "$work/vorn.s")
if [ -n "$pg_bin" ]; then
  pg_med=$(median < "$work/pg.s")
  echo "rows, 1,000,000 rows of big, median of $runs: TABLDR into vornd $vorn_med s, psql \\copy into PostgreSQL" \
    "$pg_med s, psql/TABLDR $(awk -v a="$pg_med" -v b="$vorn_med" 'BEGIN {printf "%.2f", a / b}') (target >= 1.00)"
else
  echo "rows, 1,000,000 rows of big, median of $runs: TABLDR into vornd $vorn_med s"
fi
