#!/usr/bin/env python3
"""Clients that misbehave on purpose, for the web server's hardening tests.

  hostile_client.py digest PORT USER PW SIGN_METHOD SIGN_URI
                    --send METHOD TARGET SOURCE [--send ...]
      Takes a challenge for SIGN_URI from 127.0.0.1, computes one login for
      SIGN_METHOD and SIGN_URI and sends it with each request given (method,
      target, source address); prints each status code on a line.
  hostile_client.py pause PORT TARGET SECONDS OUT
      GET with a small receive buffer, reads nothing for SECONDS, then reads
      to the end into OUT; prints the number of bytes.
  hostile_client.py hold PORT TARGET COUNT SECONDS
      COUNT connections send a GET and read nothing for SECONDS.
  hostile_client.py continue PORT TARGET BODY
      POST with "Expect: 100-continue": prints "continue" when the interim
      answer came within 3 s (else "none"), then sends BODY and prints the
      final status line.
"""
import hashlib
import re
import socket
import sys
import time


def connect(port, source="127.0.0.1", rcvbuf=0, timeout=30):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return s


def read_all(s):
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    return data


def request(port, text, source="127.0.0.1"):
    s = connect(port, source)
    s.sendall(text.encode("latin-1"))
    data = read_all(s)
    s.close()
    return data


def status_of(reply):
    m = re.match(rb"HTTP/1\.[01] (\d+)", reply)
    return m.group(1).decode() if m else "none"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def digest(args):
    port, user, pw, sign_method, sign_uri = int(args[0]), args[1], args[2], args[3], args[4]
    sends = []
    rest = args[5:]
    while rest and rest[0] == "--send":
        sends.append(rest[1:4])
        rest = rest[4:]
    challenge = request(port, "GET %s HTTP/1.0\r\n\r\n" % sign_uri)
    nonce = re.search(rb'nonce="([^"]*)"', challenge).group(1).decode()
    opaque = re.search(rb'opaque="([^"]*)"', challenge).group(1).decode()
    realm = re.search(rb'realm="([^"]*)"', challenge).group(1).decode()
    ha1 = md5("%s:%s:%s" % (user, realm, pw))
    response = md5("%s:%s:%s" % (ha1, nonce, md5("%s:%s" % (sign_method, sign_uri))))
    auth = ('Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s", opaque="%s"'
            % (user, realm, nonce, sign_uri, response, opaque))
    for method, target, source in sends:
        body = "a=b" if method == "POST" else ""
        length = "Content-Length: %d\r\n" % len(body) if body else ""
        reply = request(port, "%s %s HTTP/1.0\r\n%s\r\n%s\r\n%s" % (method, target, auth, length, body), source)
        print(status_of(reply))
    print("response=" + response)


def pause(args):
    port, target, seconds, out = int(args[0]), args[1], float(args[2]), args[3]
    s = connect(port, rcvbuf=65536, timeout=60)
    s.sendall(("GET %s HTTP/1.0\r\n\r\n" % target).encode())
    time.sleep(seconds)
    data = read_all(s)
    with open(out, "wb") as f:
        f.write(data)
    print(len(data))


def hold(args):
    port, target, count, seconds = int(args[0]), args[1], int(args[2]), float(args[3])
    conns = []
    for _ in range(count):
        s = connect(port, rcvbuf=4096)
        s.sendall(("GET %s HTTP/1.0\r\n\r\n" % target).encode())
        conns.append(s)
    time.sleep(seconds)
    for s in conns:
        s.close()
    print("held")


def expect_continue(args):
    port, target, body = int(args[0]), args[1], args[2]
    s = connect(port)
    s.sendall(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\nExpect: 100-continue\r\n\r\n"
               % (target, len(body))).encode())
    s.settimeout(3)
    try:
        interim = s.recv(100)
    except socket.timeout:
        interim = b""
    print("continue" if interim.startswith(b"HTTP/1.1 100 Continue\r\n\r\n") else "none")
    s.settimeout(30)
    s.sendall(body.encode())
    rest = interim[len(b"HTTP/1.1 100 Continue\r\n\r\n"):] if interim.startswith(b"HTTP/1.1 100") else interim
    reply = rest + read_all(s)
    print(reply.split(b"\n")[0].decode("latin-1").strip())
    print(reply.decode("latin-1"))


def main():
    commands = {"digest": digest, "pause": pause, "hold": hold, "continue": expect_continue}
    commands[sys.argv[1]](sys.argv[2:])
    return 0


if __name__ == "__main__":
    sys.exit(main())
