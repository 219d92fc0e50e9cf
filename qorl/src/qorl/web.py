"""The daemon's web service (an ASGI application, served over HTTP/1.1 and
HTTP/2, the latter also without TLS by prior knowledge, as the result-store
client speaks it):

    GET  /health         "ok" once the daemon serves, with the daemon's pid and
                         home in the headers x-quon-daemon-pid and
                         x-quon-daemon-home (who holds the port, for a
                         daemon of another home that cannot take it)
    GET  /getEnvConfig   where this environment's services are (JSON)
    GET|POST /clickhouse the result store's ClickHouse HTTP interface
         /clickhouse/ping "Ok."

Only processes of the daemon's own user are served, and `/clickhouse` refuses
what a browser sends on a page's behalf (see peers.py).

`/getEnvConfig` answers every client kind alike: the client moves the
addresses onto the host it used to reach the daemon (or the container
gateway) itself.
"""

import asyncio
import concurrent.futures
import json
import logging
import os
import urllib.parse

from . import peers, port_holder

log = logging.getLogger("qorl.web")

MASTER_DEFAULT_PORT = 40111
LOOPBACK_HOST = "localhost"


def env_config(web_port: int, kv_port: int) -> dict:
    web_addr = "http://%s:%d" % (LOOPBACK_HOST, web_port)
    return {
        "typ": "local",
        "master_default_port": MASTER_DEFAULT_PORT,
        "web_addr": web_addr,
        "kv_addr": "%s:%d" % (LOOPBACK_HOST, kv_port),
        "db_addr": web_addr + "/clickhouse",
        "use_web_tunnel": False,
        "public_url": "",
        "insecure": True,
        "db_name": "",
        "is_remote": False,
    }


class WebApp:
    def __init__(self, result_store, web_port: int, kv_port: int, home=None):
        self.store = result_store
        self.identity = [(port_holder.PID_HEADER, str(os.getpid()))]
        if home is not None:
            self.identity.append((port_holder.HOME_HEADER, urllib.parse.quote(str(home))))
        self.env_json = json.dumps(env_config(web_port, kv_port)).encode()
        # The engine runs one statement at a time; one thread serves it.
        self.worker = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="clickhouse")

    def close(self):
        self.worker.shutdown(wait=True)

    async def __call__(self, scope, receive, send):
        if scope["type"] == "lifespan":
            while True:
                msg = await receive()
                if msg["type"] == "lifespan.startup":
                    await send({"type": "lifespan.startup.complete"})
                elif msg["type"] == "lifespan.shutdown":
                    await send({"type": "lifespan.shutdown.complete"})
                    return
        if scope["type"] != "http":
            return
        path, method = scope["path"], scope["method"]
        if scope.get("client") and scope.get("server") and not peers.same_user(scope["server"], scope["client"]):
            log.warning("Refused a web request from %s: another user's process", scope["client"])
            return await _reply(send, 403, b"forbidden: the daemon serves its own user only\n", "text/plain")
        if path == "/health" and method in ("GET", "HEAD"):
            return await _reply(send, 200, b"ok", "text/plain", self.identity)
        if path == "/getEnvConfig" and method in ("GET", "HEAD"):
            return await _reply(send, 200, self.env_json, "application/json")
        if path in ("/clickhouse", "/clickhouse/"):
            if method not in ("GET", "POST"):
                return await _reply(send, 405, b"method not allowed\n", "text/plain")
            if peers.from_browser(scope["headers"]):
                log.warning("Refused a ClickHouse request without X-ClickHouse-User or with an Origin")
                return await _reply(send, 403, b"forbidden: send X-ClickHouse-User and no Origin\n", "text/plain")
            body = await _read_body(receive)
            if body is None:
                return  # the client went away before its request was whole
            loop = asyncio.get_running_loop()
            answer = await loop.run_in_executor(self.worker, self.store.handle, method, scope["query_string"], body)
            if answer.status != 200:
                log.info("ClickHouse request failed (%d): %s", answer.status,
                         answer.body[:500].decode("utf-8", "replace").strip())
            return await _reply(send, answer.status, answer.body, None, answer.headers)
        if path == "/clickhouse/ping":
            return await _reply(send, 200, b"Ok.\n", "text/plain")
        return await _reply(send, 404, b"not found\n", "text/plain")


async def _read_body(receive):
    parts = []
    while True:
        msg = await receive()
        if msg["type"] == "http.disconnect":
            return None
        parts.append(msg.get("body", b""))
        if not msg.get("more_body"):
            break
    return b"".join(parts)


async def _reply(send, status: int, body: bytes, content_type, headers=()):
    hdrs = [(k.encode(), v.encode()) for k, v in headers]
    if content_type:
        hdrs.append((b"content-type", content_type.encode()))
    hdrs.append((b"content-length", str(len(body)).encode()))
    await send({"type": "http.response.start", "status": status, "headers": hdrs})
    await send({"type": "http.response.body", "body": body})
