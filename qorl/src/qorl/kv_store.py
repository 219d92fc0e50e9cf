"""The KV service's storage: one SQLite database in WAL mode.

Every put is its own transaction, committed with synchronous=FULL, so once
`put` or `try_put` returns the item survives a crash of the daemon (or of the
machine) and the service may acknowledge it. A database left by a killed
daemon opens again: SQLite replays or discards its write-ahead log.

The store is used from one thread at a time (the KV server runs every call on
one worker thread); `check_same_thread` is off only so that the thread that
opens the store may differ from the one that uses it.
"""

import pathlib
import sqlite3
import time

# PRAGMA user_version of the layout below; a later daemon migrates from it.
SCHEMA_VERSION = 1


class KvStore:
    def __init__(self, path: pathlib.Path):
        path.parent.mkdir(parents=True, exist_ok=True)
        self.db = sqlite3.connect(str(path), isolation_level=None, check_same_thread=False)
        # Values are mostly program graphs of megabytes: large pages keep
        # their overflow chains short (applies to a new database only).
        self.db.execute("PRAGMA page_size=65536")
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=FULL")
        self.db.execute("PRAGMA busy_timeout=10000")
        version = self.db.execute("PRAGMA user_version").fetchone()[0]
        if version > SCHEMA_VERSION:
            raise RuntimeError("KV store %s has layout version %d; this daemon knows up to %d"
                               % (path, version, SCHEMA_VERSION))
        if version < 1:
            self.db.execute("BEGIN IMMEDIATE")
            self.db.execute("CREATE TABLE IF NOT EXISTS items (namespace INTEGER NOT NULL, key BLOB NOT NULL, "
                            "timestamp INTEGER NOT NULL, value BLOB NOT NULL, metadata BLOB NOT NULL, "
                            "PRIMARY KEY (namespace, key))")
            self.db.execute("PRAGMA user_version = %d" % SCHEMA_VERSION)
            self.db.execute("COMMIT")

    def close(self):
        self.db.close()

    @staticmethod
    def now_micros() -> int:
        return time.time_ns() // 1000

    def put(self, namespace: int, key: bytes, value, metadata) -> None:
        self.db.execute("INSERT OR REPLACE INTO items VALUES (?, ?, ?, ?, ?)",
                        (namespace, key, self.now_micros(), value, metadata))

    def get(self, namespace: int, key: bytes):
        """(timestamp, key, value, metadata), or None."""
        row = self.db.execute("SELECT timestamp, value, metadata FROM items WHERE namespace = ? AND key = ?",
                              (namespace, key)).fetchone()
        return None if row is None else (row[0], key, row[1], row[2])

    def try_put(self, namespace: int, key: bytes, value, metadata):
        """Stores the item only when the key is absent. Returns the item that
        was there (and is kept), or None when the new one was stored."""
        self.db.execute("BEGIN IMMEDIATE")
        try:
            old = self.get(namespace, key)
            if old is None:
                self.put(namespace, key, value, metadata)
        except BaseException:
            self.db.execute("ROLLBACK")
            raise
        self.db.execute("COMMIT")
        return old
