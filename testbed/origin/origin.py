#!/usr/bin/env python3
"""origin.py - a scriptable HTTP origin for tests and the demo.

Serves what a route table says, per path: status codes, bodies of a given
size, delays, bodies without Content-Length, 304s for the first requests,
redirects, cookies. It counts the requests per path and remembers their
headers so a test can ask what the client sent.

Start:   origin.py [--port N] [--routes FILE]
         prints "listening on <port>" on standard output once it accepts.
Control (same port, paths under /_origin/):
  POST /_origin/route?path=/x   body: a behaviour (JSON) for /x
  GET  /_origin/count?path=/x   number of requests for /x so far
  GET  /_origin/requests?path=/x  JSON list of {"method","target","headers",
                                  "client_port"}
  GET  /_origin/header?path=/x&name=N  header N of the last request for /x
  GET  /_origin/client?path=/x  client port of the last request for /x
                                (a kept-alive connection keeps its port)
  POST /_origin/reset           forget all routes, counts and requests

A behaviour is a JSON object:
  status      HTTP status (200)
  body        text of the body, or
  size        a body of that many bytes, or
  file        a body read from that file
  headers     extra response headers {"Name": "value"}
  delay       seconds to wait before answering
  length      "announce" (Content-Length, default), "chunked" or "close"
              (no length, the connection end marks the body end)
  redirect    Location for a redirect (status 302 unless given)
  set_cookie  one Set-Cookie value or a list of them
  echo        "cookie": the body is the request's Cookie header;
              "headers": the body is the request headers as JSON
  stream_rate endless body at about this many bytes per second
              (no length); ends when the client goes away
or {"sequence": [behaviour, ...]}: request k of the path gets entry k, the
last entry answers every later request. Unknown paths get 404.
The query string is not part of the path.

A route whose path ends in "/*" answers every path below it:
  files       a directory: the body is the file of the request's last path
              part (so "a/b/seg.ts" and "seg.ts" are the same segment)
  missing     with files: names containing this text answer 404

Re-serving a live HLS media playlist with faults:
  relay       the media playlist file an encoder keeps rewriting; every
              request reads it anew, applies the fault and serves the result
  fault       "none" (default), or
                jump     the media sequence jumps ahead by `amount` (50), once
                reset    the media sequence starts again at 0, once
                rewrite  while on, every answer moves the segment URIs to a
                         new directory: each number names another URI
                freeze   while on, the answer stays the one served first
                inflate  while on, new segments announce an EXTINF `amount`
                         (2) seconds above the target duration, for as long
                         as they stay in the window
                lag      while on, the answer is the playlist as it was
                         `amount` (3) segments ago
                target   the target duration is `amount` (1) higher
  amount      as above
                bandwidth  (a master playlist) every BANDWIDTH is divided by
                         `amount` (4): the segments exceed what it declares
Tags between segments other than EXTINF are not kept (ffmpeg writes none).
The fault's state (sequence offset, inflated segments) stays with the path
across route changes, so ending a fault does not undo what it did.

Re-serving a live DASH MPD (a relay file whose text holds "<MPD") with faults:
  fault       "none" (default), or
                ast      availabilityStartTime moves `amount` (10) s earlier, once
                publish  publishTime moves `amount` (60) s back, once
                gap      while on, the newest segment of every SegmentTimeline
                         starts one segment later: a hole before it
                freeze   while on, the answer stays the one served first
SegmentTimelines are served one S per segment (t and d on each).
"""

import argparse
import calendar
import json
import os
import re
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONTROL = "/_origin/"


