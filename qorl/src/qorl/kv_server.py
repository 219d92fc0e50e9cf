"""The KV service over TCP: frames in, frames out, one request at a time per
connection, any number of connections.

Storage calls run on a single worker thread, so the event loop never waits on
the disk and the store sees one call at a time. An answer is sent only after
the store has committed, so an acknowledged put is durable.

Only processes of the daemon's own user are served (peers.py). A frame
longer than `MAX_REQUEST_LEN`, or one that does not parse, closes
that connection alone (logged at warning level); every other connection and
the store go on.
"""

import asyncio
import concurrent.futures
import logging
import struct

from . import kv_frames as frames
from . import peers
from .kv_store import KvStore

log = logging.getLogger("qorl.kv")


class KvService:
    def __init__(self, store: KvStore, max_request_len: int = frames.MAX_REQUEST_LEN):
        self.store = store
        self.max_request_len = max_request_len
        self.worker = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="kv-store")
        self.servers = []
        self.conns = set()
        self.tasks = set()  # one per connection, from its first step to its end
        self.closing = False

    async def listen(self, socks):
        for sock in socks:
            self.servers.append(await asyncio.start_server(self._serve, sock=sock))

    async def close(self):
        """Stops listening and ends every connection: an idle one at once, one
        whose request is in the store once that call returns (the answer is
        not sent, so the request counts as not acknowledged); requests queued
        behind that call are not run. A client that does not read what was
        already sent to it keeps its connection open until the daemon cuts it
        (daemon.py)."""
        if self.closing:
            return
        self.closing = True
        for s in self.servers:
            s.close()
        for w in list(self.conns):
            w.close()
        if self.tasks:
            await asyncio.wait(list(self.tasks))
        self.worker.shutdown(wait=True)

    def _answer(self, req: frames.Request):
        """The answer's bytes, or None for a request still queued when the
        service began to close: its answer would not be sent, and a stop must
        not wait for a queue of store calls (each put a synced commit)."""
        if self.closing:
            return None
        if req.kind == frames.GET:
            return frames.get_response(req.req_id, self.store.get(req.namespace, req.key))
        if req.kind == frames.TRY_PUT:
            return frames.get_response(req.req_id, self.store.try_put(req.namespace, req.key, req.value,
                                                                      req.metadata))
        try:
            self.store.put(req.namespace, req.key, req.value, req.metadata)
        except Exception as e:  # the store refused (disk full, I/O error): the client hears why
            log.error("KV put of %d bytes failed: %s", len(req.value), e)
            return frames.put_response(req.req_id, "cannot store the item: %s" % e)
        return frames.put_response(req.req_id)

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        task = asyncio.current_task()
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)
        if self.closing:  # accepted just before the listeners closed
            writer.close()
            return
        peer = writer.get_extra_info("peername")
        if not peers.same_user(writer.get_extra_info("sockname"), peer):
            log.warning("KV client %s: another user's process; closing", peer)
            writer.close()
            return
        loop = asyncio.get_running_loop()
        self.conns.add(writer)
        try:
            while True:
                try:
                    head = await reader.readexactly(4)
                except asyncio.IncompleteReadError:
                    return  # the client closed between frames
                (n,) = struct.unpack("<I", head)
                if n > self.max_request_len:
                    log.warning("KV client %s: frame of %d bytes is over the limit of %d bytes; closing",
                                peer, n, self.max_request_len)
                    return
                body = await reader.readexactly(n)
                try:
                    req = frames.parse_request(body)
                except frames.FrameError as e:
                    log.warning("KV client %s: malformed frame (%s); closing", peer, e)
                    return
                try:
                    out = await loop.run_in_executor(self.worker, self._answer, req)
                except Exception as e:
                    log.error("KV client %s: request failed: %s; closing", peer, e)
                    return
                if out is None:
                    return
                writer.write(out)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError) as e:
            log.info("KV client %s: connection lost: %s", peer, e)
        finally:
            self.conns.discard(writer)
            writer.close()
