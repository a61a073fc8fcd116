#!/usr/bin/env python3
"""ternhttpd: software upload throughput and dynamic round trips.

    bench/ternhttpd_upload_bench.py BUILD_DIR [upload-MB] [seconds]

Starts the server-application stand-in and ternhttpd together in a private
IPC namespace (unshare --ipc, needs root) under a private VRL_ROOT, then
1. uploads an image of upload-MB (default 100) with curl -F, three times,
   and copies the same file with cat to the same disk, three times: best
   MB/s of each;
2. runs 4 concurrent clients that each repeat a dynamic request (forwarded
   through the request channel to the stand-in) for `seconds` (default 5):
   requests per second. The url ends in /pollstatus, which the request-rate
   limit leaves alone."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from loopback import free_port, wait_port


def best_of(runs, fn):
    return min(fn() for _ in range(runs))


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    mb = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 5
    ternhttpd = os.path.join(build, "webs", "ternhttpd")
    serverapp = os.path.join(build, "testbed", "serverapp", "serverapp")
    for prog in (ternhttpd, serverapp):
        if not os.access(prog, os.X_OK):
            sys.exit("missing %s: build it first" % prog)

    tmp = tempfile.mkdtemp(prefix="ternhttpd-bench.")
    root = os.path.join(tmp, "root")
    work = os.path.join(tmp, "work")
    for d in ("root", "var/opt/vrl", "opt/vrl/bin/cb", "tmp"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    os.makedirs(os.path.join(work, "cb"))
    open(os.path.join(work, "cb", "index.html"), "w").write("<html></html>")
    port = free_port()
    env = dict(os.environ, VRL_ROOT=root)
    inner = '"%s" & sleep 1; cd "%s" && exec "%s" 0 127.0.0.1 %d' % (serverapp, work, ternhttpd, port)
    proc = subprocess.Popen(["unshare", "--ipc", "--fork", "sh", "-c", inner], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        if not wait_port(port, 20):
            sys.exit("ternhttpd did not start")
        image = os.path.join(tmp, "image.tea2")
        with open(image, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(mb):
                f.write(block)
        stored = os.path.join(root, "root", "software_image.tea")

        def upload():
            t = time.monotonic()
            out = subprocess.run(["curl", "-s", "-H", "Expect:", "-F", "file=@%s;filename=firmware.tea2" % image,
                                  "http://127.0.0.1:%d/extractor/core/importExport/software?swupl=1" % port],
                                 capture_output=True, text=True).stdout
            subprocess.run(["sync", stored], check=True)  # on disk, as for cat below
            took = time.monotonic() - t
            if "%d bytes saved to disk" % (mb << 20) not in out:
                sys.exit("upload failed: " + out[:300])
            return took

        def copy():
            t = time.monotonic()
            subprocess.run("cat '%s' > '%s.cat' && sync '%s.cat'" % (image, stored, stored), shell=True, check=True)
            return time.monotonic() - t

        up = best_of(3, upload)
        cat = best_of(3, copy)
        print("upload %d MB with curl -F: %.0f MB/s (%.2f s)" % (mb, mb / up, up))
        print("cat of the same file:      %.0f MB/s (%.2f s)" % (mb / cat, cat))

        counts = [0] * 4
        stop = time.monotonic() + seconds
        request = b"GET /extractor/bench/pollstatus?a=1 HTTP/1.0\r\n\r\n"

        def client(i):
            while time.monotonic() < stop:
                s = socket.create_connection(("127.0.0.1", port))
                s.sendall(request)
                reply = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    reply += chunk
                s.close()
                if reply.startswith(b"HTTP/1.0 200 OK") and b"request(" in reply:
                    counts[i] += 1

        threads = [threading.Thread(target=client, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print("dynamic round trips, 4 clients: %.0f requests/s (%d in %.0f s)"
              % (sum(counts) / seconds, sum(counts), seconds))
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