class Table:
    """Routes, counts and request records, shared by the handler threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.routes = {}
        self.counts = {}
        self.requests = {}

    def reset(self):
        with self.lock:
            self.routes.clear()
            self.counts.clear()
            self.requests.clear()
            RELAYS.clear()

    def set_route(self, path, behaviour):
        with self.lock:
            self.routes[path] = behaviour

    def take(self, path, record):
        """Counts the request and returns the behaviour that answers it."""
        with self.lock:
            n = self.counts.get(path, 0)
            self.counts[path] = n + 1
            self.requests.setdefault(path, []).append(record)
            route = self.routes.get(path)
            if route is None:
                route = self.prefix_route(path)
        if route is None:
            return None
        seq = route.get("sequence")
        if seq:
            return seq[min(n, len(seq) - 1)]
        return route

    def prefix_route(self, path):
        """The route of the longest "<dir>/*" above path (lock held)."""
        best = None
        for key, route in self.routes.items():
            if key.endswith("/*") and path.startswith(key[:-1]):
                if best is None or len(key) > len(best[0]):
                    best = (key, route)
        return best[1] if best else None

    def count(self, path):
        with self.lock:
            return self.counts.get(path, 0)

    def records(self, path):
        with self.lock:
            return list(self.requests.get(path, []))


TABLE = Table()

RELAYS = {}
RELAYS_LOCK = threading.Lock()
HISTORY = 40


class Relay:
    """What one relayed playlist path remembers between requests."""

    def __init__(self):
        self.fault = "none"
        self.offset = 0            # added to the media sequence
        self.inflated = set()      # sequence numbers announced longer
        self.newest_served = None  # encoder's numbering
        self.frozen = None
        self.known = {}            # sequence -> (EXTINF line, URI line)
        self.rewrites = 0
        self.ast_shift = 0.0       # seconds added to availabilityStartTime
        self.publish_shift = 0.0   # seconds added to publishTime


def parse_playlist(text):
    """(head lines, media sequence, [(sequence, EXTINF line, URI line)], tail lines)."""
    head, segments, tail = [], [], []
    seq = 0
    extinf = None
    for line in text.split("\n"):
        if line.startswith("#EXT-X-MEDIA-SEQUENCE:"):
            seq = int(line.split(":", 1)[1])
        if line.startswith("#EXTINF:"):
            extinf = line
        elif line and not line.startswith("#"):
            segments.append([seq + len(segments), extinf, line])
            extinf = None
        elif not segments:
            head.append(line)
        else:
            tail.append(line)
    return head, seq, segments, tail


DATE_TIME = "%Y-%m-%dT%H:%M:%S"


def shift_date_time(text, seconds):
    """An xs:dateTime in UTC ("...Z", as packagers write it) moved by seconds."""
    base = text.rstrip("Z")
    fraction = 0.0
    if "." in base:
        base, frac = base.split(".", 1)
        fraction = float("0." + frac)
    t = calendar.timegm(time.strptime(base, DATE_TIME)) + fraction + seconds
    whole = int(t // 1)
    return "%s.%03dZ" % (time.strftime(DATE_TIME, time.gmtime(whole)), int(round((t - whole) * 1000)) % 1000)


def shift_attribute(text, name, seconds):
    if not seconds:
        return text
    return re.sub(r'(\b%s=")([^"]*)(")' % name,
                  lambda m: m.group(1) + shift_date_time(m.group(2), seconds) + m.group(3), text, count=1)


def expand_timeline(body):
    """[(t, d)] of the S elements of one SegmentTimeline."""
    out = []
    t = 0
    for m in re.finditer(r"<S\b([^>]*?)/?>", body):
        attrs = dict(re.findall(r'(\w+)="([^"]*)"', m.group(1)))
        if "t" in attrs:
            t = int(attrs["t"])
        d = int(attrs["d"])
        for _ in range(int(attrs.get("r", "0")) + 1):
            out.append((t, d))
            t += d
    return out


def rewrite_timelines(text, gap):
    def one(m):
        segments = expand_timeline(m.group(2))
        if gap and segments:
            t, d = segments[-1]
            segments[-1] = (t + d, d)
        lines = "".join('<S t="%d" d="%d" />' % s for s in segments)
        return m.group(1) + lines + m.group(3)
    return re.sub(r"(<SegmentTimeline>)(.*?)(</SegmentTimeline>)", one, text, flags=re.S)


def relay_mpd(path, text, fault, amount):
    with RELAYS_LOCK:
        r = RELAYS.setdefault(path, Relay())
        onset = fault != r.fault
        r.fault = fault
        if onset and fault == "ast":
            r.ast_shift -= float(amount or 10)
        elif onset and fault == "publish":
            r.publish_shift -= float(amount or 60)
        elif onset and fault == "freeze":
            r.frozen = None
        if fault == "freeze":
            if r.frozen is None:
                r.frozen = text
            text = r.frozen
        text = shift_attribute(text, "availabilityStartTime", r.ast_shift)
        text = shift_attribute(text, "publishTime", r.publish_shift)
        return rewrite_timelines(text, fault == "gap")


def relay_master(text, fault, amount):
    if fault != "bandwidth":
        return text
    divisor = int(amount or 4)
    return re.sub(r"BANDWIDTH=(\d+)", lambda m: "BANDWIDTH=%d" % (int(m.group(1)) // divisor), text)


def relay_body(path, b):
    with open(b["relay"]) as f:
        text = f.read()
    fault = b.get("fault", "none")
    amount = b.get("amount")
    if "<MPD" in text:
        return relay_mpd(path, text, fault, amount)
    if "#EXT-X-STREAM-INF:" in text:
        return relay_master(text, fault, amount)
    with RELAYS_LOCK:
        r = RELAYS.setdefault(path, Relay())
        head, seq, segments, tail = parse_playlist(text)
        if not segments:
            return text
        for k, extinf, uri in segments:
            r.known[k] = (extinf, uri)
        for old in [k for k in r.known if k < seq - HISTORY]:
            del r.known[old]
        newest = segments[-1][0]
        onset = fault != r.fault
        r.fault = fault
        if onset and fault == "jump":
            r.offset += int(amount or 50)
        elif onset and fault == "reset":
            r.offset = -seq
        elif onset and fault == "freeze":
            r.frozen = None
        if fault == "freeze":
            if r.frozen is None:
                r.frozen = (head, segments)
            head, segments = r.frozen
        elif fault == "lag":
            # the same window length, ending `amount` segments earlier; never
            # behind what was served already
            end = newest - int(amount or 3)
            if r.newest_served is not None:
                end = max(end, r.newest_served)
            first = max(min(r.known), end - len(segments) + 1)
            segments = [[k, r.known[k][0], r.known[k][1]] for k in range(first, end + 1) if k in r.known]
        segments = [list(x) for x in segments]
        target = 0
        for line in head:
            if line.startswith("#EXT-X-TARGETDURATION:"):
                target = int(line.split(":", 1)[1])
        if fault == "inflate":
            for x in segments:
                if r.newest_served is None or x[0] > r.newest_served:
                    r.inflated.add(x[0])
        served = segments[-1][0]
        if r.newest_served is None or served > r.newest_served:
            r.newest_served = served
        if fault == "rewrite":
            r.rewrites += 1
        out = []
        for line in head:
            if line.startswith("#EXT-X-MEDIA-SEQUENCE:"):
                line = "#EXT-X-MEDIA-SEQUENCE:%d" % (segments[0][0] + r.offset)
            elif line.startswith("#EXT-X-TARGETDURATION:") and fault == "target":
                line = "#EXT-X-TARGETDURATION:%d" % (target + int(amount or 1))
            out.append(line)
        for k, extinf, uri in segments:
            if k in r.inflated:
                extinf = "#EXTINF:%.6f," % (target + float(amount or 2))
            if extinf:
                out.append(extinf)
            out.append("r%d/%s" % (r.rewrites, uri) if fault == "rewrite" else uri)
        return "\n".join(out + tail)


def make_body(b, request_headers):
    echo = b.get("echo")
    if echo == "cookie":
        return (request_headers.get("Cookie") or "").encode()
    if echo == "headers":
        return json.dumps(dict(request_headers.items())).encode()
    if "body" in b:
        return b["body"].encode()
    if "size" in b:
        pattern = b"0123456789"
        n = int(b["size"])
        return (pattern * (n // len(pattern) + 1))[:n]
    if "file" in b:
        with open(b["file"], "rb") as f:
            return f.read()
    return b""


def route_body(path, b, request_headers):
    if "relay" in b:
        return relay_body(path, b).encode()
    if "files" in b:
        name = os.path.basename(path)
        if b.get("missing") and b["missing"] in name:
            raise FileNotFoundError(name)
        with open(os.path.join(b["files"], name), "rb") as f:
            return f.read()
    return make_body(b, request_headers)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "origin/1"

    def log_message(self, fmt, *args):
        pass

    def split(self):
        parts = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(parts.query)
        return parts.path, query

    def reply(self, status, body, ctype="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def request_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def control(self, path, query):
        what = path[len(CONTROL):]
        target = (query.get("path") or [""])[0]
        if what == "route" and self.command == "POST":
            try:
                TABLE.set_route(target, json.loads(self.request_body() or b"{}"))
            except ValueError as e:
                return self.reply(400, str(e).encode())
            return self.reply(200, b"ok")
        if what == "count":
            return self.reply(200, str(TABLE.count(target)).encode())
        if what == "requests":
            return self.reply(200, json.dumps(TABLE.records(target)).encode(),
                              "application/json")
        if what == "header":
            name = (query.get("name") or [""])[0].lower()
            records = TABLE.records(target)
            headers = records[-1]["headers"] if records else {}
            value = next((v for k, v in headers.items() if k.lower() == name), "")
            return self.reply(200, value.encode())
        if what == "client":
            records = TABLE.records(target)
            port = records[-1]["client_port"] if records else 0
            return self.reply(200, str(port).encode())
        if what == "reset" and self.command == "POST":
            self.request_body()
            TABLE.reset()
            return self.reply(200, b"ok")
        return self.reply(404, b"unknown control request")

    def serve(self):
        path, query = self.split()
        if path.startswith(CONTROL):
            return self.control(path, query)
        if self.command == "POST":
            self.request_body()
        record = {"method": self.command, "target": self.path,
                  "headers": dict(self.headers.items()),
                  "client_port": self.client_address[1]}
        b = TABLE.take(path, record)
        if b is None:
            return self.reply(404, b"not found")
        if b.get("delay"):
            time.sleep(float(b["delay"]))
        status = int(b.get("status", 302 if "redirect" in b else 200))
        body = b""
        if "stream_rate" not in b:
            try:
                body = route_body(path, b, self.headers)
            except OSError:
                # before any of the answer's header lines is out
                return self.reply(404, b"not found")
        self.send_response(status)
        for name, value in (b.get("headers") or {}).items():
            self.send_header(name, value)
        if "redirect" in b:
            self.send_header("Location", b["redirect"])
        cookies = b.get("set_cookie") or []
        if isinstance(cookies, str):
            cookies = [cookies]
        for c in cookies:
            self.send_header("Set-Cookie", c)
        if "stream_rate" in b:
            return self.stream(b)
        if status == 304 or status < 200 or status == 204:
            self.end_headers()
            return
        length = b.get("length", "announce")
        if length == "chunked" and self.request_version == "HTTP/1.0":
            length = "close"  # a 1.0 client cannot read chunk framing
        if length == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            step = 65536
            for i in range(0, len(body), step):
                part = body[i:i + step]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        elif length == "close":
            self.send_header("Connection", "close")
            self.close_connection = True
            self.end_headers()
            self.wfile.write(body)
        else:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

    def stream(self, b):
        """Endless body; the client decides when it has enough."""
        self.send_header("Connection", "close")
        self.close_connection = True
        self.end_headers()
        rate = max(1, int(b["stream_rate"]))
        tick = 0.05
        piece = b"x" * max(1, int(rate * tick))
        while True:
            self.wfile.write(piece)
            self.wfile.flush()
            time.sleep(tick)

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def do_GET(self):
        self.serve()

    do_HEAD = do_GET
    do_POST = do_GET


def main():
    ap = argparse.ArgumentParser(description="scriptable HTTP origin")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--routes", help="JSON file: {path: behaviour}")
    args = ap.parse_args()
    if args.routes:
        with open(args.routes) as f:
            for path, behaviour in json.load(f).items():
                TABLE.set_route(path, behaviour)
    server = ThreadingHTTPServer((args.bind, args.port), Handler)
    server.daemon_threads = True
    print("listening on %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
