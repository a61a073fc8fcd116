#!/usr/bin/env python3
"""livemon_hls_bench.py - one engine monitoring many live HLS channels.

ffmpeg writes one live channel of four variants (2 s segments); nginx serves
it on loopback under CHANNELS names; one livemon engine monitors them all.
Figures, per round: the round period against the configured sleep, the
processing time (first channel started to last channel done) and the
engine's CPU time. Their anchor is one curl run of the same transfers the
engine makes in a round (per channel the master playlist twice - type
detection and the handler - then each profile's media playlist and one
chunk): its wall time beside the processing time, its CPU time (user +
system) beside the engine's, each with the ratio.

Usage: bench/livemon_hls_bench.py [build-dir] [--channels N] [--rounds N] [--sleep S] [--per-round]
Everything runs under a private VRL_ROOT that is removed afterwards.
"""

import argparse
import ctypes
import os
import re
import resource
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

from loopback import free_port

KBPS = [150, 300, 600, 1000]
MAX_CHANNELS = 100
SIZES = ["160x90", "256x144", "320x180", "384x216"]


def start_encoder(out, log):
    args = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "warning",
            "-re", "-f", "lavfi", "-i", "testsrc2=size=384x216:rate=25",
            "-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]
    for _ in KBPS:
        args += ["-map", "0:v", "-map", "1:a"]
    args += ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
             "-g", "50", "-keyint_min", "50", "-sc_threshold", "0"]
    for i, (k, size) in enumerate(zip(KBPS, SIZES)):
        w, h = size.split("x")
        args += [f"-filter:v:{i}", f"scale={w}:{h}", f"-b:v:{i}", f"{k}k", f"-maxrate:v:{i}", f"{k}k",
                 f"-bufsize:v:{i}", f"{k}k"]
    stream_map = " ".join(f"v:{i},a:{i}" for i in range(len(KBPS)))
    args += ["-c:a", "aac", "-b:a", "48k", "-ac", "1",
             "-f", "hls", "-hls_time", "2", "-hls_list_size", "6",
             "-hls_flags", "independent_segments+delete_segments",
             "-master_pl_name", "master.m3u8", "-var_stream_map", stream_map,
             "-hls_segment_filename", f"{out}/stream_%v_%05d.ts", f"{out}/stream_%v.m3u8"]
    return subprocess.Popen(args, stdout=log, stderr=log, stdin=subprocess.DEVNULL)


def start_nginx(root, www, port):
    conf = f"""daemon off;
master_process off;
worker_processes 1;
pid {root}/nginx/nginx.pid;
error_log {root}/nginx/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  keepalive_timeout 65;
  client_body_temp_path {root}/nginx/body;
  proxy_temp_path {root}/nginx/proxy;
  fastcgi_temp_path {root}/nginx/fastcgi;
  uwsgi_temp_path {root}/nginx/uwsgi;
  scgi_temp_path {root}/nginx/scgi;
  types {{ application/vnd.apple.mpegurl m3u8; video/mp2t ts; }}
  server {{ listen 127.0.0.1:{port}; root {www}; }}
}}
"""
    os.makedirs(f"{root}/nginx", exist_ok=True)
    with open(f"{root}/nginx/nginx.conf", "w") as f:
        f.write(conf)
    return subprocess.Popen(["nginx", "-p", f"{root}/nginx/", "-c", f"{root}/nginx/nginx.conf",
                             "-e", f"{root}/nginx/error.log"], stdin=subprocess.DEVNULL)


def write_channel_list(root, port, channels, sleep):
    os.makedirs(f"{root}/run/vrl", exist_ok=True)
    lines = [f'<channel_list sleep="{sleep}">']
    for i in range(channels):
        lines.append(f'<ottChannel engine="1" id="{i}" name="bench {i}" '
                     f'address="http://127.0.0.1:{port}/ch{i:02d}/master.m3u8"/>')
    lines.append("</channel_list>")
    with open(f"{root}/run/vrl/ottlist.xml", "w") as f:
        f.write("\n".join(lines) + "\n")


