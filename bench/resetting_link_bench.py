"""Large originals through a link that resets: the real client's prefetch fetches a few large files from
the cloud stand-in through a small proxy of this bench that plays the link (a delay each way, a shared
rate, and a reset of the connection every ~N bytes, drawn from 0.75 N to 1.25 N). Prints, for a run
with resets and one without: whether every file was cached, the bytes the link carried as a ratio of
the files' bytes, the resets, and the time from login to the last file cached.
Not a test: it prints figures and never fails on them.

Run (needs the built tree):
  xvfb-run -a /usr/bin/python3 bench/resetting_link_bench.py --bin-dir build/bin \\
      --fixture tests/e2e/client/fixture --version 0.0.1 [--mib 300] [--files 3] [--reset-mib 20] \\
      [--rate-mib 40] [--delay-ms 20]
"""

import os
import random
import socket
import struct
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "kit"))
import e2e_kit  # noqa: E402


class Link:
    """A TCP proxy on loopback in front of `upstream` (host, port): the first bytes of an answer after
    a request wait a round trip (`delay` seconds each way), all connections share `rate` bytes a second
    downwards, and once about `reset_every` bytes have gone down since the last reset, the connection
    carrying them is reset (RST)."""

    def __init__(self, upstream, rate, delay, reset_every=None):
        self.upstream = upstream
        self.rate = rate
        self.delay = delay
        self.reset_every = reset_every
        self.lock = threading.Lock()
        self.down_bytes = 0
        self.resets = 0
        self.next_reset = self.draw()
        self.budget_at = time.monotonic()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def draw(self):
        if not self.reset_every:
            return None
        return int(self.reset_every * random.uniform(0.75, 1.25))

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(self.upstream)
            asked = threading.Event()  # a request went up since the last answer bytes came down
            threading.Thread(target=self.pump, args=(client, server, False, asked), daemon=True).start()
            threading.Thread(target=self.pump, args=(server, client, True, asked), daemon=True).start()

    def pace(self, size):
        """Waits until the shared rate allows `size` more bytes."""
        with self.lock:
            now = time.monotonic()
            start = max(self.budget_at, now)
            self.budget_at = start + size / self.rate
            wait = start - now
        if wait > 0:
            time.sleep(wait)

    def pump(self, source, sink, down, asked):
        try:
            while True:
                data = source.recv(256 * 1024)
                if not data:
                    break
                if not down:
                    asked.set()
                else:
                    if asked.is_set():
                        asked.clear()
                        time.sleep(2 * self.delay)
                    self.pace(len(data))
                    reset = False
                    with self.lock:
                        self.down_bytes += len(data)
                        if self.next_reset is not None:
                            self.next_reset -= len(data)
                            if self.next_reset <= 0:
                                self.next_reset = self.draw()
                                self.resets += 1
                                reset = True
                    if reset:
                        sink.sendall(data[: len(data) // 2])
                        sink.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        break
                sink.sendall(data)
        except OSError:
            pass
        finally:
            # shutdown, unlike close, also ends the other direction's recv under way in its thread.
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()


class LinkBench(e2e_kit.CacheClient):
    RESETS = True
    ENV = {"VOSTREL_RETRY_BASE_MS": "200"}

    @classmethod
    def make_account(cls, root):
        args = e2e_kit.ARGS
        count = int(args.files)
        cls.size = (int(args.mib) << 20) // count
        os.makedirs(root, exist_ok=True)
        piece = os.urandom(1 << 20)
        for n in range(count):
            with open(os.path.join(root, "film%d.mp4" % n), "wb") as out:
                for i in range(cls.size >> 20):
                    out.write(n.to_bytes(4, "little") + i.to_bytes(4, "little") + piece[8:])
        cls.count = count
        return {}

    @classmethod
    def start_client(cls):
        args = e2e_kit.ARGS
        address = urllib.parse.urlsplit(cls.standin.url)
        cls.link = Link((address.hostname, address.port), int(args.rate_mib) << 20, int(args.delay_ms) / 1000.0,
                        (int(args.reset_mib) << 20) if cls.RESETS else None)
        cls.env.set(VOSTREL_CLOUD_URL="http://127.0.0.1:%d" % cls.link.port)
        super().start_client()

    def whole(self):
        return [n for n in self.cached()
                if n.endswith(".tmp") and os.path.getsize(os.path.join(self.cache_dir(), n)) == self.size]

    def measure(self):
        started = time.monotonic()
        self.login()
        self.wait_until(lambda: len(self.whole()) == self.count, 3600, "every file cached")
        elapsed = time.monotonic() - started
        total = self.size * self.count
        failed = self.log().count("文件下载失败")
        print("\n%s: %d files of %d MiB: %d cached, %d failures logged; link carried %d bytes down, %.4f x the "
              "files' bytes (thumbnails and lists included); %d resets; %d original requests; %.1f s from login "
              "to the last file cached"
              % ("with resets every ~%s MiB" % e2e_kit.ARGS.reset_mib if self.RESETS else "without resets",
                 self.count, self.size >> 20, len(self.whole()), failed, self.link.down_bytes,
                 self.link.down_bytes / total, self.link.resets,
                 len(self.standin.requests("GET /files/original/")), elapsed))
        sys.stdout.flush()


class ResetsBench(LinkBench):
    RESETS = True

    def test_with_resets(self):
        self.measure()


class CleanBench(LinkBench):
    RESETS = False

    def test_without_resets(self):
        self.measure()


if __name__ == "__main__":
    e2e_kit.run_tests(extra=("--mib", "--files", "--reset-mib", "--rate-mib", "--delay-ms"))
