#!/usr/bin/env python3
"""Serves a copy of one live HLS rendition with a fault injected now and then.

    faulty_hls.py <source-dir> <playlist> <target-dir> [period]

Follows the live media playlist <source-dir>/<playlist> (as ffmpeg rewrites
it) and keeps <target-dir> a copy of it: the segments, the playlist and a
master playlist "master.m3u8" that names it. Of every `period` segments
(default 10, by media sequence number) the first two lose three packets of
their video PID in a row, so a transport-stream analyser sees a continuity
error; two in a row, so an engine that samples every other chunk meets one.
Runs until killed; files are replaced whole (temporary file and rename)."""
import os
import sys
import time

PACKET = 188


def write_whole(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def drop_packets(ts, count=3):
    """Removes `count` payload-only packets of the busiest PID that follow
    each other on that PID, from the middle of the segment."""
    packets = [ts[i:i + PACKET] for i in range(0, len(ts) - len(ts) % PACKET, PACKET)]
    pids = {}
    for p in packets:
        pid = ((p[1] & 0x1F) << 8) | p[2]
        pids[pid] = pids.get(pid, 0) + 1
    if not pids:
        return ts
    video = max(pids, key=pids.get)
    run = []
    for i in range(len(packets) // 2, len(packets)):
        p = packets[i]
        if ((p[1] & 0x1F) << 8) | p[2] != video:
            continue
        plain = (p[3] & 0x30) == 0x10 and not (p[1] & 0x40)
        run = run + [i] if plain else []
        if len(run) == count:
            break
    if len(run) < count:
        return ts
    return b"".join(p for i, p in enumerate(packets) if i not in run)


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    source, playlist, target = sys.argv[1:4]
    period = int(sys.argv[4]) if len(sys.argv) == 5 else 10
    os.makedirs(target, exist_ok=True)
    write_whole(os.path.join(target, "master.m3u8"),
                ("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=160x90\n%s\n" % playlist).encode())
    copied = set()
    while True:
        try:
            with open(os.path.join(source, playlist), "rb") as f:
                text = f.read().decode()
        except OSError:
            time.sleep(0.5)
            continue
        sequence = 0
        segments = []
        for line in text.splitlines():
            if line.startswith("#EXT-X-MEDIA-SEQUENCE:"):
                sequence = int(line.split(":", 1)[1])
            elif line and not line.startswith("#"):
                segments.append((sequence + len(segments), line))
        complete = True
        for number, name in segments:
            if name in copied:
                continue
            try:
                with open(os.path.join(source, name), "rb") as f:
                    data = f.read()
            except OSError:
                complete = False
                break
            if number % period < 2:
                data = drop_packets(data)
            write_whole(os.path.join(target, name), data)
            copied.add(name)
        if complete:
            write_whole(os.path.join(target, playlist), text.encode())
            live = {name for _, name in segments}
            for name in copied - live:
                try:
                    os.remove(os.path.join(target, name))
                except OSError:
                    pass
            copied &= live
        time.sleep(0.5)


main()