def read_doc(path, round_time=False):
    """(roundcount, active) of a status document, with its roundTime (-1 when
    absent) as a third item if asked, or None while unreadable."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return None
    rc = re.search(r"<roundcount>(\d+)</roundcount>", text)
    active = re.search(r"<stream[^>]*>.*?<active>(true|false)</active>", text, re.S)
    if not rc or not active:
        return None
    if not round_time:
        return int(rc.group(1)), active.group(1) == "true"
    rt = re.search(r"<roundTime>(\d+)</roundTime>", text)
    return int(rc.group(1)), active.group(1) == "true", int(rt.group(1)) if rt else -1


def cpu_seconds(pid):
    """User plus system CPU of a running process: from the scheduler's
    nanosecond count where the kernel keeps one, else from clock ticks."""
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            return int(f.read().split()[0]) / 1e9
    except (OSError, ValueError, IndexError):
        pass
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class DirWatch:
    """Names of the files closed after writing in a directory (inotify), so
    that a round's first and last status writes are seen when they happen,
    however short the round; None when the kernel offers no inotify."""
    IN_CLOSE_WRITE = 0x8

    def __init__(self, path):
        self.fd = -1
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
            if fd >= 0 and libc.inotify_add_watch(fd, path.encode(), self.IN_CLOSE_WRITE) >= 0:
                self.fd = fd
            elif fd >= 0:
                os.close(fd)
        except (OSError, AttributeError):
            pass

    def names(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return []
        data = os.read(self.fd, 65536)
        names, at = [], 0
        while at + 16 <= len(data):
            _, _, _, length = struct.unpack_from("iIII", data, at)
            names.append(data[at + 16:at + 16 + length].split(b"\0", 1)[0].decode())
            at += 16 + length
        return names

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)


def watch_rounds(state, channels, rounds, pid, timeout):
    """Start and end times of rounds, and the engine's CPU over them: a
    round starts with the first write of the first channel's status
    document that carries its number and ends with the first write of the
    last channel's document that shows it idle in that round."""
    first, last = "ott0.xml", f"ott{channels - 1}.xml"
    starts, ends = {}, {}
    cpu = {}
    deadline = time.time() + timeout
    while not os.path.exists(f"{state}/{first}"):  # the engine made its state directory anew
        if time.time() > deadline:
            return starts, ends, cpu
        time.sleep(0.05)
    watch = DirWatch(state)
    try:
        while time.time() < deadline:
            changed = watch.names(0.5) if watch.fd >= 0 else [first, last]
            now = time.time()
            if first in changed:
                a = read_doc(f"{state}/{first}")
                if a and a[0] not in starts and (watch.fd >= 0 or a[1]):
                    starts[a[0]] = now
                    cpu[a[0]] = cpu_seconds(pid)
            if last in changed:
                b = read_doc(f"{state}/{last}")
                if b and not b[1] and b[0] not in ends:
                    ends[b[0]] = now
            done = [r for r in starts if r in ends and r > 1]
            if len(done) >= rounds and max(starts) > max(done):
                break
            if watch.fd < 0:
                time.sleep(0.01)
    finally:
        watch.close()
    return starts, ends, cpu


def one_round_urls(www, port, channels):
    """The engine's transfers of one round, in its order."""
    urls = []
    for i in range(channels):
        base = f"http://127.0.0.1:{port}/ch{i:02d}"
        urls += [f"{base}/master.m3u8"] * 2  # type detection, then the handler
        for v in range(len(KBPS)):
            urls.append(f"{base}/stream_{v}.m3u8")
            with open(f"{www}/live/stream_{v}.m3u8") as f:
                segments = [l.strip() for l in f if l.strip() and not l.startswith("#")]
            urls.append(f"{base}/{segments[-2]}")
    return urls


def children_cpu():
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def curl_run(urls):
    """Wall seconds, CPU seconds and body bytes of one curl run over urls."""
    args = ["curl", "-s", "-w", "%{size_download}\n"]
    for u in urls:
        args += ["-o", "/dev/null", u]
    cpu0 = children_cpu()
    t0 = time.time()
    out = subprocess.run(args, capture_output=True, text=True, check=False)
    took = time.time() - t0
    return took, children_cpu() - cpu0, sum(int(x) for x in out.stdout.split())


