"""A small HTTP(S) server for the request tests, on the standard library only.

Binds 127.0.0.1 on a free port and prints "PORT <n>" on its first line. Answers any method:
  /echo...   200, a JSON record of what it received: method, raw target, headers, body (base64)
             and, for a multipart body, its parts as Python's email parser reads them
  /ok        200 with a UTF-8 text body
  /fail      500 with a text body
  /binary    200 with a body that is not UTF-8
  /empty     200 with an empty body
  other      404
Usage: http_test_server.py [--tls CERT KEY]
"""
import base64
import email.parser
import email.policy
import http.server
import json
import socket
import ssl
import sys

OK_TEXT = "你好, world"
FAIL_TEXT = "服务器错误: boom"
BINARY = b"\xff\xfe\x80abc"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # Headers and body go out in two writes; without this each reply waits for an ACK.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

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
            content_type = self.headers.get("Content-Type", "")
            if content_type.startswith("multipart/"):
                record["parts"] = parse_parts(content_type, body)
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


def parse_parts(content_type, body):
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("ascii") + b"\r\n\r\n" + body)
    parts = []
    for part in message.iter_parts():
        parts.append({
            "name": part.get_param("name", header="content-disposition"),
            "type": part.get_content_type(),
            "value": base64.b64encode(part.get_payload(decode=True) or b"").decode("ascii"),
        })
    return parts


class Server(http.server.ThreadingHTTPServer):
    request_queue_size = 64  # many requests arrive at once
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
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
