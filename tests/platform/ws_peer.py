"""A WebSocket test peer on the python3-websockets package.

Serves on 127.0.0.1 and a free port, plain or (with --cert and --key) TLS. Prints one line per
event on standard output: "PORT <n>" first, then "SNI <name>", "OPEN <path>" and
"CLOSED <code> <reason>". Echoes every text and binary message, except text commands:
  cmd:close <code> <reason>   close the socket with that code and reason
  cmd:big <n>                 send a text message of n bytes
  cmd:bigbin <n>              send a binary message of n bytes
  cmd:drop                    cut the TCP connection without a closing handshake
A request whose path contains "reject" is refused with HTTP 403 at the upgrade. Of the
subprotocols a client asks for, "janus-protocol" is chosen; any other is not.
"""

import argparse
import asyncio
import http
import ssl
import sys

import websockets


def out(line):
    print(line, flush=True)


async def command(ws, text):
    name, _, rest = text.partition(" ")
    if name == "close":
        code, _, reason = rest.partition(" ")
        await ws.close(int(code), reason)
    elif name == "big":
        await ws.send("x" * int(rest))
    elif name == "bigbin":
        await ws.send(b"\x01" * int(rest))
    elif name == "drop":
        ws.transport.abort()


async def handler(ws, path=None):
    out(f"OPEN {ws.path}")
    try:
        async for message in ws:
            if isinstance(message, str) and message.startswith("cmd:"):
                await command(ws, message[4:])
            else:
                await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    out(f"CLOSED {ws.close_code} {ws.close_reason}")


async def process_request(path, headers):
    if "reject" in path:
        return http.HTTPStatus.FORBIDDEN, [], b"refused\n"
    return None


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        context.sni_callback = lambda sock, name, ctx: out(f"SNI {name}")
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, max_size=None,
                                ping_interval=None, process_request=process_request,
                                subprotocols=["janus-protocol"]) as server:
        out(f"PORT {server.sockets[0].getsockname()[1]}")
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
