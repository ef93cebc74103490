#!/usr/bin/python3
"""An independent gateway peer for the session's tests, written against python3-websockets.

It serves one WebSocket connection over TLS on 127.0.0.1 and speaks the gateway's side of a
session: it checks the hello, sends a challenge, verifies the Ed25519 signature of the auth with
python3-cryptography, welcomes the node with a heartbeat period of 1 s, sends one task and waits
for two "hb" frames and the task's "result", checking that every frame from the node carries the
next sequence number. It then acknowledges the result and ends the session with an "error" frame.

Prints "PORT <n>" once it listens and "RESULT ok" or "RESULT fail: <why>" at the end; the exit
status is 0 only for "ok". Everything is bounded by --timeout seconds.
"""

import argparse
import asyncio
import base64
import json
import secrets
import ssl
import sys
import time

import websockets
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

# 2026-12-01 00:00 UTC: the agent refuses a center time before it.
TIME_FLOOR_MS = 1796083200000


class Failure(Exception):
    pass


def expect(cond, why):
    if not cond:
        raise Failure(why)


class Gateway:
    def __init__(self, args):
        self.args = args
        self.pubkey = Ed25519PublicKey.from_public_bytes(base64.b64decode(args.pubkey))
        self.next_seq = 1
        self.outcome = None
        self.done = asyncio.Event()

    async def recv_frame(self, ws):
        msg = await ws.recv()
        expect(isinstance(msg, str), "a binary message from the node")
        frame = json.loads(msg)
        expect(frame.get("seq") == self.next_seq,
               f"frame {frame.get('t')!r} has seq {frame.get('seq')}, want {self.next_seq}")
        self.next_seq += 1
        return frame

    async def send(self, ws, t, d):
        await ws.send(json.dumps({"t": t, "d": d}))

    async def session(self, ws):
        a = self.args
        expect(ws.path == "/v1/ws", f"path {ws.path!r}")
        expect(ws.request_headers.get("User-Agent") == a.user_agent,
               f"User-Agent {ws.request_headers.get('User-Agent')!r}")
        hello = await self.recv_frame(ws)
        expect(hello["t"] == "hello", f"first frame {hello['t']!r}")
        d = hello["d"]
        expect(d.get("protocol_version") == 1, f"protocol_version {d.get('protocol_version')}")
        expect(d.get("node_id") == a.node_id, f"node_id {d.get('node_id')!r}")
        expect(d.get("capabilities") == [], f"capabilities {d.get('capabilities')!r}")

        nonce = f"1.{a.gateway_id}.{secrets.token_hex(8)}"
        now_ms = max(int(time.time() * 1000), TIME_FLOOR_MS + 86400000)
        await self.send(ws, "challenge", {"nonce": nonce, "server_time_ms": now_ms})
        auth = await self.recv_frame(ws)
        expect(auth["t"] == "auth", f"answer {auth['t']!r}")
        ad = auth["d"]
        expect(ad.get("node_id") == a.node_id and ad.get("nonce") == nonce, "auth names")
        text = "\n".join(["vlm-auth-v1", a.node_id, nonce]).encode()
        try:
            self.pubkey.verify(base64.b64decode(ad.get("signature", ""), validate=True), text)
        except (InvalidSignature, ValueError) as e:
            await self.send(ws, "error", {"code": "auth_failed", "message": "bad signature"})
            raise Failure(f"signature does not verify: {e!r}")

        await self.send(ws, "welcome", {"session_id": "py1", "gateway_id": a.gateway_id,
                                        "config": {"heartbeat_sec": 1}})
        await self.send(ws, "task", {"task_id": "t1", "test_id": "x1", "kind": "ping",
                                     "params": {"count": 1},
                                     "deadline_unix_ms": now_ms + 60000})
        beats, result = 0, None
        while beats < 2 or result is None:
            f = await self.recv_frame(ws)
            if f["t"] == "hb":
                beats += 1
            elif f["t"] == "result":
                expect(f["d"].get("task_id") == "t1", f"result for {f['d'].get('task_id')!r}")
                result = f
            else:
                raise Failure(f"unexpected frame {f['t']!r}")
        await self.send(ws, "result_ack", {"task_id": "t1"})
        await self.send(ws, "error", {"code": "done", "message": "py peer finished"})
        await ws.wait_closed()

    async def handler(self, ws):
        if self.outcome is not None:
            return
        try:
            await self.session(ws)
            self.outcome = "ok"
        except Failure as e:
            self.outcome = f"fail: {e}"
        except websockets.ConnectionClosed as e:
            self.outcome = self.outcome or f"fail: connection closed early: {e}"
        except Exception as e:  # noqa: BLE001 - any fault of the peer is a failed run
            self.outcome = f"fail: {e!r}"
        finally:
            self.done.set()


async def main(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    gw = Gateway(args)
    async with websockets.serve(gw.handler, "127.0.0.1", 0, ssl=ctx,
                                compression=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"PORT {port}", flush=True)
        await gw.done.wait()
    return gw.outcome


def run():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--node-id", required=True)
    p.add_argument("--pubkey", required=True, help="the node's Ed25519 public key, base64")
    p.add_argument("--gateway-id", default="gwpy")
    p.add_argument("--user-agent", default="")
    p.add_argument("--timeout", type=float, default=10)
    args = p.parse_args()
    try:
        outcome = asyncio.run(asyncio.wait_for(main(args), args.timeout))
    except asyncio.TimeoutError:
        outcome = "fail: timed out"
    print(f"RESULT {outcome}", flush=True)
    sys.exit(0 if outcome == "ok" else 1)


if __name__ == "__main__":
    run()
