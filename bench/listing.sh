#!/usr/bin/env bash
# The listing benchmark: vornsql lists 100,000, 1,000,000 and 4,000,000 rows of six columns
# (id, grp, amount, ratio, label, created) to /dev/null, through the plain login and through the
# own encrypted channel ("ssl" mode), side by side with `psql -A` listing the same rows from a
# throw-away PostgreSQL cluster. The runs are interleaved (one of each program per round, so that
# the machine's load falls on all of them alike); for each it prints the median wall time, the
# ratio to psql's median for the same rows, and the peak memory (largest maximum resident set of
# any run).
#
# The 1,000,000 rows are the demo's table `big`, the 100,000 its first 100,000; the 4,000,000 are
# a table `big4` of the same shape that the script makes in its temporary data folder (database
# `listing`). PostgreSQL gets the same rows from the same formulas. Not part of CI: it takes a
# few minutes.
#
#   bench/listing.sh [--build DIR] [--runs N] [--sizes 100000,1000000,4000000] [--no-psql]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
runs=5
sizes=100000,1000000,4000000
want_psql=auto
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --psql) want_psql=yes; shift ;;
    --no-psql) want_psql=no; shift ;;
    *) echo "usage: bench/listing.sh [--build DIR] [--runs N] [--sizes N,N,...] [--psql|--no-psql]" >&2; exit 2 ;;
  esac
done

if [ ! -x "$build/bin/vornsql" ] || [ ! -x "$build/bin/vornd" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target vornd vornsql
fi
bin=$(cd "$build/bin" && pwd)

pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1 || true)
if [ "$want_psql" = yes ] && [ -z "$pg_bin" ]; then
  echo "bench: PostgreSQL is not installed (apt-get install postgresql)" >&2
  exit 1
fi
[ "$want_psql" = no ] && pg_bin=

work=$(mktemp -d)
vornd_pid=
pg_ctl_bin=
# PostgreSQL refuses to run as root: run the cluster as the postgres user then.
as_pg() {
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

# --- vornd: the demo (1,000,000 rows in big) and big4 (4,000,000 rows, the demo's formulas) ---
mkdir -p "$work/data"
big4_rows=0
for n in ${sizes//,/ }; do [ "$n" -gt 1000000 ] && [ "$n" -gt "$big4_rows" ] && big4_rows=$n; done
cat > "$work/listing.sql" <<SQL
CREATE TABLE big4 (
  id        INTEGER NOT NULL PRIMARY KEY,
  grp       SMALLINT NOT NULL,
  amount    NUMERIC(10,2),
  ratio     DOUBLE,
  label     VARCHAR(32),
  created   DATETIME
);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $big4_rows)
INSERT INTO big4
  SELECT i, i % 1000, (i * 7 % 100000) / 100.0, i / 3.0, 'row ' || i,
         strftime('%Y-%m-%d %H:%M:%S', 1600000000 + i * 30, 'unixepoch')
  FROM n;
SQL
password=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)
(umask 077; printf '%s\n' "$password" > "$work/password")
echo "making the tables ..."
init=()
[ "$big4_rows" -gt 0 ] && init=(--init-db "listing=$work/listing.sql")
"$bin/vornd" --listen 127.0.0.1:0 --data "$work/data" --create-demo "${init[@]}" \
  --user bench --password-file "$work/password" --quiet </dev/null >"$work/ready" 2>"$work/vornd.log" &
vornd_pid=$!
port=
for _ in $(seq 1 1200); do
  port=$(sed -n 's/^vornd: ready on .*:\([0-9]*\)$/\1/p' "$work/ready" 2>/dev/null | head -1)
  [ -n "$port" ] && break
  kill -0 "$vornd_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { echo "bench: vornd did not start" >&2; cat "$work/vornd.log" >&2; exit 1; }
rm -f "$work/password"

