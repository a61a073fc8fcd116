#!/usr/bin/env python3
"""ten_engines.py - a full appliance: ten livemon engines, 100 HLS channels each.

A short stretch of four small variants is encoded once (ffmpeg, 2 s
segments); a writer thread then plays it as a live stream: every 2 s each
variant's playlist slides on by one segment (a sliding window of 6, new
segment names hard-linked to the encoded ones, so chunks cost no encoding).
nginx serves it under 1,000 channel names on loopback; engines 1..10 each
monitor their own 100 of them (ids 0..99) with a 15 s round.

Figures per engine, from its status documents (inotify): the processing time
of every round (first channel started to last channel idle), the slack
against the round time, the engine's own round time field, CPU per round and
RSS. Judged: every round of every engine done within its round time.

Usage: bench/ten_engines.py [build-dir] [--minutes M] [--engines N] [--channels N] [--sleep S]
Everything runs under a private VRL_ROOT that is removed afterwards.
"""

import argparse
import ctypes
import os
import re
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

from livemon_hls_bench import cpu_seconds, read_doc, start_nginx
from loopback import free_port

# Small chunks: 2 s at these rates (with audio and TS overhead) are about 30-65 kB.
KBPS = [48, 80, 120, 160]
SIZES = ["128x72", "160x90", "192x108", "256x144"]
SEGMENT = 2.0
WINDOW = 6
ENCODED = 15  # segments encoded once and replayed in a loop


def encode_source(out, log):
    """ENCODED segments of every variant, as fast as ffmpeg goes."""
    seconds = int(ENCODED * SEGMENT)
    args = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "warning",
            "-f", "lavfi", "-i", f"testsrc2=size=256x144:rate=25:duration={seconds}",
            "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={seconds}"]
    for _ in KBPS:
        args += ["-map", "0:v", "-map", "1:a"]
    args += ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
             "-g", "50", "-keyint_min", "50", "-sc_threshold", "0"]
    for i, (k, size) in enumerate(zip(KBPS, SIZES)):
        w, h = size.split("x")
        args += [f"-filter:v:{i}", f"scale={w}:{h}", f"-b:v:{i}", f"{k}k", f"-maxrate:v:{i}", f"{k}k",
                 f"-bufsize:v:{i}", f"{k}k"]
    stream_map = " ".join(f"v:{i},a:{i}" for i in range(len(KBPS)))
    args += ["-c:a", "aac", "-b:a", "32k", "-ac", "1",
             "-f", "hls", "-hls_time", str(int(SEGMENT)), "-hls_list_size", "0",
             "-var_stream_map", stream_map,
             "-hls_segment_filename", f"{out}/src_%v_%05d.ts", f"{out}/src_%v.m3u8"]
    subprocess.run(args, stdout=log, stderr=log, stdin=subprocess.DEVNULL, check=True)


class LivePlaylists(threading.Thread):
    """Slides every variant's playlist on by one segment every SEGMENT seconds."""

    def __init__(self, live):
        super().__init__(daemon=True)
        self.live = live
        self.stop = threading.Event()
        self.seq = 0
        self.sizes = []
        for v in range(len(KBPS)):
            self.sizes += [os.path.getsize(f"{live}/src_{v}_{i:05d}.ts") for i in range(ENCODED)]
        with open(f"{live}/master.m3u8.tmp", "w") as f:
            f.write("#EXTM3U\n#EXT-X-VERSION:3\n")
            for v, (k, size) in enumerate(zip(KBPS, SIZES)):
                f.write(f"#EXT-X-STREAM-INF:BANDWIDTH={(k + 32) * 1000},RESOLUTION={size}\n"
                        f"stream_{v}.m3u8\n")
        os.replace(f"{live}/master.m3u8.tmp", f"{live}/master.m3u8")
        for _ in range(WINDOW):
            self.step()

    def step(self):
        n = self.seq
        for v in range(len(KBPS)):
            os.link(f"{self.live}/src_{v}_{n % ENCODED:05d}.ts", f"{self.live}/seg_{v}_{n}.ts")
            first = max(0, n - WINDOW + 1)
            lines = ["#EXTM3U", "#EXT-X-VERSION:3", f"#EXT-X-TARGETDURATION:{int(SEGMENT)}",
                     f"#EXT-X-MEDIA-SEQUENCE:{first}"]
            for s in range(first, n + 1):
                lines += [f"#EXTINF:{SEGMENT:.3f},", f"seg_{v}_{s}.ts"]
            tmp = f"{self.live}/stream_{v}.m3u8.tmp"
            with open(tmp, "w") as f:
                f.write("\n".join(lines) + "\n")
            os.replace(tmp, f"{self.live}/stream_{v}.m3u8")
            # Gone from the playlist a while ago: nobody asks for it any more.
            old = n - 3 * WINDOW
            if old >= 0:
                try:
                    os.unlink(f"{self.live}/seg_{v}_{old}.ts")
                except OSError:
                    pass
        self.seq += 1

    def run(self):
        next_t = time.monotonic() + SEGMENT
        while not self.stop.wait(max(0.0, next_t - time.monotonic())):
            self.step()
            next_t += SEGMENT


