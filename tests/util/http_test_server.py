"""A small HTTP(S) server for the request tests, on the standard library only.

Binds 127.0.0.1 on a free port and prints "PORT <n>" on its first line. Answers any method:
  /echo...   200, a JSON record of what it received: method, raw target, headers, body (base64)
  /ok        200 with a UTF-8 text body
  /fail      500 with a text body
  /binary    200 with a body that is not UTF-8
  /empty     200 with an empty body
  other      404
Usage: http_test_server.py [--tls CERT KEY]
"""
import base64
import http.server
import json
import ssl
import sys

OK_TEXT = "你好, world"
FAIL_TEXT = "服务器错误: boom"
BINARY = b"\xff\xfe\x80abc"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # keep the test output clean
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path.startswith("/echo"):
            record = {
                "method": self.command,
                "target": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": base64.b64encode(body).decode("ascii"),
            }
            self.reply(200, json.dumps(record).encode("utf-8"), "application/json")
        elif self.path == "/ok":
            self.reply(200, OK_TEXT.encode("utf-8"), "text/plain; charset=utf-8")
        elif self.path == "/fail":
            self.reply(500, FAIL_TEXT.encode("utf-8"), "text/plain; charset=utf-8")
        elif self.path == "/binary":
            self.reply(200, BINARY, "application/octet-stream")
        elif self.path == "/empty":
            self.reply(200, b"", "text/plain")
        else:
            self.reply(404, b"not found", "text/plain")

    def reply(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = answer


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
