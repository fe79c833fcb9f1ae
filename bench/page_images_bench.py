"""Thumbnails of the first screen of a folder of FILES pictures whose service answers each request after
RTT ms: the time from `loadPath` to every thumbnail of the first screen painted, for this build (the client
fetches them and hands them to the page) against an earlier build given with --base-bin-dir (WebKit
fetches them itself), alternating in one run. Then a second visit of the folder with this build: the
requests it makes at the service (the thumbnails come from the disk cache).
As over a real link of that round trip, the first request of a connection waits CONNECT_RTTS round trips
more (the TCP handshake: 1; with TLS, 2 or 3), so that a client that opens a connection a picture pays
what it would pay; each answer goes out in one write, as a file server sends a small file.
Not a test: it prints figures and never fails on speed.

Run (needs the built trees):
    xvfb-run -a /usr/bin/python3 bench/page_images_bench.py --bin-dir build/bin --base-bin-dir OLD/build/bin
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "kit"))
import e2e_kit  # noqa: E402


class ListeningServer(ThreadingHTTPServer):
    request_queue_size = 4096
    daemon_threads = True


def png(seed):
    """A small picture whose bytes differ by `seed`, as a thumbnail service sends."""
    return e2e_kit.png_bytes(40 + seed % 7, 30)


class Cloud(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    body = b""
    rtt = 0.1
    connect_rtts = 1
    thumbs = 0
    thumb_connections = set()
    lock = threading.Lock()

    def setup(self):
        super().setup()
        self.opened = False  # one handler a connection

    def round_trip(self):
        """Waits as a request does: its round trip, and the handshakes before a new connection's first."""
        time.sleep(Cloud.rtt * (1 if self.opened else 1 + Cloud.connect_rtts))
        self.opened = True

    def answer(self, status, data, kind):
        # The head and the body in one write: written apart, the body of an answer on a reused
        # connection waits for the client's delayed acknowledgement of the head (some 40 ms), which no
        # file server makes a client wait.
        head = "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n" % (
            status, self.responses[status][0], kind, len(data))
        self.wfile.write(head.encode() + data)

    def do_POST(self):
        self.round_trip()
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.answer(200, service_answer(self.path, Cloud.body), "application/json")

    def do_GET(self):
        self.round_trip()
        if self.path.startswith("/thumb/"):
            with Cloud.lock:
                Cloud.thumbs += 1
                Cloud.thumb_connections.add(self.client_address)
            self.answer(200, png(int(self.path.split("/")[2].split(".")[0])), "image/png")
        else:
            self.answer(200, png(0), "image/png")

    def log_message(self, *args):
        pass


def service_answer(path, files):
    """The service's answer to a POST of `path`: a QR code, a login confirmed at once, else the
    file list `files`."""
    if path.startswith("/index/pc/getLoginQrcode"):
        return json.dumps({"code": 200, "data": {"login_key": "k", "scan_url": "bench"}}).encode()
    if path.startswith("/index/pc/queryLoginRes"):
        return json.dumps({"code": 200, "data": {"status": 2, "customer-id": 1, "token": "t"}}).encode()
    return files


def file_list(files, port, originals_port=9):
    """The answer listing `files` pictures in big/ (thumbnails at `port`, originals at `originals_port`:
    by default nothing listens there) and one in other/."""
    items = [{"upload_id": 1000, "file_id": 7000000 + i, "file_type": 1, "file_name": "IMG_%06d.jpg" % i,
              "file_expire_time": "2031-07-09 09:26:53",
              "thumb_url": "http://127.0.0.1:%d/thumb/%d.jpg?w=300&sig=%d" % (port, i, i * 7919),
              "ori_url": "http://127.0.0.1:%d/ori/%d.jpg" % (originals_port, i), "width": 400, "height": 300,
              "size": 1000 + i, "path": "big/"} for i in range(files)]
    items.append({"upload_id": 1000, "file_id": 1, "file_type": 1, "file_name": "a.jpg", "path": "other/",
                  "thumb_url": "http://127.0.0.1:%d/thumb/0.jpg" % port, "ori_url": "http://127.0.0.1:9/o",
                  "size": 1, "file_expire_time": ""})
    return json.dumps({"code": 200, "msg": "ok", "data": {"size": "1", "ImgArr": items}}).encode()


