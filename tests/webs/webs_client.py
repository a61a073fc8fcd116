#!/usr/bin/env python3
"""Raw HTTP client for the web server tests: sends exactly the bytes of a
request file (in pieces, slowly, or not at all after a point) on one or
more connections and stores what comes back.

  webs_client.py PORT REQUEST_FILE OUT_PREFIX [--piece N] [--gap SECS]
                 [--stop-after N] [--parallel K] [--timeout SECS]

Each connection's reply goes to OUT_PREFIX.<i>; one line per connection on
standard output: "<i> closed <bytes>" when the server closed the
connection, "<i> timeout <bytes>" when it did not within the time-out,
"<i> reset <bytes>" when it reset the connection.
"""
import argparse
import socket
import sys
import threading
import time


def one(i, args, request, results):
    data = b""
    state = "closed"
    try:
        s = socket.create_connection(("127.0.0.1", args.port), timeout=args.timeout)
        s.settimeout(args.timeout)
        todo = request if args.stop_after < 0 else request[: args.stop_after]
        for at in range(0, len(todo), args.piece):
            s.sendall(todo[at : at + args.piece])
            if args.gap > 0:
                time.sleep(args.gap)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        state = "timeout"
    except (ConnectionResetError, BrokenPipeError):
        state = "reset"
    with open("%s.%d" % (args.out, i), "wb") as f:
        f.write(data)
    results[i] = "%d %s %d" % (i, state, len(data))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("port", type=int)
    p.add_argument("request")
    p.add_argument("out")
    p.add_argument("--piece", type=int, default=1 << 20)
    p.add_argument("--gap", type=float, default=0.0)
    p.add_argument("--stop-after", type=int, default=-1)
    p.add_argument("--parallel", type=int, default=1)
    p.add_argument("--timeout", type=float, default=60.0)
    args = p.parse_args()
    with open(args.request, "rb") as f:
        request = f.read()
    results = [None] * args.parallel
    threads = [threading.Thread(target=one, args=(i, args, request, results)) for i in range(args.parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        print(r)
    return 0


if __name__ == "__main__":
    sys.exit(main())
