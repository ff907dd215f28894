"""A minimal signalling peer on Debian's python3-websockets, for the client's interop test.

Answers CONNECT with a CONNECT envelope whose body is JSON text, echoes HEART_BEAT with the same
requestId, and closes every connection after "BYE". Prints its port on the first line.
"""
import asyncio
import json
import sys

import websockets


async def serve(ws):
    try:
        await answer(ws)
    except websockets.exceptions.ConnectionClosed:
        pass


async def answer(ws):
    async for message in ws:
        if isinstance(message, bytes):
            await ws.send(message)
            continue
        try:
            envelope = json.loads(message)
        except ValueError:
            continue
        action = envelope.get("action") if isinstance(envelope, dict) else None
        if action == "CONNECT":
            body = json.dumps({"sessionId": "py-1", "roomName": "py-room", "clientId": "7"})
            await ws.send(json.dumps({"action": "CONNECT", "code": 0, "body": body}))
        elif action == "HEART_BEAT":
            await ws.send(json.dumps({"action": "HEART_BEAT", "requestId": envelope.get("requestId")}))
        elif action == "BYE":
            await ws.close(code=4000, reason="bye")


async def main():
    async with websockets.serve(serve, "127.0.0.1", 0) as server:
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        # Ends with its parent: standard input closes when the test is done.
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    asyncio.run(main())