class Watch:
    """Status documents closed after writing, in many directories (inotify)."""
    IN_CLOSE_WRITE, IN_MOVED_TO = 0x8, 0x80

    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            sys.exit("inotify is not available")
        self.dirs = {}

    def add(self, key, path):
        wd = self.libc.inotify_add_watch(self.fd, path.encode(), self.IN_CLOSE_WRITE | self.IN_MOVED_TO)
        if wd < 0:
            sys.exit(f"inotify_add_watch {path} failed")
        self.dirs[wd] = key

    def events(self, timeout):
        """[(key, name)] of what was written within timeout seconds."""
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return []
        try:
            data = os.read(self.fd, 1 << 20)
        except BlockingIOError:
            return []
        out, at = [], 0
        while at + 16 <= len(data):
            wd, _, _, length = struct.unpack_from("iIII", data, at)
            name = data[at + 16:at + 16 + length].split(b"\0", 1)[0].decode()
            if wd in self.dirs:
                out.append((self.dirs[wd], name))
            at += 16 + length
        return out

    def close(self):
        os.close(self.fd)


def schedstat(pid):
    """(on-CPU seconds, seconds waited runnable on a run queue) of a running process."""
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            run, wait = f.read().split()[:2]
        return int(run) / 1e9, int(wait) / 1e9
    except (OSError, ValueError):
        return cpu_seconds(pid), 0.0


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--engines", type=int, default=10)
    ap.add_argument("--channels", type=int, default=100)
    ap.add_argument("--sleep", type=int, default=15)
    ap.add_argument("--stagger", type=float, default=1.5, help="seconds between engine starts")
    ap.add_argument("--per-round", action="store_true", help="print every round of every engine")
    args = ap.parse_args()
    livemon = os.path.abspath(f"{args.build}/engine/livemon")
    if not os.access(livemon, os.X_OK):
        sys.exit(f"{livemon} is missing: build first")

    root = tempfile.mkdtemp(prefix="vrl-ten.")
    www = f"{root}/www"
    live = f"{www}/live"
    os.makedirs(live)
    os.makedirs(f"{root}/var/opt/vrl")
    os.makedirs(f"{root}/run/vrl")
    procs = []
    writer = None
    try:
        with open(f"{root}/ffmpeg.log", "w") as log:
            encode_source(live, log)
        writer = LivePlaylists(live)
        writer.start()
        for e in range(1, args.engines + 1):
            for i in range(args.channels):
                os.symlink("live", f"{www}/e{e}c{i}")
        port = free_port()
        procs.append(start_nginx(root, www, port))
        lines = [f'<channel_list sleep="{args.sleep}">']
        for e in range(1, args.engines + 1):
            for i in range(args.channels):
                lines.append(f'<ottChannel engine="{e}" id="{i}" name="e{e} c{i}" '
                             f'address="http://127.0.0.1:{port}/e{e}c{i}/master.m3u8"/>')
        lines.append("</channel_list>")
        with open(f"{root}/run/vrl/ottlist.xml", "w") as f:
            f.write("\n".join(lines) + "\n")
        time.sleep(1)

        env = dict(os.environ, VRL_ROOT=root)
        engines = {}
        dirs = {e: f"{root}/var/opt/vrl/ott{e}" for e in range(1, args.engines + 1)}
        first, last = "ott0.xml", f"ott{args.channels - 1}.xml"
        watch = Watch()
        t_start = time.time()
        for e in range(1, args.engines + 1):
            elog = open(f"{root}/livemon{e}.log", "w")
            p = subprocess.Popen([livemon, "1", str(e)], env=env, stdout=elog, stderr=elog)
            procs.append(p)
            engines[e] = p
            time.sleep(args.stagger)
        # Each engine makes its state directory anew: watched once it is there.
        for e in engines:
            while not os.path.exists(f"{dirs[e]}/{first}"):
                if engines[e].poll() is not None or time.time() > t_start + 120:
                    sys.exit(f"engine {e} wrote no status document; see {root}")
                time.sleep(0.05)
            watch.add(e, dirs[e])
        starts = {e: {} for e in engines}   # round -> time
        ends = {e: {} for e in engines}
        cpu = {e: {} for e in engines}      # round -> CPU seconds at its start
        rss = {e: [] for e in engines}
        rtime = {e: {} for e in engines}    # round -> the engine's roundTime field
        sched0 = {e: {} for e in engines}   # round -> (CPU, run-queue wait) at its start
        parts = {e: {} for e in engines}    # round -> (CPU, run-queue wait) over its processing
        load = {e: {} for e in engines}     # round -> 1-minute load average at its end
        deadline = t_start + args.minutes * 60
        watched_from = {}                   # engine -> round under way when its watch began
        while time.time() < deadline:
            for e, name in watch.events(0.5):
                now = time.time()
                if name == first:
                    doc = read_doc(f"{dirs[e]}/{first}", round_time=True)
                    # The round under way when the watch began may show only its idle
                    # rewrite after the wait: measured are the rounds after it. A quick
                    # first channel may already read idle at its round's first write.
                    if doc and e not in watched_from:
                        watched_from[e] = doc[0]
                    if doc and doc[0] > watched_from[e] and doc[0] not in starts[e]:
                        starts[e][doc[0]] = now
                        cpu[e][doc[0]] = cpu_seconds(engines[e].pid)
                        sched0[e][doc[0]] = schedstat(engines[e].pid)
                        rss[e].append(rss_kb(engines[e].pid))
                if name == last:
                    doc = read_doc(f"{dirs[e]}/{last}", round_time=True)
                    if doc and not doc[1] and doc[0] in starts[e] and doc[0] not in ends[e]:
                        ends[e][doc[0]] = now
                        if doc[0] in sched0[e]:
                            run, wait = schedstat(engines[e].pid)
                            parts[e][doc[0]] = (run - sched0[e][doc[0]][0], wait - sched0[e][doc[0]][1])
                        load[e][doc[0]] = os.getloadavg()[0]
                    if doc and not doc[1]:
                        rtime[e][doc[0]] = doc[2]
            dead = [e for e, p in engines.items() if p.poll() is not None]
            if dead:
                sys.exit(f"engines {dead} stopped; see {root}")
        watch.close()

        print(f"ten engines bench: {args.engines} engines x {args.channels} channels x {len(KBPS)} profiles "
              f"(HLS, 2 s chunks of {min(writer.sizes) // 1000}-{max(writer.sizes) // 1000} kB), "
              f"sleep {args.sleep} s, {args.minutes:g} minutes, engines started {args.stagger:g} s apart")
        print("  engine  rounds  processing s mean / max   slack s min   roundTime max   CPU ms/round mean / max"
              "   RSS MB max")
        all_kept = True
        all_proc, all_cpu = [], []
        waits = []  # (on CPU, run-queue wait, processing) of every round
        for e in engines:
            # Round 1 carries the start; judged are the rounds whose start and end were both seen.
            rounds = sorted(r for r in starts[e] if r in ends[e] and r > 1)
            proc = [ends[e][r] - starts[e][r] for r in rounds]
            used = [cpu[e][r + 1] - cpu[e][r] for r in rounds if r + 1 in cpu[e]]
            rts = [rtime[e][r] for r in rounds if r in rtime[e]]
            if not proc:
                print(f"  {e:6d}  no complete round")
                all_kept = False
                continue
            kept = max(proc) < args.sleep and (not rts or max(rts) <= args.sleep)
            all_kept = all_kept and kept
            all_proc += proc
            all_cpu += used
            print(f"  {e:6d}  {len(rounds):6d}  {statistics.mean(proc):12.2f} / {max(proc):6.2f}"
                  f"   {args.sleep - max(proc):11.2f}   {max(rts) if rts else -1:13d}"
                  f"   {statistics.mean(used) * 1000 if used else 0:12.0f} / {max(used) * 1000 if used else 0:5.0f}"
                  f"   {max(rss[e]) / 1024:10.1f}")
            if args.per_round:
                print("          round  processing s  on CPU s  run-queue wait s  blocked s  roundTime  load")
                for r, took in zip(rounds, proc):
                    run, wait = parts[e].get(r, (0.0, 0.0))
                    print(f"          {r:5d}  {took:12.2f}  {run:8.2f}  {wait:16.2f}  {took - run - wait:9.2f}"
                          f"  {rtime[e].get(r, -1):9d}  {load[e].get(r, 0):4.1f}")
            waits += [parts[e][r] + (ends[e][r] - starts[e][r],) for r in rounds if r in parts[e]]
        if all_proc:
            print(f"  all     processing mean {statistics.mean(all_proc):.2f} s, max {max(all_proc):.2f} s, "
                  f"slack min {args.sleep - max(all_proc):.2f} s; CPU per engine-round mean "
                  f"{statistics.mean(all_cpu) * 1000 if all_cpu else 0:.0f} ms")
        if waits:
            # Where the processing time of the slowest rounds went: on the CPU, waiting for
            # one (the machine's other work), or blocked (network, disk).
            slow = sorted(waits, key=lambda w: w[2])[-max(1, len(waits) // 20):]
            for label, group in (("all rounds", waits), ("slowest 5 %", slow)):
                total = sum(w[2] for w in group) or 1
                print(f"  {label:11s}: processing {statistics.mean(w[2] for w in group):6.2f} s mean; "
                      f"on CPU {100 * sum(w[0] for w in group) / total:4.1f} %, "
                      f"run-queue wait {100 * sum(w[1] for w in group) / total:4.1f} %, "
                      f"blocked {100 * sum(w[2] - w[0] - w[1] for w in group) / total:4.1f} %")
        load = os.getloadavg()
        print(f"  load average at the end: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} cores")
        print(f"  every round of every engine within its {args.sleep} s: {'yes' if all_kept else 'NO'}")
        return 0 if all_kept else 1
    finally:
        if writer:
            writer.stop.set()
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        if os.environ.get("BENCH_KEEP") == "1":
            print(f"  files kept in {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
