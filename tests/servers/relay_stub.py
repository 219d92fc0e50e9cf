#!/usr/bin/env python3
"""Stand-in relay server for the hub's WebSocket tunnel, for tests.

It pairs one listener per session with that session's clients, as the hub
and its clients rely on:

  GET /tunnel/listen/<session>                         the hub's listener
  GET /tunnel/connect/<session>/<kind>/<id>?hellodata=  a client (kind vassal,
                                                        worker or app)

- for each client it sends the listener Tunnel2HubMsg::Hello (key from the
  path, a connection text, the hello data decoded from the query) before it
  answers the client's upgrade;
- it forwards every binary message of a client as Tunnel2HubMsg::Data;
- it delivers Hub2TunnelMsg::Send to the named client as one binary message
  and ends the client's WebSocket with a close on Hub2TunnelMsg::Close;
- when a client's WebSocket ends it sends Tunnel2HubMsg::Disconnected with
  an empty reason after a closing handshake, else "connection lost".

A client of a session without a listener is refused with 404. With --tls-cert
it speaks TLS 1.3 only and refuses upgrades whose ALPN is not "http/1.1";
with --client-ca it requires a client certificate; with --expect-host it
refuses requests for another Host. --stall-upgrade answers no upgrade at all;
--refuse-status/--refuse-body-hex refuse every upgrade with that answer.

It prints "PORT <n>" once listening. Tests steer it with lines on standard
input; each is answered with one line, "OK [text]" or "ERR <why>":

  frame <target> <opcode> [hex]   send one WebSocket frame (fin set)
  raw <target> <hex>              write bytes as they are
  raw-after <ms> <target> <hex>   the same, that many milliseconds later
  drop <target>                   close the connection without a closing handshake
  abort <target>                  close the socket at once (no TLS close either)
  pause <target> / resume <target>  stop / restart reading from it
  wait-event <session> <text>     wait (10 s at most) until the session logged
                                  that event: "close <kind>/<id>" for a
                                  Hub2TunnelMsg::Close, "pong listener" for a pong,
                                  "close listener <code>" for the listener's close
  clients <session>               the connected clients, "<kind>/<id>" joined by ","

A target is "listener:<session>" or "client:<session>:<kind>:<id>". The
relay exits when standard input ends or after --max-lifetime seconds.
"""

import argparse
import asyncio
import base64
import binascii
import hashlib
import os
import ssl
import sys
import uuid

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
KINDS = {"vassal": 0, "worker": 1, "app": 2}
KIND_NAMES = {v: k for k, v in KINDS.items()}


# ---- compact encoding ------------------------------------------------------

