"""End-to-end tests of the QR-code login and folder browsing: the real client under Xvfb, driven over
WebDriver, against the real cloud stand-in (cloud-standin) on loopback. Each test class starts its own
stand-in (with the options the class needs) and its own client.

Run: xvfb-run -a /usr/bin/python3 login_browse_e2e.py --bin-dir build/bin --fixture <fixture dir> --version 0.0.1
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

import client_e2e
from client_e2e import png_bytes, read_text, report_logs, start_driver, today_log, make_program_dir

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
SCANNED = "扫码成功，请在手机端点击登录"
CONFIRMED = "登录成功，请稍后"
UNMARSHAL = "refreshLoginStatus json unmarshal error:"

# Names that must show literally and never become markup; folders with them must be enterable.
HOSTILE_FILES = ["<img src=x onerror=window.__pwned=1>.png", 'a"b.png', "a&b.png", "'.png", "{{.name}}.png"]
HOSTILE_DIRS = ['q"<&\' \\ x', "<b onclick=window.__pwned=2>bold", "sp ace"]


class Standin:
    """cloud-standin on an ephemeral loopback port, with its output collected line by line."""

    def __init__(self, pictures, *options):
        self.proc = subprocess.Popen([os.path.join(ARGS.bin_dir, "cloud-standin"), "--port", "0", "--pictures",
                                      pictures] + list(options), stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.url = None
        ready = threading.Event()

        def read():
            for line in self.proc.stdout:
                line = line.rstrip("\n")
                self.lines.append(line)
                match = re.match(r"listening on (http\S+)", line)
                if match:
                    self.url = match.group(1)
                    ready.set()
            ready.set()

        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        if not ready.wait(20) or self.url is None:
            self.stop()
            raise AssertionError("the stand-in did not start: %s" % "\n".join(self.lines))

    def get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=10) as answer:
            return answer.read().decode()

    def post(self, path, body=b""):
        request = urllib.request.Request(self.url + path, data=body, method="POST")
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.read().decode()

    def logins(self):
        return json.loads(self.get("/_standin/logins"))

    def queries(self, key):
        return self.logins()["queries"].get(key, 0)

    def requests(self, prefix):
        return [line for line in list(self.lines) if line.startswith(prefix)]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.proc.stdout.close()


def make_pictures(root, many=0):
    """A pictures folder: pictures at the root, an album with a sub-folder, folders and files with names
    that must stay text, and optionally a folder of `many` pictures."""
    def put(folder, name, width=8, height=6):
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as out:
            out.write(png_bytes(width, height))

    put(root, "root-wide.png", 12, 6)
    put(root, "root-high.png", 6, 12)
    album = os.path.join(root, "album")
    put(album, "in-album.png")
    put(os.path.join(album, "sub"), "in-sub.png")
    for name in HOSTILE_FILES:
        put(root, name)
    parent = root
    for name in HOSTILE_DIRS:
        parent = os.path.join(parent, name)
        put(parent, "inside-" + str(HOSTILE_DIRS.index(name)) + ".png")
    if many:
        folder = os.path.join(root, "many")
        os.makedirs(folder)
        data = png_bytes(40, 30)
        for i in range(many):
            with open(os.path.join(folder, "p%05d.png" % i), "wb") as out:
                out.write(data)


class LoginClient(unittest.TestCase):
    """A stand-in with STANDIN_OPTIONS and a client logged in to it only when a test does so."""

    STANDIN_OPTIONS = []
    MANY = 0

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vostrel-login-e2e-")
        cls.pictures = os.path.join(cls.tmp, "pictures")
        make_pictures(cls.pictures, cls.MANY)
        # The client caches the account's files once logged in: into this run's folder, not the user's.
        os.environ["XDG_CACHE_HOME"] = os.path.join(cls.tmp, "cache")
        cls.standin = Standin(cls.pictures, *cls.STANDIN_OPTIONS)
        os.environ["VOSTREL_CLOUD_URL"] = cls.standin.url
        cls.root, _ = make_program_dir()
        try:
            cls.driver = start_driver(os.path.join(cls.root, "vostrel"), cls.root)
        except Exception:
            report_logs(cls.root)
            cls.standin.stop()
            raise
        cls.driver.wait_for("return document.readyState === 'complete' && !!window.host", timeout=20)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        report_logs(cls.root)
        cls.standin.stop()
        sys.stderr.write("---- stand-in (last lines)\n%s\n" % "\n".join(cls.standin.lines[-30:]))
        shutil.rmtree(cls.root, ignore_errors=True)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # Page helpers -------------------------------------------------------------------------------

    def js(self, source, *args):
        return self.driver.script(source, *args)

    def wait(self, source, *args, timeout=15):
        value = self.driver.wait_for(source, *args, timeout=timeout)
        self.assertTrue(value, "timed out waiting for: " + source)
        return value

    def text(self, selector):
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", selector)

    def click(self, element):
        self.driver.call("POST", "/element/%s/click" % element[ELEMENT], {})

    def click_css(self, selector):
        element = self.driver.call("POST", "/element", {"using": "css selector", "value": selector})
        self.click(element)

    def qr_key(self, timeout=15):
        """The login key in the QR code on show (from the scan URL in the image's address)."""
        src = self.wait("const s = document.getElementById('qrcode').getAttribute('src') || '';"
                        "return s.includes('/index/tools/qrcode?data=') ? s : null;", timeout=timeout)
        data = urllib.parse.parse_qs(urllib.parse.urlsplit(src).query)["data"][0]
        return data.rsplit("/scan/", 1)[1]

    def status_text(self):
        return self.text("#qrcodetxt")

    def log(self):
        return read_text(today_log(self.root))

    def login(self):
        """Scans and confirms the code on show; waits for the list view."""
        key = self.qr_key()
        self.standin.get("/scan/" + key)
        self.standin.post("/scan/%s/confirm" % key)
        self.wait("return getComputedStyle(document.getElementById('list')).display !== 'none' &&"
                  " document.getElementById('inf2').textContent !== '';", timeout=20)
        return key

    # Folder helpers ------------------------------------------------------------------------------

    def shown(self):
        """(path-bar labels, tile names, count text) of the view on screen."""
        return self.js("""
            const bar = Array.from(document.querySelectorAll('#pathbox .crumb'), (c) => c.textContent);
            const tiles = Array.from(document.querySelectorAll('#list_con .tile'),
                                     (t) => (t.dataset.kind === 'dir' ? 'D:' : 'F:') + t.querySelector('.tile-name').textContent);
            return [bar, tiles, document.getElementById('inf2').textContent];""")

    def wait_rendered(self, count_before=None):
        self.wait("return !document.getElementById('list_con').classList.contains('busy');")

    def open_tile(self, name):
        element = self.js("""
            for (const t of document.querySelectorAll('#list_con .tile'))
              if (t.querySelector('.tile-name').textContent === arguments[0]) return t.querySelector('.tile-thumb');
            return null;""", name)
        self.assertIsNotNone(element, "no tile named %r in %r" % (name, self.shown()))
        before = self.text("#pathbox")
        self.click(element)
        self.wait("return document.getElementById('pathbox').textContent !== arguments[0] &&"
                  " !document.getElementById('list_con').classList.contains('busy');", before)

    def open_crumb(self, label):
        element = self.js("""
            for (const c of document.querySelectorAll('#pathbox .crumb.nav'))
              if (c.textContent === arguments[0]) return c;
            return null;""", label)
        self.assertIsNotNone(element, "no path-bar entry %r in %r" % (label, self.shown()))
        before = self.text("#pathbox")
        self.click(element)
        self.wait("return document.getElementById('pathbox').textContent !== arguments[0] &&"
                  " !document.getElementById('list_con').classList.contains('busy');", before)


class ScanConfirmAndBrowseTest(LoginClient):
    """Scan, confirm, then browse the sample folders by tiles and path bar."""

    MANY = 400

    def test_1_scan_then_confirm_switches_to_the_list(self):
        key = self.qr_key()
        self.assertEqual(self.js("return document.getElementById('qrcode').naturalWidth > 0;"), True)
        self.standin.get("/scan/" + key)
        self.wait("return document.getElementById('qrcodetxt').textContent === arguments[0];", SCANNED)
        self.standin.post("/scan/%s/confirm" % key)
        self.wait("return document.getElementById('qrcodetxt').textContent === arguments[0];", CONFIRMED, timeout=20)
        self.assertEqual(self.js("return getComputedStyle(document.getElementById('login')).display;"), "none")
        self.assertEqual(self.js("return getComputedStyle(document.getElementById('list')).display;"), "block")
        bar, tiles, count = self.shown()
        self.assertEqual(bar, [])
        self.assertEqual(count, "当前目录共%d个文件" % (2 + len(HOSTILE_FILES)))
        folders = [t[2:] for t in tiles if t.startswith("D:")]
        # Folder tiles in ascending byte order of their names, then the files.
        self.assertEqual(folders, sorted(["album", "many", HOSTILE_DIRS[0]], key=lambda s: s.encode()))
        self.assertEqual(sorted(t[2:] for t in tiles if t.startswith("F:")),
                         sorted(["root-wide.png", "root-high.png"] + HOSTILE_FILES))
        # The poll ended with the login: no more queries of that key.
        polled = self.standin.queries(key)
        time.sleep(3.5)
        self.assertEqual(self.standin.queries(key), polled)
        # No token in the page or the log: the stand-in's tokens are 40 letters and digits.
        html = self.js("return document.documentElement.outerHTML;")
        self.assertIsNone(re.search(r"[A-Za-z0-9]{40}", html))
        self.assertIsNone(re.search(r'"token"\s*:\s*"[^*]', self.log()))

    def test_2_names_from_the_service_stay_text(self):
        self.assertIsNone(self.js("return window.__pwned === undefined ? null : window.__pwned;"))
        names = self.js("return Array.from(document.querySelectorAll('#list_con .tile-name'), (e) => e.textContent);")
        for name in HOSTILE_FILES:
            self.assertIn(name, names)
        # No element was made from a name: the grid holds only the template's own elements.
        self.assertEqual(self.js("return document.querySelectorAll('#list_con b, #list_con [onerror]').length;"), 0)

    def test_3_folders_by_tiles_and_path_bar(self):
        self.open_tile("album")
        self.assertEqual(self.shown(), [["全部文件", "album"], ["D:sub", "F:in-album.png"], "当前目录共1个文件"])
        self.open_tile("sub")
        self.assertEqual(self.shown(), [["全部文件", "album", "sub"], ["F:in-sub.png"], "当前目录共1个文件"])
        self.open_crumb("album")
        self.assertEqual(self.shown()[0], ["全部文件", "album"])
        self.open_crumb("全部文件")
        self.assertEqual(self.shown()[0], [])

    def test_4_folders_with_awkward_names(self):
        for depth, name in enumerate(HOSTILE_DIRS):
            self.open_tile(name)
            bar, tiles, count = self.shown()
            self.assertEqual(bar, ["全部文件"] + HOSTILE_DIRS[:depth + 1])
            self.assertIn("F:inside-%d.png" % depth, tiles)
        # Back up one entry at a time through the path bar.
        for depth in range(len(HOSTILE_DIRS) - 2, -1, -1):
            self.open_crumb(HOSTILE_DIRS[depth])
            bar, tiles, count = self.shown()
            self.assertEqual(bar, ["全部文件"] + HOSTILE_DIRS[:depth + 1])
            self.assertIn("F:inside-%d.png" % depth, tiles)
        self.open_crumb("全部文件")
        self.assertIsNone(self.js("return window.__pwned === undefined ? null : window.__pwned;"))

    def test_5_thumbnails_load_only_near_the_visible_tiles(self):
        before = len(self.standin.requests("GET /files/thumb/"))
        self.open_tile("many")
        self.assertEqual(self.shown()[2], "当前目录共400个文件")
        # Wait until the visible thumbnails have loaded, then count what was fetched.
        self.wait("const imgs = Array.from(document.querySelectorAll('#list_con .tile-img')).slice(0, 8);"
                  "return imgs.length === 8 && imgs.every((i) => i.complete && i.naturalWidth > 0);")
        time.sleep(1)
        fetched = len(self.standin.requests("GET /files/thumb/")) - before
        self.assertGreater(fetched, 0)
        self.assertLess(fetched, 200)
        self.open_crumb("全部文件")


class ExpiredCodeTest(LoginClient):
    STANDIN_OPTIONS = ["--code-lifetime", "4"]

    def test_expired_code_shows_the_picture_and_the_message(self):
        key = self.qr_key()
        self.wait("return (document.getElementById('qrcode').getAttribute('src') || '').includes('qrcode_expired');",
                  timeout=20)
        self.assertEqual(self.status_text(), "二维码已过期，请刷新二维码")
        polled = self.standin.queries(key)
        time.sleep(3.5)
        self.assertEqual(self.standin.queries(key), polled)
        # A new code can be asked for and is polled.
        self.click_css("#qr-refresh")
        self.wait("return !(document.getElementById('qrcode').getAttribute('src') || '').includes('qrcode_expired');")
        self.assertNotEqual(self.qr_key(), key)


class ReloadWhilePollingTest(LoginClient):
    def test_a_reload_leaves_one_poll_that_of_the_new_code(self):
        old = self.qr_key()
        deadline = time.time() + 15
        while self.standin.queries(old) < 1 and time.time() < deadline:
            time.sleep(0.2)
        self.assertGreaterEqual(self.standin.queries(old), 1)
        self.click_css("#qr-refresh")
        new = self.wait("const s = document.getElementById('qrcode').getAttribute('src') || '';"
                        "return s.includes('/index/tools/qrcode?data=') && !s.includes(arguments[0]) ? s : null;", old)
        new = urllib.parse.parse_qs(urllib.parse.urlsplit(new).query)["data"][0].rsplit("/scan/", 1)[1]
        old_count = self.standin.queries(old)
        start_new = self.standin.queries(new)
        time.sleep(10)
        # The old key got at most the query that was under way; the new one about one per 3 s, which two
        # polls (one per key or two of the new key) would double.
        self.assertLessEqual(self.standin.queries(old), old_count + 1)
        got = self.standin.queries(new) - start_new
        self.assertGreaterEqual(got, 2)
        self.assertLessEqual(got, 4)
        self.assertEqual(self.standin.logins()["codes"], [old, new])
        # The new code still logs in.
        self.login()
        self.assertEqual(self.status_text(), CONFIRMED)


class NetworkFailureWhilePollingTest(LoginClient):
    def test_a_broken_answer_ends_the_poll_and_keeps_the_code(self):
        key = self.qr_key()
        self.standin.post("/_standin/fault", b"login:drop#1")
        self.wait("return document.getElementById('qrcodetxt').textContent.startsWith(arguments[0]);", UNMARSHAL)
        polled = self.standin.queries(key)
        time.sleep(4)
        self.assertEqual(self.standin.queries(key), polled)
        self.assertIn("/index/tools/qrcode?data=", self.js("return document.getElementById('qrcode').getAttribute('src');"))
        self.assertIn("获取登录结果出错，返回结果：", self.log())


class AutoConfirmTest(LoginClient):
    """The demo's way: the stand-in confirms by itself."""

    STANDIN_OPTIONS = ["--auto-confirm", "4"]

    def test_the_code_is_scanned_and_confirmed_by_itself(self):
        self.qr_key()
        self.wait("return document.getElementById('qrcodetxt').textContent === arguments[0];", SCANNED, timeout=15)
        self.wait("return getComputedStyle(document.getElementById('list')).display === 'block';", timeout=15)
        self.wait("return document.querySelectorAll('#list_con .tile').length > 0;")
        # Thumbnails of the root's pictures arrive from the stand-in.
        self.wait("return Array.from(document.querySelectorAll('#list_con .tile-file .tile-img'))"
                  ".some((i) => i.complete && i.naturalWidth > 0);")


ARGS = None

if __name__ == "__main__":
    client_e2e.run_tests()
