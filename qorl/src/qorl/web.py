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

The engine runs one statement at a time, so requests wait for it in a queue.
An insert the client lets the server buffer (`async_insert` 1 and
`wait_for_async_insert` 0: telemetry rows no caller waits on) goes after every
other request waiting at that moment: a run's blocking queries (its job, its
baselines) do not wait behind the rows its telemetry thread sent just
before. Such an insert is still written before it is answered. Buffered
inserts into the same table that wait together (the telemetry of a run's
processes, sent as they end) are written by one engine insert where the
result store can join their rows (`ResultStore.insert_key`), each answered
once that insert is in.
"""

import asyncio
import collections
import concurrent.futures
import json
import logging
import os
import threading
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


def buffered_insert(query_string: bytes) -> bool:
    """Whether the request is an insert whose client lets the server buffer
    it: nobody waits on its answer to go on."""
    args = dict(urllib.parse.parse_qsl(query_string.decode("latin-1"), keep_blank_values=True))
    return (args.get("async_insert") == "1" and args.get("wait_for_async_insert") == "0"
            and args.get("query", "").lstrip()[:6].upper() == "INSERT")


class EngineQueue:
    """One thread that runs the engine's calls in turn: every waiting call
    before any waiting buffered insert, each kind in the order it came.

    A buffered call may carry a key and a function that runs several calls
    at once (`submit`'s `batch`): when it comes up, the buffered calls with
    the same key waiting behind it (up to `BATCH_MAX`) are taken with it, in
    their order, and that function runs them all and gives each its answer.
    """

    BATCH_MAX = 64

    def __init__(self):
        self._cv = threading.Condition()
        self._now = collections.deque()
        self._later = collections.deque()
        self._closing = False
        self._thread = threading.Thread(target=self._run, name="clickhouse", daemon=True)
        self._thread.start()

    def submit(self, fn, *args, buffered: bool = False, batch=None) -> concurrent.futures.Future:
        """Queues `fn(*args)`. `batch`, for a buffered call: (key, run_all),
        where `run_all([args, ...])` gives the answers of several calls with
        that key in their order (None: the call runs alone)."""
        fut = concurrent.futures.Future()
        with self._cv:
            if self._closing:
                raise RuntimeError("the engine queue is closed")
            (self._later if buffered else self._now).append((fut, fn, args, batch if buffered else None))
            self._cv.notify()
        return fut

    def close(self):
        """Runs what waits, then ends the thread."""
        with self._cv:
            self._closing = True
            self._cv.notify()
        self._thread.join()

    def _take(self):
        """The next call, with the buffered calls that run together with it.
        Caller holds the condition."""
        if self._now:
            return [self._now.popleft()]
        first = self._later.popleft()
        group = [first]
        if first[3] is None or first[3][0] is None:
            return group
        key = first[3][0]
        kept = collections.deque()
        while self._later:
            item = self._later.popleft()
            if len(group) < self.BATCH_MAX and item[3] is not None and item[3][0] == key:
                group.append(item)
            else:
                kept.append(item)
        self._later = kept
        return group

    def _run(self):
        while True:
            with self._cv:
                while not self._now and not self._later and not self._closing:
                    self._cv.wait()
                if not self._now and not self._later:
                    return
                group = self._take()
            group = [item for item in group if item[0].set_running_or_notify_cancel()]
            if not group:
                continue
            try:
                if len(group) == 1:
                    fut, fn, args, _ = group[0]
                    answers = [fn(*args)]
                else:
                    answers = group[0][3][1]([args for _, _, args, _ in group])
            except BaseException as e:  # handed to the waiting requests
                for fut, _, _, _ in group:
                    fut.set_exception(e)
                continue
            for (fut, _, _, _), answer in zip(group, answers):
                fut.set_result(answer)


class WebApp:
    def __init__(self, result_store, web_port: int, kv_port: int, home=None):
        self.store = result_store
        self.identity = [(port_holder.PID_HEADER, str(os.getpid()))]
        if home is not None:
            self.identity.append((port_holder.HOME_HEADER, urllib.parse.quote(str(home))))
        self.env_json = json.dumps(env_config(web_port, kv_port)).encode()
        # The engine runs one statement at a time; one thread serves it.
        self.worker = EngineQueue()

    def close(self):
        self.worker.close()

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
            query_string = scope["query_string"]
            buffered = buffered_insert(query_string)
            batch = (self.store.insert_key(method, query_string), self.store.handle_inserts) if buffered else None
            call = self.worker.submit(self.store.handle, method, query_string, body, buffered=buffered, batch=batch)
            answer = await asyncio.wrap_future(call)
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
