"""The folder view in the real window. Measured inside the page, side by side in one run: `loadPath` to
the first screen of tiles painted for a folder of FILES files and DIRS sub-folders against a folder of a
hundredth of that; `loadPath` to the last tile reachable by scrolling; the window's answer time to a page
call while the pieces of tiles arrive. Then `loadPath` to the end of the first `initImageEvent` against
the page alone inserting the first piece's HTML. Last, the client's own memory (its process, not
WebKit's) with LIST files listed, their folder rendered, and back at the root.
Not a test: it prints figures and never fails on speed.

Run (needs the built tree): xvfb-run -a /usr/bin/python3 bench/client_window_bench.py --bin-dir build/bin
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class ListeningServer(ThreadingHTTPServer):
    """A long queue of connections not yet accepted (5 by default loses SYNs to parallel fetches)."""

    request_queue_size = 4096

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "kit"))
import e2e_kit  # noqa: E402


def file_list(files, dirs, extra):
    """`files` pictures in big/, one in each of `dirs` sub-folders of big/, and `extra` more in other/."""
    items = []

    def add(i, path):
        items.append({"upload_id": 1000 + i // 250, "file_id": 5000000 + i, "file_type": 1,
                      "file_name": "IMG_%06d 海边.jpg" % i, "file_expire_time": "2031-07-09 09:26:53",
                      "thumb_url": "http://127.0.0.1:9/thumb/%d.jpg?w=300" % i,
                      "ori_url": "http://127.0.0.1:9/ori/%d.jpg" % i, "width": 4032 if i % 3 else 3024,
                      "height": 3024 if i % 3 else 4032, "size": 1000 + i, "path": path})

    for i in range(files):
        add(i, "big/")
    for d in range(dirs):
        add(files + d, "big/d%04d/" % d)
    for i in range(extra):
        add(files + dirs + i, "other/%d/" % (i % 50))
    # A folder of a hundredth of big/, for the first screen's reference.
    base = files + dirs + extra
    for i in range(files // 100):
        add(base + i, "small/")
    for d in range(dirs // 100):
        add(base + files // 100 + d, "small/d%04d/" % d)
    return json.dumps({"code": 200, "msg": "ok", "data": {"size": "1", "ImgArr": items}}).encode()


class Cloud(BaseHTTPRequestHandler):
    body = b""
    confirm = True  # False: the login waits (status 0)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.path.startswith("/index/pc/getLoginQrcode"):
            answer = json.dumps({"code": 200, "data": {"login_key": "k", "scan_url": "bench"}}).encode()
        elif self.path.startswith("/index/pc/queryLoginRes"):
            status = 2 if Cloud.confirm else 0
            answer = json.dumps({"code": 200, "data": {"status": status, "customer-id": 1, "token": "t"}}).encode()
        else:
            answer = Cloud.body
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def do_GET(self):
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def patient_wait(driver, source, *args, timeout):
    """wait_for that outlives a page too busy to answer a single WebDriver call in time."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            if driver.script(source, *args):
                return True
        except Exception:  # noqa: BLE001 - the page was busy; ask again
            pass
        time.sleep(0.5)
    return False


def client_pid(root):
    target = os.path.join(root, "vostrel")
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % name) == target:
                    return int(name)
            except OSError:
                pass
    return None


