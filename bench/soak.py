#!/usr/bin/env python3
"""soak.py - samples a running demo once a minute and judges it.

Started by bench/soak.sh beside scripts/demo.sh. Every long-running program
of the demo is found through /proc (its environment carries the demo's
VRL_ROOT) and sampled for RSS, open descriptors and threads; beside them
the engine's state directory (files, bytes), the history database (with
its write-ahead log) and the assertion records under the root. The dashboard
is asked for /bin/status and /bin/metrics every 15 s meanwhile, so the web
server and its programs work during the run.

Afterwards: a CSV, a markdown table and a PNG plot. A series is flat when
its least-squares trend over the judged window (after the warm-up) grows by
less than 1 % of its mean; a program restarted (its pid changed) or gone,
or any assertion record, fails the run.

Usage: soak.py --root DIR --minutes M --web-port P --out DIR [--interval S] [--warmup MIN]
"""

import argparse
import csv
import os
import sys
import threading
import time
import urllib.request

# Programs that live for the whole run. trmeter, f4fconv and the dashboard
# programs run per chunk or per request and come and go by design.
LONG_RUNNING = {"livemon", "extractor", "recorder", "ternhttpd", "serverapp", "nginx", "ffmpeg", "python3",
                "ottstatus"}
TRANSIENT = {"trmeter", "f4fconv", "status", "metrics"}


