"""Serves the dashboard's document tree on loopback for page tests: files
from the tree, /bin/<name> by running the tree's program as the web server
does (SCRIPT_NAME, QUERY_STRING; its header block, then the body).

  page_server.py <tree> <port-file> [--fail-after N] [--inject script.js]
                 [--phase N root]...

--fail-after N: /bin/status answers 503 from its N+1-th request on, as a
web server whose program has gone away would.
--inject: the script is added to index.html, for probes of the laid-out page.
--phase N root: from the N-th /bin/status request on, the programs run under
VRL_ROOT=root (an engine restarting, channels coming and going).
The port it listens on is written to <port-file> once it accepts."""
import http.server
import os
import subprocess
import sys
import urllib.parse


def main():
    tree, port_file = sys.argv[1], sys.argv[2]
    fail_after = None
    inject = None
    phases = []
    args = sys.argv[3:]
    while args:
        if args[0] == "--fail-after":
            fail_after = int(args[1])
        elif args[0] == "--inject":
            with open(args[1], encoding="utf-8") as f:
                inject = f.read()
        elif args[0] == "--phase":
            phases.append((int(args[1]), args[2]))
            args = args[1:]
        args = args[2:]
    status_requests = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def reply(self, code, ctype, body, extra=()):
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            for k, v in extra:
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            path = url.path
            if path == "/":
                path = "/index.html"
            if path.startswith("/bin/"):
                name = path[5:]
                if name == "status":
                    status_requests[0] += 1
                    if fail_after is not None and status_requests[0] > fail_after:
                        self.reply(503, "text/plain", b"unavailable\n")
                        return
                env = dict(os.environ, SCRIPT_NAME=path, QUERY_STRING=url.query)
                for first, root in phases:
                    if status_requests[0] >= first:
                        env["VRL_ROOT"] = root
                run = subprocess.run([os.path.join(tree, "bin", os.path.basename(name))], env=env,
                                     capture_output=True, check=False)
                head, _, body = run.stdout.partition(b"\r\n\r\n")
                headers = [line.split(": ", 1) for line in head.decode().split("\r\n") if ": " in line]
                ctype = dict(headers).get("Content-Type", "text/plain")
                self.reply(200 if run.returncode == 0 else 500, ctype, body)
                return
            file = os.path.normpath(os.path.join(tree, path.lstrip("/")))
            if not file.startswith(os.path.abspath(tree)) or not os.path.isfile(file):
                self.reply(404, "text/plain", b"not found\n")
                return
            with open(file, "rb") as f:
                body = f.read()
            types = {".html": "text/html", ".js": "text/javascript", ".css": "text/css"}
            ctype = types.get(os.path.splitext(file)[1], "application/octet-stream")
            if inject and path == "/index.html":
                body = body.replace(b"</body>", b"<script>" + inject.encode() + b"</script></body>")
            self.reply(200, ctype + "; charset=utf-8", body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(port_file + ".tmp", "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


main()