def memory(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile"):
                fields[key] = int(value.split()[0]) / 1024
    return fields


# Times one way of filling the view; reports milliseconds. `how` is "client" (loadPath) or "page".
MEASURE = """
const how = arguments[0], path = arguments[1];
const list = document.getElementById('list_con');
const proto = Object.getOwnPropertyDescriptor(Element.prototype, 'innerHTML');
if (!window.__benchHtml) {
  Object.defineProperty(list, 'innerHTML', {configurable: true, get() { return proto.get.call(this); },
    set(v) { if (v.length > 1000) window.__benchHtml = v; proto.set.call(this, v); }});
}
const original = window.__benchInit || window.initImageEvent;
window.__benchInit = original;
let t0 = 0;
window.initImageEvent = function () {
  original();
  void document.body.offsetHeight;
  window.initImageEvent = original;
  done(performance.now() - t0);
};
if (how === 'client') {
  t0 = performance.now();
  window.host.loadPath(path);
} else {
  t0 = performance.now();
  list.innerHTML = window.__benchHtml;
  Promise.resolve().then(() => window.initImageEvent());
}
"""


# loadPath to the first screen of tiles painted, to the last tile there, and the answer times of page
# calls made one after the other while the pieces arrive; all in milliseconds. Leaves the figures in
# window.__benchPieces (read by polling: a busy machine may hold one WebDriver call longer than its limit).
PIECES = """
const path = arguments[0], expected = arguments[1];
window.__benchPieces = null;
const done = (value) => { window.__benchPieces = value; };
const list = document.getElementById('list_con');
const scroller = document.getElementById('grid-scroll');
const tiles = list.getElementsByClassName('tile');
const result = {first: null, last: null, calls: []};
let t0 = 0, replaced = false;
const observer = new MutationObserver(() => {
  if (!replaced) {
    replaced = true;
    requestAnimationFrame(() => {
      void scroller.scrollHeight;
      setTimeout(() => { result.first = performance.now() - t0; }, 0);
    });
    (async () => {
      while (result.last === null) {
        const s = performance.now();
        await window.host.getDownStatus();
        result.calls.push(performance.now() - s);
      }
    })();
  }
  if (tiles.length === expected && result.last === null) {
    void scroller.scrollHeight;
    result.last = performance.now() - t0;
    observer.disconnect();
    const finish = () => (result.first === null ? setTimeout(finish, 10) : done(result));
    finish();
  }
});
observer.observe(list, {childList: true});
t0 = performance.now();
window.host.loadPath(path);
"""


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--dirs", type=int, default=1000)
    parser.add_argument("--list", type=int, default=100000)
    parser.add_argument("--no-memory", action="store_true")
    parser.add_argument("--memory-only", action="store_true")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    e2e_kit.ARGS = argparse.Namespace(bin_dir=args.bin_dir, fixture=None, version=None)

    Cloud.body = file_list(args.files, args.dirs, 0)
    server = ListeningServer(("127.0.0.1", 0), Cloud)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    os.environ["VOSTREL_CLOUD_URL"] = "http://127.0.0.1:%d" % server.server_port
    if not args.memory_only:
        root, _ = e2e_kit.make_program_dir()
        try:
            driver = e2e_kit.start_driver(os.path.join(root, "vostrel"), root)
        except Exception:
            e2e_kit.report_logs(root)
            raise
        try:
            driver.wait_for("return document.getElementById('inf2').textContent !== '';", timeout=60)
            big_tiles, small_tiles = args.files + args.dirs, args.files // 100 + args.dirs // 100
            first_big, first_small, last_big, calls = [], [], [], []
            for run in range(args.runs):
                for path, expected, firsts in (("small/", small_tiles, first_small), ("big/", big_tiles, first_big)):
                    driver.async_script("window.host.loadPath('').then(() => setTimeout(done, 300));")
                    driver.wait_for("return document.getElementById('pathbox').textContent === '' &&"
                                    " document.getElementById('list_con').getElementsByClassName('tile').length === 2;",
                                    timeout=60)
                    time.sleep(0.5)
                    driver.script(PIECES, path, expected)
                    patient_wait(driver, "return window.__benchPieces !== null;", timeout=600)
                    result = driver.script("return window.__benchPieces;")
                    firsts.append(result["first"])
                    if path == "big/":
                        last_big.append(result["last"])
                        calls.extend(result["calls"])
            print("first screen of tiles painted after loadPath (median of %d runs):" % args.runs)
            print("  folder of %6d tiles: %7.1f ms" % (big_tiles, median(first_big)))
            print("  folder of %6d tiles: %7.1f ms" % (small_tiles, median(first_small)))
            print("  ratio: %.2f (goal at most 1.5)" % (median(first_big) / median(first_small)))
            print("last of %d tiles reachable after loadPath: median %7.1f ms" % (big_tiles, median(last_big)))
            if calls:
                print("page calls answered while the pieces arrive: %d, median %.1f ms, max %.1f ms (goal under 100)"
                      % (len(calls), median(calls), max(calls)))
            client, page = [], []
            for run in range(args.runs):
                driver.async_script("window.host.loadPath('').then(() => setTimeout(done, 300));")
                driver.wait_for("return !document.getElementById('list_con').classList.contains('busy') &&"
                                " document.getElementById('pathbox').textContent === '';", timeout=60)
                client.append(driver.async_script(MEASURE, "client", "big/"))
                page.append(driver.async_script(MEASURE, "page", "big/"))
            tiles = driver.script("return document.querySelectorAll('#list_con .tile').length;")
            client.sort()
            page.sort()
            print("folder of %d files and %d sub-folders in the real window: %d tiles, %d runs"
                  % (args.files, args.dirs, tiles, args.runs))
            print("client, loadPath to first initImageEvent done: min %7.1f ms  median %7.1f ms"
                  % (client[0], client[len(client) // 2]))
            print("page alone, same HTML, same work:         min %7.1f ms  median %7.1f ms"
                  % (page[0], page[len(page) // 2]))
            print("ratio client / page alone (median):       %.2f" % (client[len(client) // 2] / page[len(page) // 2]))
        finally:
            driver.quit()
            shutil.rmtree(root, ignore_errors=True)

    if args.no_memory:
        server.shutdown()
        return
    # Memory with the large list: a fresh client before its login, with the list fetched and the root shown,
    # then with the folder of all files rendered.
    Cloud.body = file_list(args.list, 0, 0)
    Cloud.confirm = False
    root, _ = e2e_kit.make_program_dir()
    driver = e2e_kit.start_driver(os.path.join(root, "vostrel"), root)
    try:
        driver.wait_for("return document.readyState === 'complete' && !!window.host", timeout=60)
        time.sleep(2)
        pid = client_pid(root)
        before = memory(pid)
        Cloud.confirm = True
        patient_wait(driver, "return document.getElementById('inf2').textContent !== '';", timeout=300)
        time.sleep(2)
        listed = memory(pid)
        driver.script("window.host.loadPath('big/');")
        patient_wait(driver, "return document.getElementById('inf2').textContent.includes(arguments[0]);",
                     str(args.list), timeout=900)
        time.sleep(2)
        rendered = memory(pid)
        driver.script("window.host.loadPath('');")
        patient_wait(driver, "return document.getElementById('pathbox').textContent === '' &&"
                     " document.getElementById('list_con').getElementsByClassName('tile').length === 2;",
                     timeout=300)
        time.sleep(2)
        back = memory(pid)
        print("client's own memory (resident, its process only) before the login: %.0f MB (%.0f MB of it"
              " its own, %.0f MB mapped from files: libraries, fonts)"
              % (before["VmRSS"], before["RssAnon"], before["RssFile"]))
        print("with %d files listed (root shown):              %.0f MB (peak so far %.0f MB; its own %.0f MB)"
              % (args.list, listed["VmRSS"], listed["VmHWM"], listed["RssAnon"]))
        print("after rendering the folder of all %d files:     %.0f MB (peak so far %.0f MB; its own %.0f MB)"
              % (args.list, rendered["VmRSS"], rendered["VmHWM"], rendered["RssAnon"]))
        print("back at the root:                                %.0f MB (%+.0f MB against the listed state)"
              % (back["VmRSS"], back["VmRSS"] - listed["VmRSS"]))
    finally:
        driver.quit()
        shutil.rmtree(root, ignore_errors=True)
        server.shutdown()


if __name__ == "__main__":
    main()