def program_key(pid, comm):
    """A stable name per program: ffmpeg and python3 run more than once."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return comm
    if comm == "ffmpeg":
        for a in reversed(args):
            if "/srv/www/" in a:
                return "ffmpeg:" + a.split("/srv/www/", 1)[1].split("/", 1)[0]
    if comm.startswith("python"):
        for a in args[1:]:
            if a.endswith(".py"):
                return "python3:" + os.path.basename(a)
    return comm


def demo_processes(root):
    """pid -> (key, comm) of every process whose environment carries VRL_ROOT=root."""
    needle = b"VRL_ROOT=" + root.encode() + b"\0"
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if needle not in f.read() + b"\0":
                    continue
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        found[int(entry)] = comm
    return found


def proc_figures(pid):
    """(rss_kb, fds, threads) or None when the process is gone."""
    rss = threads = None
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None
    return rss or 0, fds, threads or 0


def tree_figures(path):
    files = size = 0
    for dirpath, _, names in os.walk(path):
        for n in names:
            try:
                size += os.lstat(os.path.join(dirpath, n)).st_size
                files += 1
            except OSError:
                pass
    return files, size


def file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def count_lines(path):
    try:
        with open(path, "rb") as f:
            return sum(1 for _ in f)
    except OSError:
        return 0


def poll_dashboard(port, stop, counts):
    while not stop.wait(15):
        for prog in ("status", "metrics"):
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/bin/{prog}", timeout=10) as r:
                    r.read()
                counts["ok"] += 1
            except Exception:  # noqa: BLE001 - any failure is counted, the soak goes on
                counts["failed"] += 1


def trend_growth(ts, vs):
    """Growth of the least-squares line over the window, in % of the mean."""
    n = len(vs)
    if n < 2:
        return 0.0
    mt, mv = sum(ts) / n, sum(vs) / n
    den = sum((t - mt) ** 2 for t in ts)
    if den == 0 or mv == 0:
        return 0.0
    slope = sum((t - mt) * (v - mv) for t, v in zip(ts, vs)) / den
    return 100.0 * slope * (ts[-1] - ts[0]) / mv


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--minutes", type=float, required=True)
    ap.add_argument("--web-port", type=int, required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--interval", type=float, default=60.0)
    ap.add_argument("--warmup", type=float, default=None, help="minutes not judged (default 10, a third of short runs)")
    a = ap.parse_args()
    warmup = a.warmup if a.warmup is not None else min(10.0, a.minutes / 3)
    root = a.root
    state_dir = os.path.join(root, "var/opt/vrl/ott1")
    db = os.path.join(root, "var/opt/vrl/history.db")
    asserts = os.path.join(root, "tmp/ASSERTS")

    stop = threading.Event()
    counts = {"ok": 0, "failed": 0}
    poller = threading.Thread(target=poll_dashboard, args=(a.web_port, stop, counts), daemon=True)
    poller.start()

    first_pid = {}     # key -> pid at first sight
    restarts = {}      # key -> pid changes
    gone = set()
    rows = []          # one dict per sample
    columns = []
    t0 = time.monotonic()
    end = t0 + a.minutes * 60
    next_t = t0
    while True:
        now = time.monotonic()
        if now < next_t:
            time.sleep(next_t - now)
        minute = (time.monotonic() - t0) / 60
        row = {"minute": round(minute, 2)}
        procs = demo_processes(root)
        seen = {}
        transient = 0
        for pid, comm in sorted(procs.items()):
            if comm in TRANSIENT:
                transient += 1
                continue
            if comm not in LONG_RUNNING:
                continue
            key = program_key(pid, comm)
            if key in seen:  # two at once: keep them apart
                key = f"{key}#{pid}"
            seen[key] = pid
        for key, pid in seen.items():
            if key not in first_pid:
                first_pid[key] = pid
            elif first_pid[key] != pid:
                restarts[key] = restarts.get(key, 0) + 1
                first_pid[key] = pid
            figs = proc_figures(pid)
            if figs:
                row[f"{key}.rss_kb"], row[f"{key}.fds"], row[f"{key}.threads"] = figs
        for key in first_pid:
            if key not in seen:
                gone.add(key)
        row["state.files"], row["state.bytes"] = tree_figures(state_dir)
        row["db.bytes"] = file_size(db)
        row["db-wal.bytes"] = file_size(db + "-wal")
        row["transient_procs"] = transient
        row["asserts"] = count_lines(asserts)
        for k in row:
            if k not in columns:
                columns.append(k)
        rows.append(row)
        print(f"soak: minute {minute:5.1f}: {len(seen)} programs, state {row['state.files']} files "
              f"{row['state.bytes']} B, db {row['db.bytes']} B + wal {row['db-wal.bytes']} B, asserts {row['asserts']}", flush=True)
        if time.monotonic() >= end - 1:
            break
        next_t += a.interval
    stop.set()

    os.makedirs(a.out, exist_ok=True)
    csv_path = os.path.join(a.out, "soak.csv")
    with open(csv_path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=columns)
        w.writeheader()
        for r in rows:
            w.writerow(r)

    judged = [r for r in rows if r["minute"] >= warmup - 1e-9]
    verdicts = []  # (series, first, last, min, max, growth, flat)
    for col in columns:
        if col in ("minute", "asserts", "transient_procs"):
            continue
        pts = [(r["minute"], r[col]) for r in judged if col in r]
        if not pts:
            continue
        ts, vs = [p[0] for p in pts], [p[1] for p in pts]
        g = trend_growth(ts, vs)
        verdicts.append((col, vs[0], vs[-1], min(vs), max(vs), g, g < 1.0))

    n_asserts = rows[-1]["asserts"] if rows else 0
    all_flat = all(v[6] for v in verdicts)
    ok = all_flat and not restarts and not gone and n_asserts == 0
    md = os.path.join(a.out, "soak.md")
    with open(md, "w") as f:
        f.write(f"# Soak: the demo for {a.minutes:g} minutes\n\n")
        f.write(f"Sampled every {a.interval:g} s ({len(rows)} samples); series judged from minute {warmup:g} "
                f"({len(judged)} samples): flat when the least-squares trend over that window grows by less "
                f"than 1 % of its mean. Dashboard polls (/bin/status, /bin/metrics every 15 s): "
                f"{counts['ok']} answered, {counts['failed']} failed.\n\n")
        f.write(f"- restarts (pid changed): {sum(restarts.values())}"
                f"{' ' + repr(restarts) if restarts else ''}\n")
        f.write(f"- programs gone: {len(gone)}{' ' + ', '.join(sorted(gone)) if gone else ''}\n")
        f.write(f"- assertion records: {n_asserts}\n")
        f.write(f"- verdict: {'PASS' if ok else 'FAIL'}\n\n")
        f.write("| series | at warm-up end | last | min | max | trend growth % | flat |\n")
        f.write("|---|---:|---:|---:|---:|---:|---|\n")
        for col, first, last, lo, hi, g, flat in verdicts:
            f.write(f"| {col} | {first} | {last} | {lo} | {hi} | {g:+.2f} | {'yes' if flat else 'NO'} |\n")
        f.write("\n![soak](soak.png)\n")
    plot(rows, columns, warmup, os.path.join(a.out, "soak.png"))
    with open(md) as f:
        sys.stdout.write(f.read())
    return 0 if ok else 1


def plot(rows, columns, warmup, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("soak: python3-matplotlib is missing, no plot", file=sys.stderr)
        return
    groups = [("RSS (kB)", ".rss_kb"), ("open descriptors", ".fds"), ("threads", ".threads"),
              ("state and database", None)]
    fig, axes = plt.subplots(2, 2, figsize=(14, 9))
    for ax, (title, suffix) in zip(axes.flat, groups):
        if suffix:
            cols = [c for c in columns if c.endswith(suffix)]
        else:
            cols = ["state.files", "state.bytes", "db.bytes", "db-wal.bytes"]
        for c in cols:
            pts = [(r["minute"], r[c]) for r in rows if c in r]
            if not pts:
                continue
            base = next((v for t, v in pts if t >= warmup), pts[0][1]) or 1
            ax.plot([p[0] for p in pts], [p[1] / base for p in pts], label=c.rsplit(".", 1)[0]
                    if suffix else c, linewidth=1)
        ax.axvline(warmup, color="grey", linestyle=":")
        ax.set_title(title + " / value at warm-up end")
        ax.set_xlabel("minute")
        ax.legend(fontsize=6, ncol=2)
        ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=90)


if __name__ == "__main__":
    sys.exit(main())