# --- PostgreSQL: the same rows ---------------------------------------------------------------
pg_port=
if [ -n "$pg_bin" ]; then
  mkdir -p "$work/pg" "$work/pgsock"
  [ "$(id -u)" -eq 0 ] && chown postgres "$work" "$work/pg" "$work/pgsock" && chmod 755 "$work"
  as_pg "$pg_bin/initdb" -D "$work/pg" -A trust -U bench >/dev/null
  pg_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  pg_ctl_bin=$pg_bin/pg_ctl
  as_pg "$pg_ctl_bin" -D "$work/pg" -l "$work/pgsock/log" -w \
    -o "-p $pg_port -k $work/pgsock -c listen_addresses=''" start >/dev/null
  for t in big:1000000 big4:$big4_rows; do
    [ "${t#*:}" -gt 0 ] || continue
    as_pg psql -X -q -h "$work/pgsock" -p "$pg_port" -U bench -d postgres -c "create table ${t%%:*} as
      select i as id, (i % 1000)::smallint as grp, ((i * 7 % 100000) / 100.0)::numeric(10,2) as amount,
      i / 3.0::double precision as ratio, ('row ' || i)::varchar(32) as label,
      (timestamp '1970-01-01' + (1600000000 + i * 30::bigint) * interval '1 second') as created
      from generate_series(1, ${t#*:}) as i" -c "vacuum analyze ${t%%:*}" >/dev/null
  done
fi

# --- the interleaved runs --------------------------------------------------------------------
runner=()
[ "$(id -u)" -eq 0 ] && runner=("$(command -v runuser)" -u postgres --)
python3 - "$runs" "$sizes" "$bin/vornsql" "$port" "$password" "$work" "${pg_port:-}" "$(command -v psql || true)" "${runner[@]}" <<'PY'
import os, statistics, sys, time
runs, sizes, vornsql, port, password, work, pg_port, psql = sys.argv[1:9]
runner = sys.argv[9:]
runs = int(runs)

def query(n):
    if n <= 1000000:
        return "demo", "big", "select * from big" + ("" if n == 1000000 else f" where id <= {n}")
    return "listing", "big4", "select * from big4" + ("" if n == 4000000 else f" where id <= {n}")

cases = []  # (rows, label, argv, stdin file)
for n in (int(x) for x in sizes.split(",")):
    db, _, q = query(n)
    script = os.path.join(work, f"list{n}.sql")
    with open(script, "w") as f:
        f.write(q + ";\nexit\n")
    for mode, label in (("NSSL", "vornsql"), ("ssl", "vornsql ssl")):
        cases.append((n, label, [vornsql, mode, "127.0.0.1", port, db, "bench", password], script))
    if pg_port:
        cases.append((n, "psql -A", runner + [psql, "-X", "-A", "-h", os.path.join(work, "pgsock"),
                                              "-p", pg_port, "-U", "bench", "-d", "postgres", "-c", q], os.devnull))

def run_once(argv, infile):
    t0 = time.monotonic()
    pid = os.fork()
    if pid == 0:
        fd = os.open(infile, os.O_RDONLY); os.dup2(fd, 0)
        out = os.open(os.devnull, os.O_WRONLY); os.dup2(out, 1)
        os.execv(argv[0], argv)
    _, status, ru = os.wait4(pid, 0)
    dt = time.monotonic() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"bench: {' '.join(argv[:2])} failed with status {status}")
    return dt, ru.ru_maxrss

walls = {i: [] for i in range(len(cases))}
peaks = {i: 0 for i in range(len(cases))}
for n in sorted({c[0] for c in cases}):   # one size at a time, its programs interleaved
    idx = [i for i, c in enumerate(cases) if c[0] == n]
    run_once(cases[idx[0]][2], cases[idx[0]][3])  # warms the page cache for this size
    for r in range(runs):
        for i in idx[r % len(idx):] + idx[:r % len(idx)]:  # rotate the order from round to round
            dt, rss = run_once(cases[i][2], cases[i][3])
            walls[i].append(dt)
            peaks[i] = max(peaks[i], rss)

print(f"\nlisting to /dev/null, median of {runs} interleaved runs; peak = largest maximum RSS of any run")
print(f"{'rows':>9}  {'program':<12} {'wall s':>8} {'vs psql':>8} {'rows/s':>12} {'peak MiB':>9}")
for n in sorted({c[0] for c in cases}):
    med = {c[1]: statistics.median(walls[i]) for i, c in enumerate(cases) if c[0] == n}
    for i, c in enumerate(cases):
        if c[0] != n:
            continue
        m = med[c[1]]
        ratio = f"{m / med['psql -A']:.2f}x" if "psql -A" in med else "-"
        print(f"{n:>9}  {c[1]:<12} {m:>8.3f} {ratio:>8} {n / m:>12,.0f} {peaks[i] / 1024:>9.1f}")
PY