# Opens big/ and reports the milliseconds until every tile image in the view has painted a picture.
FIRST_SCREEN = """
const t0 = performance.now();
window.host.loadPath('big/');
function visible() {
  const view = document.getElementById('grid-scroll');
  const box = view.getBoundingClientRect();
  return Array.from(document.querySelectorAll('#list_con .tile-file .tile-img')).filter((i) => {
    const r = i.getBoundingClientRect();
    return r.bottom > box.top && r.top < box.bottom && r.width > 0;
  });
}
function check() {
  const imgs = visible();
  if (imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth > 0)) {
    requestAnimationFrame(() => done({ms: performance.now() - t0, tiles: imgs.length}));
  } else if (performance.now() - t0 > 120000) {
    done({ms: -1, tiles: imgs.length});
  } else {
    setTimeout(check, 5);
  }
}
check();
"""


def measure(bin_dir, runs_root):
    """One client of the build in `bin_dir`: logged in, the first screen of big/ timed, then (fresh
    visits) the requests of a second visit."""
    e2e_kit.ARGS = argparse.Namespace(bin_dir=bin_dir, fixture=None, version=None)
    root, _ = e2e_kit.make_program_dir()
    cache = tempfile.mkdtemp(prefix="vostrel-bench-cache-", dir=runs_root)
    os.environ["XDG_CACHE_HOME"] = cache
    driver = e2e_kit.start_driver(os.path.join(root, "vostrel"), root)
    try:
        driver.wait_for("return document.getElementById('inf2').textContent !== '';", timeout=60)
        with Cloud.lock:
            Cloud.thumb_connections = set()
        first = driver.async_script(FIRST_SCREEN)
        with Cloud.lock:
            first["connections"] = len(Cloud.thumb_connections)
        driver.async_script("window.host.loadPath('').then(() => setTimeout(done, 300));")
        driver.wait_for("return document.getElementById('pathbox').textContent === '';", timeout=60)
        before = Cloud.thumbs
        again = driver.async_script(FIRST_SCREEN)
        return first, again, Cloud.thumbs - before
    finally:
        driver.quit()
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(cache, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--base-bin-dir", required=True)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--rtt-ms", type=int, default=100)
    parser.add_argument("--connect-rtts", type=int, default=1,
                        help="round trips a new connection costs before its first request (0: none)")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    server = ListeningServer(("127.0.0.1", 0), Cloud)
    Cloud.rtt = args.rtt_ms / 1000.0
    Cloud.connect_rtts = args.connect_rtts
    Cloud.body = file_list(args.files, server.server_port)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    os.environ["VOSTREL_CLOUD_URL"] = "http://127.0.0.1:%d" % server.server_port
    runs_root = tempfile.mkdtemp(prefix="vostrel-bench-")
    ours, base, ours_again, base_again, again_requests = [], [], [], [], []
    ours_connections, base_connections = [], []
    try:
        for _ in range(args.runs):
            first, again, requests = measure(args.bin_dir, runs_root)
            ours.append(first["ms"])
            ours_connections.append(first["connections"])
            ours_again.append(again["ms"])
            again_requests.append(requests)
            tiles = first["tiles"]
            first, again, _ = measure(args.base_bin_dir, runs_root)
            base.append(first["ms"])
            base_connections.append(first["connections"])
            base_again.append(again["ms"])
    finally:
        shutil.rmtree(runs_root, ignore_errors=True)
        server.shutdown()
    print("first screen of a folder of %d pictures (%d thumbnails in view), %d ms round trip, a new connection"
          " %d more, %d runs:" % (args.files, tiles, args.rtt_ms, args.connect_rtts, args.runs))
    print("  this build (the client fetches):      median %7.1f ms  (runs %s; connections %s)"
          % (statistics.median(ours), ", ".join("%.0f" % v for v in ours),
             "/".join(str(c) for c in ours_connections)))
    print("  earlier build (WebKit fetches):       median %7.1f ms  (runs %s; connections %s)"
          % (statistics.median(base), ", ".join("%.0f" % v for v in base),
             "/".join(str(c) for c in base_connections)))
    print("  ratio: %.2f (goal at most 1.1)" % (statistics.median(ours) / statistics.median(base)))
    print("second visit: this build median %.1f ms with %s thumbnail requests; earlier build median %.1f ms"
          % (statistics.median(ours_again), "/".join(str(r) for r in again_requests),
             statistics.median(base_again)))


if __name__ == "__main__":
    main()