def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def read_varint(buf, pos):
    shift = 0
    value = 0
    while True:
        if pos >= len(buf):
            raise ValueError("truncated varint")
        b = buf[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        if b < 0x80:
            return value, pos
        shift += 7
        if shift > 63:
            raise ValueError("varint too long")


def enc_bytes(b):
    return varint(len(b)) + bytes(b)


def enc_key(kind, ident):
    if kind == "app":
        return varint(2) + enc_bytes(uuid.UUID(ident).bytes)
    return varint(KINDS[kind]) + varint(int(ident))


def dec_key(buf, pos):
    idx, pos = read_varint(buf, pos)
    if idx in (0, 1):
        n, pos = read_varint(buf, pos)
        return (KIND_NAMES[idx], str(n)), pos
    if idx == 2:
        n, pos = read_varint(buf, pos)
        if n != 16 or pos + 16 > len(buf):
            raise ValueError("bad app key")
        return ("app", str(uuid.UUID(bytes=bytes(buf[pos:pos + 16])))), pos + 16
    raise ValueError("bad key index %d" % idx)


def msg_hello(key, connection, data):
    return varint(0) + enc_key(*key) + enc_bytes(connection.encode()) + enc_bytes(data)


def msg_disconnected(key, reason):
    return varint(1) + enc_key(*key) + enc_bytes(reason.encode())


def msg_data(key, frame):
    return varint(2) + enc_key(*key) + enc_bytes(frame)


def decode_hub_msg(buf):
    idx, pos = read_varint(buf, 0)
    key, pos = dec_key(buf, pos)
    if idx == 0:
        n, pos = read_varint(buf, pos)
        if pos + n != len(buf):
            raise ValueError("bad Send length")
        return "send", key, bytes(buf[pos:])
    if idx == 1:
        if pos != len(buf):
            raise ValueError("trailing bytes")
        return "close", key, None
    raise ValueError("bad message index %d" % idx)


# ---- WebSocket server side -------------------------------------------------

class Conn:
    def __init__(self, reader, writer, name):
        self.reader = reader
        self.writer = writer
        self.name = name
        self.reading = asyncio.Event()
        self.reading.set()
        self.closed = False

    def send_frame(self, opcode, payload=b""):
        if self.closed:
            return
        n = len(payload)
        head = bytearray([0x80 | opcode])
        if n < 126:
            head.append(n)
        elif n < 65536:
            head.append(126)
            head += n.to_bytes(2, "big")
        else:
            head.append(127)
            head += n.to_bytes(8, "big")
        self.writer.write(bytes(head) + bytes(payload))

    def send_raw(self, data):
        if not self.closed:
            self.writer.write(data)

    def drop(self):
        if not self.closed:
            self.closed = True
            self.writer.close()

    async def read_message(self, max_len=1 << 30):
        """One message: (opcode, payload); control frames come alone."""
        parts = []
        first_op = None
        while True:
            await self.reading.wait()
            b0, b1 = await self.reader.readexactly(2)
            op = b0 & 0x0F
            n = b1 & 0x7F
            if n == 126:
                n = int.from_bytes(await self.reader.readexactly(2), "big")
            elif n == 127:
                n = int.from_bytes(await self.reader.readexactly(8), "big")
            if n > max_len:
                raise ValueError("frame too long")
            if not b1 & 0x80:
                raise ValueError("unmasked client frame")
            mask = await self.reader.readexactly(4)
            data = await self.reader.readexactly(n)
            if n:
                key = (mask * (n // 4 + 1))[:n]
                data = (int.from_bytes(data, "little") ^ int.from_bytes(key, "little")).to_bytes(n, "little")
            if op >= 8:
                return op, data
            if first_op is None:
                first_op = op
            parts.append(data)
            if b0 & 0x80:
                return first_op, b"".join(parts)


class Relay:
    def __init__(self, args):
        self.args = args
        self.listeners = {}   # session -> Conn
        self.clients = {}     # (session, kind, id) -> Conn
        self.events = {}      # session -> list of texts
        self.event_added = asyncio.Condition()

    async def log_event(self, session, text):
        async with self.event_added:
            self.events.setdefault(session, []).append(text)
            self.event_added.notify_all()

    def target(self, text):
        parts = text.split(":")
        if parts[0] == "listener" and len(parts) == 2:
            return self.listeners.get(parts[1])
        if parts[0] == "client" and len(parts) == 4:
            return self.clients.get((parts[1], parts[2], parts[3]))
        return None

    # -- HTTP upgrade --

    async def handle(self, reader, writer):
        try:
            await self.serve(reader, writer)
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, ValueError):
            pass
        finally:
            if not writer.is_closing():
                writer.close()

    async def serve(self, reader, writer):
        head = await reader.readuntil(b"\r\n\r\n")
        if self.args.stall_upgrade:
            await reader.read()  # until the client gives up
            return
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()

        def refuse(status, body):
            writer.write(b"HTTP/1.1 %d Refused\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                         % (status, len(body)) + body)

        if self.args.refuse_status:
            refuse(self.args.refuse_status, binascii.unhexlify(self.args.refuse_body_hex))
            return
        sslobj = writer.get_extra_info("ssl_object")
        if sslobj is not None and sslobj.selected_alpn_protocol() != "http/1.1":
            refuse(400, b"ALPN must be http/1.1, got %s" % str(sslobj.selected_alpn_protocol()).encode())
            return
        if self.args.expect_host and headers.get("host") != self.args.expect_host:
            refuse(400, b"wrong Host")
            return
        key = headers.get("sec-websocket-key")
        if method != "GET" or headers.get("upgrade", "").lower() != "websocket" or not key:
            refuse(400, b"not a WebSocket upgrade")
            return
        path, _, query = target.partition("?")
        seg = path.split("/")
        accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest())
        answer = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")

        if len(seg) == 4 and seg[1] == "tunnel" and seg[2] == "listen":
            session = seg[3]
            conn = Conn(reader, writer, "listener:" + session)
            self.listeners[session] = conn
            writer.write(answer)
            await self.run_listener(session, conn)
            return
        if len(seg) == 6 and seg[1] == "tunnel" and seg[2] == "connect" and seg[4] in KINDS:
            session, kind, ident = seg[3], seg[4], seg[5]
            listener = self.listeners.get(session)
            if listener is None or listener.closed:
                refuse(404, b"no listener for session " + session.encode())
                return
            params = dict(p.partition("=")[::2] for p in query.split("&") if p)
            try:
                data = base64.b64decode(params.get("hellodata", "").translate(str.maketrans("-_", "+/")),
                                        validate=True)
                enc_key(kind, ident)
            except (binascii.Error, ValueError):
                refuse(400, b"bad client")
                return
            conn = Conn(reader, writer, "client:%s:%s:%s" % (session, kind, ident))
            ckey = (session, kind, ident)
            self.clients[ckey] = conn
            peer = writer.get_extra_info("peername")
            listener.send_frame(2, msg_hello((kind, ident), "%s:%d<=>relay" % peer[:2], data))
            writer.write(answer)
            await self.run_client(ckey, conn)
            return
        refuse(404, b"unknown path")

    async def run_listener(self, session, conn):
        try:
            while True:
                op, data = await conn.read_message()
                if op == 8:
                    code = int.from_bytes(data[:2], "big") if len(data) >= 2 else None
                    await self.log_event(session, "close listener %s" % code)
                    conn.send_frame(8, data[:2])
                    break
                if op == 9:
                    conn.send_frame(10, data)
                    continue
                if op == 10:
                    await self.log_event(session, "pong listener")
                    continue
                if op != 2:
                    continue
                kind, key, frame = decode_hub_msg(data)
                client = self.clients.get((session,) + key)
                if kind == "close":
                    await self.log_event(session, "close %s/%s" % key)
                    if client is not None:
                        del self.clients[(session,) + key]
                        client.send_frame(8, (1000).to_bytes(2, "big"))
                        client.closed = True
                        client.writer.close()
                elif client is not None:
                    client.send_frame(2, frame)
        finally:
            if self.listeners.get(session) is conn:
                del self.listeners[session]
            conn.closed = True

    async def run_client(self, ckey, conn):
        session, kind, ident = ckey
        reason = "connection lost"
        try:
            while True:
                op, data = await conn.read_message()
                if op == 8:
                    conn.send_frame(8, data[:2])
                    reason = ""
                    break
                if op == 9:
                    conn.send_frame(10, data)
                    continue
                if op != 2:
                    continue
                listener = self.listeners.get(session)
                if listener is not None:
                    listener.send_frame(2, msg_data((kind, ident), data))
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, ValueError) as e:
            reason = "connection lost: %s" % (e.__class__.__name__,)
        finally:
            conn.closed = True
            if self.clients.get(ckey) is conn:
                del self.clients[ckey]
                listener = self.listeners.get(session)
                if listener is not None:
                    listener.send_frame(2, msg_disconnected((kind, ident), reason))

    # -- commands --

    async def command(self, line):
        words = line.split()
        if not words:
            return "ERR empty"
        cmd = words[0]
        if cmd in ("frame", "raw", "drop", "abort", "pause", "resume"):
            conn = self.target(words[1]) if len(words) > 1 else None
            if conn is None:
                return "ERR no such target"
            if cmd == "frame":
                conn.send_frame(int(words[2]), bytes.fromhex(words[3]) if len(words) > 3 else b"")
            elif cmd == "raw":
                conn.send_raw(bytes.fromhex(words[2]))
            elif cmd == "drop":
                conn.drop()
            elif cmd == "abort":
                conn.closed = True
                conn.writer.transport.abort()
            elif cmd == "pause":
                conn.reading.clear()
                conn.writer.transport.pause_reading()
            else:
                conn.reading.set()
                conn.writer.transport.resume_reading()
            if not conn.closed:
                await conn.writer.drain()
            return "OK"
        if cmd == "raw-after":
            conn = self.target(words[2])
            if conn is None:
                return "ERR no such target"
            data = bytes.fromhex(words[3])
            asyncio.get_running_loop().call_later(int(words[1]) / 1000.0, conn.send_raw, data)
            return "OK"
        if cmd == "wait-event":
            session, text = words[1], " ".join(words[2:])

            async def seen():
                async with self.event_added:
                    await self.event_added.wait_for(lambda: text in self.events.get(session, []))
            try:
                await asyncio.wait_for(seen(), 10)
            except asyncio.TimeoutError:
                return "ERR timeout"
            return "OK"
        if cmd == "clients":
            names = sorted("%s/%s" % (k[1], k[2]) for k in self.clients if k[0] == words[1])
            return "OK " + ",".join(names)
        return "ERR unknown command"


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--client-ca")
    ap.add_argument("--expect-host")
    ap.add_argument("--stall-upgrade", action="store_true")
    ap.add_argument("--refuse-status", type=int, default=0)
    ap.add_argument("--refuse-body-hex", default="")
    ap.add_argument("--max-lifetime", type=float, default=120)
    args = ap.parse_args()

    ctx = None
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        # Offered first so that a client offering "h2" would get it (and be refused).
        ctx.set_alpn_protocols(["h2", "http/1.1"])
        if args.client_ca:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(args.client_ca)

    relay = Relay(args)
    server = await asyncio.start_server(relay.handle, args.host, args.port, ssl=ctx, limit=1 << 16,
                                        ssl_handshake_timeout=10 if ctx else None)
    port = server.sockets[0].getsockname()[1]
    print("PORT %d" % port, flush=True)

    loop = asyncio.get_running_loop()
    stdin = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(stdin), sys.stdin)

    async def commands():
        while True:
            line = await stdin.readline()
            if not line:
                return
            try:
                answer = await relay.command(line.decode().strip())
            except Exception as e:  # a bad command must not end the relay
                answer = "ERR %s" % e
            sys.stdout.write(answer + "\n")
            sys.stdout.flush()

    try:
        await asyncio.wait_for(commands(), args.max_lifetime)
    except asyncio.TimeoutError:
        pass
    server.close()
    os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())