def ratio(value, anchor):
    return f"{value / anchor:5.1f}x" if anchor > 0 else "    -"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--channels", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=8)
    ap.add_argument("--sleep", type=int, default=4)
    ap.add_argument("--per-round", action="store_true", help="print every round's figures")
    args = ap.parse_args()
    if not 1 <= args.channels <= MAX_CHANNELS:
        sys.exit(f"--channels: 1 to {MAX_CHANNELS} (an engine's channel ids are 0..{MAX_CHANNELS - 1})")
    livemon = os.path.abspath(f"{args.build}/engine/livemon")
    if not os.access(livemon, os.X_OK):
        sys.exit(f"{livemon} is missing: build first")

    root = tempfile.mkdtemp(prefix="vrl-bench.")
    www = f"{root}/www"
    os.makedirs(f"{www}/live")
    os.makedirs(f"{root}/var/opt/vrl")
    procs = []
    try:
        log = open(f"{root}/ffmpeg.log", "w")
        procs.append(start_encoder(f"{www}/live", log))
        for i in range(args.channels):
            os.symlink("live", f"{www}/ch{i:02d}")
        port = free_port()
        procs.append(start_nginx(root, www, port))
        while not all(os.path.exists(f"{www}/live/stream_{v}.m3u8") for v in range(len(KBPS))):
            time.sleep(0.2)
        time.sleep(4.5)  # a few segments in every playlist
        write_channel_list(root, port, args.channels, args.sleep)
        env = dict(os.environ, VRL_ROOT=root)
        engine_log = open(f"{root}/livemon.log", "w")
        engine = subprocess.Popen([livemon, "1", "1"], env=env, stdout=engine_log, stderr=engine_log)
        procs.append(engine)
        starts, ends, cpu = watch_rounds(f"{root}/var/opt/vrl/ott1", args.channels, args.rounds,
                                         engine.pid, timeout=args.rounds * (args.sleep + 30) + 30)
        rounds = sorted(r for r in starts if r in ends and r > 1 and r + 1 in starts)
        if not rounds:
            sys.exit("no complete rounds observed; see " + root)
        periods = [starts[r + 1] - starts[r] for r in rounds]
        processing = [ends[r] - starts[r] for r in rounds]
        cpu_per_round = [cpu[r + 1] - cpu[r] for r in rounds]
        urls = one_round_urls(www, port, args.channels)
        runs = [curl_run(urls) for _ in range(3)]
        curl_wall = min(t for t, _, _ in runs)
        curl_cpu = min(c for _, c, _ in runs)
        transfer_bytes = runs[0][2]
        proc_mean = statistics.mean(processing)
        cpu_mean = statistics.mean(cpu_per_round)

        print(f"livemon HLS bench: {args.channels} channels x {len(KBPS)} profiles, "
              f"sleep {args.sleep} s, {len(rounds)} rounds")
        print(f"  anchor: one curl run of the engine's {len(urls)} transfers of a round "
              f"({transfer_bytes / 1e6:.1f} MB), best of 3")
        print(f"  round period    mean {statistics.mean(periods):6.2f} s   max {max(periods):6.2f} s")
        print(f"  processing      mean {proc_mean:6.3f} s   max {max(processing):6.3f} s"
              f"   curl {curl_wall:6.3f} s   ratio {ratio(proc_mean, curl_wall)}")
        print(f"  engine CPU      mean {cpu_mean * 1000:6.0f} ms  max {max(cpu_per_round) * 1000:6.0f} ms"
              f"   curl {curl_cpu * 1000:6.0f} ms  ratio {ratio(cpu_mean, curl_cpu)}")
        if args.per_round:
            print("  round   period s   processing s   CPU ms")
            for r, period, took, used in zip(rounds, periods, processing, cpu_per_round):
                print(f"  {r:5d}   {period:8.2f}   {took:12.3f}   {used * 1000:6.0f}")
            kept = max(processing) < args.sleep
            print(f"  every round done within its {args.sleep} s: {'yes' if kept else 'NO'}")
    finally:
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
