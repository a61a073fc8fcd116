"""A webhook receiver for Alertmanager in tests: every notification it is
sent becomes lines in the log, one per alert in it,
"<alert status> <alertname> <engine>/<channel>", appended as they arrive.

  webhook_receiver.py <port-file> <log-file>

The port it listens on (loopback) is written to <port-file> once it accepts."""
import http.server
import json
import os
import sys


def main():
    port_file, log_file = sys.argv[1], sys.argv[2]

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            payload = json.loads(body)
            with open(log_file, "a", encoding="utf-8") as log:
                for alert in payload.get("alerts", []):
                    labels = alert.get("labels", {})
                    log.write("%s %s %s/%s\n" % (alert.get("status"), labels.get("alertname"),
                                                 labels.get("engine", "-"), labels.get("channel", "-")))
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    with open(port_file + ".tmp", "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


main()
