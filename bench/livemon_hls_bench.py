#!/usr/bin/env python3
"""livemon_hls_bench.py - one engine monitoring many live HLS channels.

ffmpeg writes one live channel of four variants (2 s segments); nginx serves
it on loopback under CHANNELS names; one livemon engine monitors them all.
Figures, per round: the round period against the configured sleep, the
processing time (first channel started to last channel done), the engine's
CPU time, and as the floor the same transfers (master playlist, media
playlists and one chunk per profile of every channel) made by one curl run.

Usage: bench/livemon_hls_bench.py [build-dir] [--channels N] [--rounds N] [--sleep S]
Everything runs under a private VRL_ROOT that is removed afterwards.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

KBPS = [150, 300, 600, 1000]
SIZES = ["160x90", "256x144", "320x180", "384x216"]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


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


def read_doc(path):
    """(roundcount, active) of a status document, or None while unreadable."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return None
    rc = re.search(r"<roundcount>(\d+)</roundcount>", text)
    active = re.search(r"<stream[^>]*>.*?<active>(true|false)</active>", text, re.S)
    if not rc or not active:
        return None
    return int(rc.group(1)), active.group(1) == "true"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def watch_rounds(state, channels, rounds, pid, timeout):
    """Start and end times of rounds, and the engine's CPU over them."""
    first, last = f"{state}/ott0.xml", f"{state}/ott{channels - 1}.xml"
    starts, ends = {}, {}
    cpu = {}
    deadline = time.time() + timeout
    while time.time() < deadline:
        now = time.time()
        a, b = read_doc(first), read_doc(last)
        if a and a[1] and a[0] not in starts:
            starts[a[0]] = now
            cpu[a[0]] = cpu_seconds(pid)
        if b and not b[1] and b[0] not in ends:
            ends[b[0]] = now
        done = [r for r in starts if r in ends and r > 1]
        if len(done) >= rounds and max(starts) > max(done):
            break
        time.sleep(0.01)
    return starts, ends, cpu


def one_round_urls(www, port, channels):
    urls = []
    for i in range(channels):
        base = f"http://127.0.0.1:{port}/ch{i:02d}"
        urls.append(f"{base}/master.m3u8")
        for v in range(len(KBPS)):
            urls.append(f"{base}/stream_{v}.m3u8")
            with open(f"{www}/live/stream_{v}.m3u8") as f:
                segments = [l.strip() for l in f if l.strip() and not l.startswith("#")]
            urls.append(f"{base}/{segments[-2]}")
    return urls


def curl_floor(urls):
    args = ["curl", "-s", "-w", "%{size_download}\n"]
    for u in urls:
        args += ["-o", "/dev/null", u]
    t0 = time.time()
    out = subprocess.run(args, capture_output=True, text=True, check=False)
    took = time.time() - t0
    return took, sum(int(x) for x in out.stdout.split())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--channels", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=8)
    ap.add_argument("--sleep", type=int, default=4)
    args = ap.parse_args()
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
        floors = [curl_floor(urls) for _ in range(3)]
        floor = min(t for t, _ in floors)
        transfer_bytes = floors[0][1]

        print(f"livemon HLS bench: {args.channels} channels x {len(KBPS)} profiles, "
              f"sleep {args.sleep} s, {len(rounds)} rounds")
        print(f"  round period    mean {statistics.mean(periods):6.2f} s   max {max(periods):6.2f} s")
        print(f"  processing      mean {statistics.mean(processing):6.3f} s   max {max(processing):6.3f} s")
        print(f"  engine CPU      mean {statistics.mean(cpu_per_round) * 1000:6.0f} ms per round")
        print(f"  curl floor      {floor:6.3f} s for the same {len(urls)} transfers "
              f"({transfer_bytes / 1e6:.1f} MB) in one run")
        print(f"  processing / floor  {statistics.mean(processing) / floor:5.1f}x")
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
