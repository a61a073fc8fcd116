#!/usr/bin/env bash
# ternhttpd beside nginx on the same machine in one run, both serving the
# same document tree on loopback ports: a 1 KiB static file, one request per
# connection (wrk with "Connection: close"; ternhttpd speaks HTTP/1.0 and
# closes anyway), and a 10 MB file. nginx is configured alike: 2 workers,
# access log off. The 1 KiB measurement runs ROUNDS times, ternhttpd and
# nginx back to back in each round, so both see the same load of the
# machine; the figures are the medians, the ratios the medians of each
# round's ratios. Prints requests/s, p50/p99 latency, MB/s, the ratios and
# whether the goals (>= 0.8 of nginx's requests/s, p99 at most 2x) are met.
#   ternhttpd_bench.sh TERNHTTPD SERVERAPP [SECONDS] [CONNECTIONS] [ROUNDS]
# The server-application stand-in runs beside ternhttpd in a private IPC
# namespace (unshare --ipc), so no other channel is touched.
set -euo pipefail
if [ -z "${TERNHTTPD_BENCH_NS:-}" ]; then
  exec unshare --ipc env TERNHTTPD_BENCH_NS=1 "$0" "$@"
fi
ternhttpd=$(realpath "$1")
serverapp=$(realpath "$2")
secs=${3:-10}
conns=${4:-8}
rounds=${5:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/websbench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/cb" "$work/nginx" "$work/root"
head -c 1024 /dev/urandom | base64 -w 64 | head -c 1024 > "$work/cb/1k.html"
head -c 10000000 /dev/urandom > "$work/cb/10m.txt"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "port $1 does not answer" >&2
  return 1
}

"$serverapp" > "$work/serverapp.log" 2>&1 &
pids+=($!)
tport=$(free_port)
(cd "$work" && VRL_ROOT="$work/root" exec "$ternhttpd" 0 127.0.0.1 "$tport") > "$work/ternhttpd.log" 2>&1 &
pids+=($!)
tpid=$!

nport=$(free_port)
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
$user_line
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/client_body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { text/html html; text/plain txt; }
  server {
    listen 127.0.0.1:$nport;
    root $work/cb;
  }
}
CONF
nginx -p "$work/nginx/" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids+=($!)
npid=$!
wait_port "$tport"
wait_port "$nport"

# wrk figures of one run: requests/s, p50 and p99 in milliseconds, MB/s.
measure() { # url connections threads
  wrk -t"$3" -c"$2" -d"${secs}s" --latency -H "Connection: close" "$1" 2>&1 | python3 -c '
import re, sys
text = sys.stdin.read()
def ms(v, unit):
    return float(v) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
rps = re.search(r"Requests/sec:\s+([\d.]+)", text)
p50 = re.search(r"50%\s+([\d.]+)(us|ms|s)", text)
p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", text)
tr = re.search(r"Transfer/sec:\s+([\d.]+)(B|KB|MB|GB)", text)
errs = re.search(r"Socket errors:.*|Non-2xx.*", text)
mb = float(tr.group(1)) * {"B": 1e-6, "KB": 1e-3, "MB": 1.0, "GB": 1e3}[tr.group(2)] * 1.048576 if tr else 0.0
done = re.search(r"(\d+) requests in", text)
print("%.0f %.3f %.3f %.1f %s" % (float(rps.group(1)), ms(*p50.groups()), ms(*p99.groups()), mb, done.group(1)))
if errs:
    print("  (" + errs.group(0).strip() + ")", file=sys.stderr)
'
}

# CPU time (user + system, clock ticks) of the processes given and their
# children: what serving cost, whatever else the machine runs meanwhile.
cpu_ticks() {
  local sum=0 p
  for p in "$@" $(pgrep -P "$1" || true); do
    [ -r "/proc/$p/stat" ] || continue
    sum=$((sum + $(sed 's/.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
  done
  echo "$sum"
}
hz=$(getconf CLK_TCK)
# Microseconds of server CPU per request: measure with the server's pid.
measure_cpu() { # url connections threads pid
  local before after rps p50 p99 mb n
  before=$(cpu_ticks "$4")
  read -r rps p50 p99 mb n < <(measure "$1" "$2" "$3")
  after=$(cpu_ticks "$4")
  echo "$rps $p50 $p99 $mb $(( (after - before) * 1000000 / hz / (n > 0 ? n : 1) ))"
}

# Warm both up (page cache, first connections).
measure "http://127.0.0.1:$tport/1k.html" 2 1 > /dev/null
measure "http://127.0.0.1:$nport/1k.html" 2 1 > /dev/null

: > "$work/rounds.txt"
for round in $(seq "$rounds"); do
  read -r t_rps t_p50 t_p99 _ t_cpu < <(measure_cpu "http://127.0.0.1:$tport/1k.html" "$conns" 2 "$tpid")
  read -r n_rps n_p50 n_p99 _ n_cpu < <(measure_cpu "http://127.0.0.1:$nport/1k.html" "$conns" 2 "$npid")
  echo "$t_rps $t_p50 $t_p99 $t_cpu $n_rps $n_p50 $n_p99 $n_cpu" >> "$work/rounds.txt"
done
read -r _ _ _ t_mb _ < <(measure "http://127.0.0.1:$tport/10m.txt" 2 1)
read -r _ _ _ n_mb _ < <(measure "http://127.0.0.1:$nport/10m.txt" 2 1)

echo "1 KiB static file, one request per connection, $conns connections, ${secs}s each, $rounds rounds, $(nproc) cores:"
python3 - "$work/rounds.txt" <<'PY'
import statistics, sys
rows = [list(map(float, line.split())) for line in open(sys.argv[1]) if line.strip()]
fmt = "  %-7s %8s %7s %8s %6s   %8s %7s %8s %6s   %6s %6s %6s"
num = "  %-7s %8.0f %7.3f %8.3f %6.0f   %8.0f %7.3f %8.3f %6.0f   %6.2f %6.2f %6.2f"
print(fmt % ("", "ternhttpd", "", "", "", "nginx", "", "", "", "ratio", "", ""))
print(fmt % ("round", "req/s", "p50 ms", "p99 ms", "us/req", "req/s", "p50 ms", "p99 ms", "us/req", "req/s", "p99",
             "us/req"))
ratios = []
for i, (trps, tp50, tp99, tcpu, nrps, np50, np99, ncpu) in enumerate(rows, 1):
    ratios.append((trps / nrps, tp99 / np99, tcpu / ncpu if ncpu else 0.0))
    print(num % (str(i), trps, tp50, tp99, tcpu, nrps, np50, np99, ncpu, *ratios[-1]))
med = [statistics.median(col) for col in zip(*rows)]
rate, p99, cpu = (statistics.median(col) for col in zip(*ratios))
print(num % ("median", *med, rate, p99, cpu))
print("  ratio ternhttpd/nginx: req/s %.2f (goal >= 0.8: %s), p99 %.2f (goal <= 2.0: %s)" %
      (rate, "met" if rate >= 0.8 else "NOT met", p99, "met" if p99 <= 2.0 else "NOT met"))
print("  us/req: server CPU (user + system) per request; on a loaded machine it is steadier than req/s")
PY
echo "10 MB file, 2 connections:"
printf '  ternhttpd %8s MB/s\n  nginx     %8s MB/s\n' "$t_mb" "$n_mb"
python3 -c "print('  ratio ternhttpd/nginx: %.2f' % ($t_mb / $n_mb))"
