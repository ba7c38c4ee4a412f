#!/usr/bin/env bash
# The NTLS figures end to end: vorn-tlcp connect sends a file of 64 MiB (random bytes) to
# vorn-tlcp serve --discard over 127.0.0.1, with ECC-SM2-SM4-GCM-SM3 and with ECC-SM2-SM4-CBC-SM3,
# on each back end (openssl, gcrypt, and best: per operation the faster one, the default). The
# time is the client's whole run, from start to exit: start-up, loading the PKI, the handshake,
# the transfer and the close. Then bench_tlcp's record seal and open rates for both suites.
#
# With --before DIR (a folder holding an older build's vorn-tlcp and, if it has one, bench_tlcp):
# the older client sends to this build's server (on OpenSSL alone; the older server cannot
# discard), and the older bench_tlcp's record rates stand beside these.
#
# Runs are interleaved (each configuration once, then again), and every figure is the median of
# its runs. Not part of CI: it takes a minute or two.
#
#   bench/tlcp.sh [--build DIR] [--before DIR] [--runs N] [--mib N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
before=
runs=7
mib=64
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --before) before=$(cd "$2" && pwd); shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    *) echo "usage: bench/tlcp.sh [--build DIR] [--before DIR] [--runs N] [--mib N]" >&2; exit 2 ;;
  esac
done

if [ ! -x "$build/bin/vorn-tlcp" ] || [ ! -x "$build/bench/bench_tlcp" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target vorn-tlcp bench_tlcp
fi
build=$(cd "$build" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
scripts/make-test-pki "$work/pki" >/dev/null 2>&1
head -c $((mib << 20)) /dev/urandom > "$work/data"

python3 - "$runs" "$mib" "$work" "$build" "$before" <<'PY'
import json, os, statistics, subprocess, sys, time
runs, mib, work, build, before = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
pki = os.path.join(work, "pki", "tlcp")
tool = os.path.join(build, "bin", "vorn-tlcp")
server_files = ["--sign-cert", f"{pki}/srv-sign.crt", "--sign-key", f"{pki}/srv-sign.key",
                "--enc-cert", f"{pki}/srv-enc.crt", "--enc-key", f"{pki}/srv-enc.key"]
client_files = ["--ca", f"{pki}/ca.crt", "--sign-cert", f"{pki}/cli-sign.crt", "--sign-key", f"{pki}/cli-sign.key",
                "--enc-cert", f"{pki}/cli-enc.crt", "--enc-key", f"{pki}/cli-enc.key"]
suites = [("e053", "ECC-SM2-SM4-GCM-SM3"), ("e013", "ECC-SM2-SM4-CBC-SM3")]
# (label, client program, client back end, server back end)
configs = [(b, tool, b, b) for b in ("openssl", "gcrypt", "best")]
if before and os.access(os.path.join(before, "vorn-tlcp"), os.X_OK):
    configs.insert(0, ("before", os.path.join(before, "vorn-tlcp"), None, "openssl"))

def once(client, client_backend, server_backend, suite):
    server = subprocess.Popen([tool, "serve", "127.0.0.1:0", *server_files, "--suite", suite, "--discard",
                               "--backend", server_backend], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = server.stdout.readline().decode()
    if not line.startswith("listening on "):
        sys.exit(f"bench: the server did not start ({line!r})")
    addr = line.split()[-1]
    args = [client, "connect", addr, *client_files, "--suite", suite]
    if client_backend:
        args += ["--backend", client_backend]
    t0 = time.monotonic()
    with open(os.path.join(work, "data"), "rb") as data:
        pid = os.fork()
        if pid == 0:
            os.dup2(data.fileno(), 0)
            null = os.open("/dev/null", os.O_WRONLY)
            os.dup2(null, 1)
            os.dup2(null, 2)
            os.execv(client, args)
        _, status, ru = os.wait4(pid, 0)
    wall = time.monotonic() - t0
    if os.waitstatus_to_exitcode(status) != 0 or server.wait(timeout=30) != 0:
        sys.exit(f"bench: {' '.join(args)} failed")
    return wall, ru.ru_utime + ru.ru_stime

results = {}
for _ in range(runs):
    for suite, _name in suites:
        for label, client, cb, sb in configs:
            results.setdefault((suite, label), []).append(once(client, cb, sb, suite))

size_mb = mib * 1048576 / 1e6
print(f"vorn-tlcp connect -> serve --discard, {mib} MiB over 127.0.0.1, {runs} interleaved runs, medians")
print(f"{'suite':22s} {'back end':9s} {'wall':>8s} {'MB/s':>8s} {'client CPU':>11s} {'vs openssl':>11s}")
for suite, name in suites:
    base = statistics.median(w for w, _ in results[(suite, "openssl")])
    for label, *_ in configs:
        walls = [w for w, _ in results[(suite, label)]]
        cpus = [c for _, c in results[(suite, label)]]
        m = statistics.median(walls)
        print(f"{name:22s} {label:9s} {m:7.3f}s {size_mb / m:8.1f} {statistics.median(cpus):10.3f}s {base / m:10.2f}x")
if before:
    print("  (before: the older vorn-tlcp as the client, this build's server on OpenSSL alone)")

# Record rates: bench_tlcp's RecordSeal and RecordOpen, this build's and the older one's in turn.
def record_rates(binary, filt):
    out = subprocess.run([binary, f"--benchmark_filter={filt}", "--benchmark_min_time=0.3", "--benchmark_format=json"],
                         check=True, capture_output=True).stdout
    rates = {}
    for b in json.loads(out)["benchmarks"]:
        what = "seal" if "Seal" in b["name"] else "open"
        backend = b["name"].split("/")[-1] if b["name"].count("/") >= 2 else "before"
        rates[(b.get("label", ""), what, backend)] = b["bytes_per_second"] / 1e6
    return rates

binaries = [os.path.join(build, "bench", "bench_tlcp")]
if before and os.access(os.path.join(before, "bench_tlcp"), os.X_OK):
    binaries.insert(0, os.path.join(before, "bench_tlcp"))
samples = {}
for _ in range(max(3, runs // 2)):
    for binary in binaries:
        for key, rate in record_rates(binary, "RecordSeal|RecordOpen").items():
            samples.setdefault(key, []).append(rate)
print()
print(f"one 16 KiB record's protection without I/O (bench_tlcp), {max(3, runs // 2)} interleaved runs, medians, MB/s")
print(f"{'suite':22s} {'':5s} " + " ".join(f"{b:>8s}" for b in ("before", "openssl", "gcrypt", "best")))
for _suite, name in suites:
    for what in ("seal", "open"):
        cells = []
        for backend in ("before", "openssl", "gcrypt", "best"):
            v = samples.get((name, what, backend))
            cells.append(f"{statistics.median(v):8.1f}" if v else f"{'-':>8s}")
        print(f"{name:22s} {what:5s} " + " ".join(cells))
PY
