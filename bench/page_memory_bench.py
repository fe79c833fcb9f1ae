"""The page's memory with a folder of FILES files: the resident memory (VmRSS and RssAnon, from /proc) of
the window's web process (the WebKitWebProcess below the client) with the root listed, with the big
folder rendered (every tile arrived), scrolled to its end, and back at the root; each read after the page
has been left alone for SETTLE seconds (the lowest reading of that time, the engine freeing its garbage
when it will). With --base-page, the same for an earlier build's page (its source/ folder) in the same
client, one run each, alternating.
Goals: the folder rendered at most 100 MB above the listed root, back within 20 MB of it at the root.
Not a test: it prints figures and never fails on size.

Run (needs the built tree):
    xvfb-run -a -s "-screen 0 1280x800x24" /usr/bin/python3 bench/page_memory_bench.py --bin-dir build/bin
"""

import argparse
import os
import shutil
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "kit"))
import e2e_kit  # noqa: E402
from page_images_bench import file_list, service_answer  # noqa: E402

MB = 1024 * 1024


class ListeningServer(ThreadingHTTPServer):
    request_queue_size = 4096
    daemon_threads = True


class Cloud(BaseHTTPRequestHandler):
    """The file list, a login confirmed at once, and one small picture for every thumbnail."""

    protocol_version = "HTTP/1.1"
    body = b""
    picture = e2e_kit.png_bytes(40, 30)

    def answer(self, data, kind):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.answer(service_answer(self.path, Cloud.body), "application/json")

    def do_GET(self):
        self.answer(Cloud.picture, "image/png")

    def log_message(self, *args):
        pass


def status_of(pid):
    """{field: value} of /proc/PID/status; {} once the process is gone."""
    try:
        with open("/proc/%d/status" % pid) as source:
            return dict(line.split(":", 1) for line in source if ":" in line)
    except OSError:
        return {}


def web_process(client):
    """The pid of the WebKitWebProcess below the process whose program is `client`; None for none."""
    parents = {}
    names = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            status = status_of(int(entry))
            if status:
                parents[int(entry)] = int(status["PPid"])
                names[int(entry)] = status["Name"].strip()
    for pid, name in names.items():
        if not name.startswith("WebKitWebProc"):
            continue
        up = parents.get(pid)
        while up and up > 1:
            try:
                if os.readlink("/proc/%d/exe" % up) == client:
                    return pid
            except OSError:
                pass
            up = parents.get(up)
    return None


def memory(pid):
    """(VmRSS, RssAnon) of `pid` in bytes."""
    status = status_of(pid)
    return tuple(int(status.get(field, "0 kB").split()[0]) * 1024 for field in ("VmRSS", "RssAnon"))


def settled(pid, seconds):
    """The lowest (VmRSS, RssAnon) over `seconds` of a page left alone."""
    lowest = None
    deadline = time.time() + seconds
    while True:
        now = memory(pid)
        lowest = now if lowest is None else (min(lowest[0], now[0]), min(lowest[1], now[1]))
        if time.time() >= deadline:
            return lowest
        time.sleep(0.5)


# The folder's tiles that have arrived: the page's own count where it keeps one, else its elements.
ARRIVED = ("(window.tileView ? window.tileView.count()"
           " : document.getElementById('list_con').getElementsByClassName('tile').length)")


def patient(driver, source, *args, timeout):
    value = e2e_kit.patient_script(driver, source, *args, timeout=timeout)
    if not value:
        raise AssertionError("timed out waiting for: " + source)
    return value


def measure(bin_dir, page, files, settle):
    """One client (with the page folder `page`, or the built one): its web process's memory at each step."""
    e2e_kit.ARGS = argparse.Namespace(bin_dir=bin_dir, fixture=None, version=None)
    root, _ = e2e_kit.make_program_dir("vostrel-bench-")
    if page:
        shutil.rmtree(os.path.join(root, "source"))
        shutil.copytree(page, os.path.join(root, "source"))
    os.environ["XDG_CACHE_HOME"] = os.path.join(root, "cache")
    driver = e2e_kit.start_driver(os.path.join(root, "vostrel"), root)
    figures = {}
    try:
        patient(driver, "return document.getElementById('inf2').textContent !== '' &&"
                        " document.getElementById('pathbox').textContent === '';", timeout=120)
        pid = web_process(os.path.join(root, "vostrel"))
        if pid is None:
            raise AssertionError("no web process below the client")
        figures["listed"] = settled(pid, settle)
        started = time.time()
        driver.script("window.host.loadPath('big/');")
        patient(driver, "return %s >= arguments[0];" % ARRIVED, files, timeout=1800)
        figures["seconds"] = time.time() - started
        figures["rendered"] = settled(pid, settle)
        driver.script("const g = document.getElementById('grid-scroll'); g.scrollTop = g.scrollHeight;")
        figures["scrolled"] = settled(pid, settle)
        driver.script("window.host.loadPath('');")
        patient(driver, "return document.getElementById('pathbox').textContent === '' &&"
                        " document.getElementById('list_con').getElementsByClassName('tile').length === 2;",
                timeout=300)
        figures["root"] = settled(pid, settle)
    finally:
        driver.quit()
        shutil.rmtree(root, ignore_errors=True)
    return figures


def show(label, figures):
    listed = figures["listed"]
    print("%s (the folder's tiles in %.0f s):" % (label, figures["seconds"]))
    for step in ("listed", "rendered", "scrolled", "root"):
        rss, anon = figures[step]
        print("  %-9s VmRSS %7.1f MB (%+7.1f)   RssAnon %7.1f MB (%+7.1f)" % (
            step, rss / MB, (rss - listed[0]) / MB, anon / MB, (anon - listed[1]) / MB))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--base-page", help="the source/ folder of an earlier build's page, to compare")
    parser.add_argument("--files", type=int, default=100000)
    parser.add_argument("--settle", type=float, default=10.0)
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()
    server = ListeningServer(("127.0.0.1", 0), Cloud)
    Cloud.body = file_list(args.files, server.server_port, originals_port=server.server_port)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    os.environ["VOSTREL_CLOUD_URL"] = "http://127.0.0.1:%d" % server.server_port
    print("the web process's memory, a folder of %d files, each figure the lowest of %.0f s left alone;"
          " (+) against the listed root" % (args.files, args.settle))
    try:
        for run in range(args.runs):
            show("run %d, this build's page" % (run + 1), measure(args.bin_dir, None, args.files, args.settle))
            if args.base_page:
                show("run %d, the earlier page" % (run + 1),
                     measure(args.bin_dir, os.path.abspath(args.base_page), args.files, args.settle))
    finally:
        server.shutdown()
    print("goals: rendered at most +100 MB, back at the root within 20 MB of the listed root")


if __name__ == "__main__":
    main()
