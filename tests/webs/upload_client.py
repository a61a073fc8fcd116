#!/usr/bin/env python3
"""Raw upload client: one multipart upload of a file, sent in two pieces.

    upload_client.py PORT FILE QUERY CUT

The request is sent up to CUT bytes from the start of the closing
delimiter (the CR LF before it; CUT may be negative), then, after a pause
that lets the server receive the first piece alone, the rest. The reply is
written to standard output."""
import socket
import sys
import time

port, path, query, cut = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
data = open(path, "rb").read()
boundary = b"----RawClientBoundary7MA4YWxk"
head_part = (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"file\"; "
             b"filename=\"firmware.tea2\"\r\nContent-Type: application/octet-stream\r\n\r\n")
closing = b"\r\n--" + boundary + b"--\r\n"
body = head_part + data + closing
head = (b"POST /extractor/core/importExport/software?" + query.encode() + b" HTTP/1.0\r\n"
        b"Content-Type: multipart/form-data; boundary=" + boundary + b"\r\n"
        b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n")
request = head + body
split = len(head) + len(head_part) + len(data) + cut

s = socket.create_connection(("127.0.0.1", port))
s.sendall(request[:split])
time.sleep(0.3)
s.sendall(request[split:])
reply = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    reply += chunk
sys.stdout.write(reply.decode("latin-1"))
