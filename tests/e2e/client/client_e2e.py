"""End-to-end tests of the client: the real vostrel window under Xvfb, driven over W3C WebDriver through
WebKitWebDriver. Each test class starts one client in a private copy of the program folder (the program,
its web process extension and the page), so the tests own the page's files and the client's log.

Run: xvfb-run -a /usr/bin/python3 client_e2e.py --bin-dir build/bin --fixture <fixture dir> --version 0.0.1
"""

import argparse
import datetime
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import uuid
import zlib

ARGS = None

def read_script_functions():
    """The page's script functions in registration order, from the list the tests share."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "client",
                        "script_functions.txt")
    with open(path, encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("#")]


SCRIPT_FUNCTIONS = read_script_functions()


def png_bytes(width, height):
    """A small red RGB PNG."""
    raw = b"".join(b"\x00" + b"\xff\x00\x00" * width for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def make_program_dir(prefix="vostrel-e2e-"):
    """A private program folder: vostrel, its extension and the page (the real one when it is built,
    else the test fixture), plus the pictures the tests load. `prefix` names the folder (a space or
    Chinese characters in it test that the page's relative URLs still resolve)."""
    root = tempfile.mkdtemp(prefix=prefix)
    for name in ("vostrel", "vostrel-webext.so"):
        shutil.copy2(os.path.join(ARGS.bin_dir, name), root)
    built_page = os.path.join(ARGS.bin_dir, "source")
    uses_real_page = os.path.isfile(os.path.join(built_page, "main.html"))
    shutil.copytree(built_page if uses_real_page else ARGS.fixture, os.path.join(root, "source"))
    img = os.path.join(root, "source", "img")
    os.makedirs(img, exist_ok=True)
    for name in ("dir.png", "qrcode_expired.png", "loading-1.gif"):
        if not os.path.exists(os.path.join(img, name)):
            with open(os.path.join(img, name), "wb") as out:
                out.write(png_bytes(4, 3))
    with open(os.path.join(img, "e2e-probe.png"), "wb") as out:
        out.write(png_bytes(7, 5))
    # A file whose name holds a space: a URL naming it as %20 must not find it.
    with open(os.path.join(img, "e2e space.png"), "wb") as out:
        out.write(png_bytes(2, 2))
    return root, uses_real_page


def wrapper_script(root):
    """A launcher that runs the client and records its exit code and standard output."""
    path = os.path.join(root, "run-vostrel.sh")
    with open(path, "w") as out:
        out.write('#!/bin/sh\n"%s/vostrel" "$@" >"%s/stdout.txt" 2>&1\necho $? >"%s/exit-code.txt"\n'
                  % (root, root, root))
    os.chmod(path, 0o755)
    return path


class WebDriver:
    """Just enough of the W3C WebDriver protocol over HTTP."""

    def __init__(self, binary, log_path):
        self.port = free_port()
        env = dict(os.environ, VOSTREL_AUTOMATION="1")
        # One client runs per cache folder: each client of the tests gets its own unless a test chose one.
        env.setdefault("XDG_CACHE_HOME", os.path.join(os.path.dirname(os.path.abspath(log_path)), "cache"))
        # The page's stored data (the last save folder among it) stays with the test's own client too.
        env.setdefault("XDG_DATA_HOME", os.path.join(os.path.dirname(os.path.abspath(log_path)), "data"))
        # The tests' few small files may be cached however full the machine's disk is.
        env.setdefault("VOSTREL_CACHE_RESERVE_BYTES", "0")
        self.log = open(log_path, "w")
        self.driver = subprocess.Popen(["/usr/bin/WebKitWebDriver", "--port=%d" % self.port], env=env,
                                       stdout=self.log, stderr=subprocess.STDOUT)
        self.base = "http://127.0.0.1:%d" % self.port
        deadline = time.time() + 20
        while True:
            try:
                self._call("GET", "/status")
                break
            except (urllib.error.URLError, ConnectionError):
                if time.time() > deadline:
                    raise
                time.sleep(0.1)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        try:
            self.session = self._call("POST", "/session", caps)["sessionId"]
        except Exception:
            self.session = None
            self.quit()
            raise

    def _call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                return json.loads(answer.read().decode())["value"]
        except urllib.error.HTTPError as error:
            raise AssertionError("WebDriver %s %s: %s" % (method, path, error.read().decode()))

    def call(self, method, path, body=None):
        return self._call(method, "/session/%s%s" % (self.session, path), body)

    def script(self, source, *args):
        return self.call("POST", "/execute/sync", {"script": source, "args": list(args)})

    def async_script(self, source, *args):
        """Runs `source` with `done` bound to the completion callback."""
        wrapped = "const done = arguments[arguments.length - 1];\n" + source
        return self.call("POST", "/execute/async", {"script": wrapped, "args": list(args)})

    def wait_for(self, source, *args, timeout=10):
        deadline = time.time() + timeout
        while True:
            value = self.script(source, *args)
            if value or time.time() > deadline:
                return value
            time.sleep(0.1)

    def quit(self):
        try:
            if self.session is not None:
                self._call("DELETE", "/session/" + self.session)
        except Exception:  # the browser may already be gone
            pass
        self.driver.terminate()
        try:
            self.driver.wait(10)
        except subprocess.TimeoutExpired:
            self.driver.kill()
        self.log.close()


# What a page that came up whole shows: its own script ran (its functions exist and it announced itself
# to the client), its style sheet applied, and its script and style sheet answer 200 when fetched again.
PAGE_HEALTH = """
const bar = document.querySelector('.appbar');
const urls = [...document.querySelectorAll('script[src]')].map((e) => e.src).concat(
    [...document.querySelectorAll('link[rel=stylesheet]')].map((e) => e.href));
Promise.all(urls.map((u) => fetch(u).then((r) => r.status, (e) => String(e)))).then((loads) => done({
  script: typeof window.getHtmlTemplate === 'function' && typeof window.initImageEvent === 'function',
  style: bar ? getComputedStyle(bar).display : 'no .appbar',
  loads: loads,
}));
"""


def page_problem(driver):
    """None when the real page came up whole; else what is missing."""
    driver.wait_for("return document.readyState === 'complete' && typeof window.getHtmlTemplate === 'function'",
                    timeout=10)
    health = driver.async_script(PAGE_HEALTH)
    if health != {"script": True, "style": "flex", "loads": [200] * len(health["loads"])} or not health["loads"]:
        return "the page did not come up whole: %s" % health
    return None


def start_driver(binary, root):
    """A session with a freshly started client; a start that fails is tried once more, since a loaded
    machine can make the first one miss the driver's time limit. With the real page, the start must
    show it whole: its script ran and its style sheet applied."""
    try:
        driver = WebDriver(binary, os.path.join(root, "webdriver.log"))
    except Exception as error:  # noqa: BLE001 - reported, then retried
        sys.stderr.write("client start failed, trying again: %s\n" % error)
        driver = WebDriver(binary, os.path.join(root, "webdriver-2.log"))
    if os.path.isfile(os.path.join(root, "source", "css", "main.css")):
        problem = page_problem(driver)
        if problem:
            driver.quit()
            raise AssertionError(problem)
    return driver


def today_log(root):
    return os.path.join(root, "logs", datetime.date.today().strftime("%Y%m%d") + ".log")


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as source:
            return source.read()
    except FileNotFoundError:
        return ""


def report_logs(root):
    """Leaves the driver's output (which holds the client's) and the client's log on standard error,
    where ctest shows them when a test fails."""
    for path in (os.path.join(root, "webdriver.log"), today_log(root), os.path.join(root, "stdout.txt")):
        text = read_text(path)
        if text:
            sys.stderr.write("---- %s (last lines)\n%s\n" % (os.path.basename(path), "\n".join(text.splitlines()[-40:])))


# Loads `url` into a new detached <img> and reports [loaded, naturalWidth].
LOAD_IMAGE = """
const img = new Image();
img.onload = () => done([true, img.naturalWidth]);
img.onerror = () => done([false, 0]);
img.src = arguments[0];
"""

# Calls window.host[name](...args) once the functions are registered; reports {ok} or {error}.
CALL_HOST = """
const name = arguments[0], args = arguments[1];
window.host.ready.then(() => window.host[name](...args))
  .then((value) => done({ok: value}), (error) => done({error: String(error)}));
"""


class ClientTest(unittest.TestCase):
    """One client, driven through a session started with the program as the binary."""

    @classmethod
    def setUpClass(cls):
        cls.root, cls.real_page = make_program_dir(prefix="vostrel e2e 用户-")
        try:
            cls.driver = start_driver(os.path.join(cls.root, "vostrel"), cls.root)
        except Exception:
            report_logs(cls.root)
            shutil.rmtree(cls.root, ignore_errors=True)
            raise
        cls.driver.wait_for("return document.readyState === 'complete' && !!window.host")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        report_logs(cls.root)
        shutil.rmtree(cls.root, ignore_errors=True)

    def host(self, name, *args):
        return self.driver.async_script(CALL_HOST, name, list(args))

    def test_window_title_and_size(self):
        rect = self.driver.call("GET", "/window/rect")
        self.assertEqual((rect["width"], rect["height"]), (800, 500))
        # WebDriver reports the document's title; the window's own title is asked from the X server.
        if shutil.which("xwininfo") is None:
            self.skipTest("xwininfo (x11-utils) is not installed")
        tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, check=True).stdout
        windows = [line for line in tree.splitlines() if '"pelicora下载工具"' in line]
        self.assertEqual(len(windows), 1, tree)
        self.assertIn("800x500+0+0", windows[0])

    def test_version_text_in_first_user_name_only(self):
        texts = self.driver.script(
            "return Array.from(document.querySelectorAll('.user_name'), (e) => e.textContent);")
        self.assertEqual(texts[0], ARGS.version)
        if not self.real_page:
            self.assertEqual(texts[1:], ["second"])

    def test_local_images(self):
        cases = [
            # url, loads, natural width
            ("file://source/img/e2e-probe.png", True, 7),
            ("file://source/img/dir.png", True, None),
            ("file://" + self.root + "/source/img/e2e-probe.png", True, 7),
            # WebKit hands over the escaped form of a name with a space; the client decodes it.
            ("file://source/img/e2e%20space.png", True, 2),
            ("file://source/img/e2e space.png", True, 2),
        ]
        for url, loads, width in cases:
            with self.subTest(url=url):
                loaded, natural_width = self.driver.async_script(LOAD_IMAGE, url)
                self.assertEqual(loaded, loads)
                if width is not None:
                    self.assertEqual(natural_width, width)
                elif loads:
                    self.assertGreater(natural_width, 0)

    def test_the_page_and_its_files_are_served_every_time(self):
        # Each of these once raced with a second answer (500) to the same request.
        for name in ("js/main.js", "css/main.css"):
            with open(os.path.join(self.root, "source", name), "rb") as source:
                expected = source.read().decode("utf-8")
            answers = self.driver.async_script(
                "Promise.all(Array.from({length: 20}, () => fetch(arguments[0]).then("
                "  (r) => r.text().then((t) => [r.status, t])))).then(done, (e) => done(String(e)));", name)
            with self.subTest(name=name):
                self.assertEqual([a[0] for a in answers], [200] * 20)
                self.assertTrue(all(a[1] == expected for a in answers))
        self.assertNotIn("did not come up", read_text(today_log(self.root)))

    def test_local_files_outside_the_program_folder_are_refused(self):
        secret_dir = tempfile.mkdtemp(prefix="vostrel-e2e-secret-")
        try:
            secret = os.path.join(secret_dir, "secret.txt")
            with open(secret, "w") as out:
                out.write("secret")
            relative = os.path.relpath(secret, self.root)  # "../<secret folder>/secret.txt"
            self.assertTrue(relative.startswith("../"))
            urls = ["file://" + secret, "file://" + relative, "file://%2e%2e/" + relative[3:],
                    "file://" + self.root + "/" + relative]
            for url in urls:
                with self.subTest(url=url):
                    answer = self.driver.async_script(
                        "fetch(arguments[0]).then((r) => r.text().then((t) => done([r.status, t])),"
                        " (e) => done([0, String(e)]));", url)
                    self.assertNotEqual(answer[1], "secret")
                    loaded, _ = self.driver.async_script(LOAD_IMAGE, url)
                    self.assertFalse(loaded)
            self.assertIn("local file outside the program and cache folders refused", read_text(today_log(self.root)))
        finally:
            shutil.rmtree(secret_dir, ignore_errors=True)

    def test_messages_nested_too_deep_or_too_large_are_refused_and_the_window_stays(self):
        # The page's own JSON.stringify gives up somewhere past 10,000 levels; below that the message
        # reaches the client, which must refuse it before converting it.
        for depth in (5000, 100000):
            answer = self.driver.async_script(
                "let v = 1; for (let i = 0; i < arguments[0]; ++i) v = [v];"
                "try { window.host.gprintln(v).then((r) => done({ok: r}), (e) => done({error: String(e)})); }"
                "catch (e) { done({error: String(e)}); }", depth)
            self.assertIn("error", answer)
        answer = self.driver.async_script(
            "window.host.gprintln('x'.repeat(40 * 1024 * 1024)).then((r) => done({ok: r}),"
            " (e) => done({error: String(e)}));")
        self.assertIn("error", answer)
        self.assertEqual(self.host("getDownStatus"), {"ok": 0})
        log = read_text(today_log(self.root))
        self.assertIn("page message refused", log)

    def test_missing_image_answered_404_and_logged_once(self):
        name = "missing-%s.png" % uuid.uuid4().hex
        loaded, _ = self.driver.async_script(LOAD_IMAGE, "file://source/img/" + name)
        self.assertFalse(loaded)
        expected = "open local file fail:" + os.path.join(self.root, "source", "img", name)
        deadline = time.time() + 5
        while expected not in read_text(today_log(self.root)) and time.time() < deadline:
            time.sleep(0.1)
        lines = [line for line in read_text(today_log(self.root)).splitlines() if line.endswith(expected)]
        self.assertEqual(len(lines), 1, read_text(today_log(self.root)))

    def test_registered_functions_answer_the_page(self):
        self.assertEqual(self.driver.async_script("window.host.ready.then(done);"), SCRIPT_FUNCTIONS)
        self.assertEqual(self.host("getDownStatus"), {"ok": 0})
        self.assertEqual(self.host("logout"), {"ok": None})
        self.assertIn("error", self.host("noSuchFunction"))

    def test_img_load_by_id_sets_src_once_the_data_arrived(self):
        self.driver.script("const img = document.createElement('img'); img.id = 'e2e-target';"
                           "document.body.appendChild(img);")
        url = "file://source/img/e2e-probe.png"
        self.assertEqual(self.host("imgLoadById", "e2e-target", url), {"ok": None})
        self.assertTrue(self.driver.wait_for(
            "const e = document.getElementById('e2e-target');"
            "return e.getAttribute('src') === arguments[0] && e.complete && e.naturalWidth === 7;", url))

    def test_busy_indicator_shows_and_hides(self):
        display = "return getComputedStyle(document.getElementById('loading')).display;"
        self.host("loading", 1)
        self.assertTrue(self.driver.wait_for(display.replace("return ", "return 'block' === ")))
        self.host("loading", 0)
        self.assertTrue(self.driver.wait_for(display.replace("return ", "return 'none' === ")))

    def test_texts_from_the_page_never_run_as_script(self):
        hostile = [
            "'); window.__pwned = 1; ('",
            '"]); window.__pwned = 1; //',
            "</script><script>window.__pwned = 1</script>",
            "\\\"); window.__pwned = 1; (\"",
        ]
        for text in hostile:
            for name in ("hideElement", "showElement", "gprintln"):
                self.assertEqual(self.host(name, text), {"ok": None})
            self.assertEqual(self.host("imgLoadById", text, text), {"ok": None})
        time.sleep(0.5)
        self.assertIsNone(self.driver.script("return window.__pwned === undefined ? null : window.__pwned;"))

    def test_the_window_stays_on_its_page(self):
        page = self.driver.script("return document.URL;")
        for target in ("http://127.0.0.1:%d/elsewhere.html" % free_port(), "file:///etc/hostname"):
            with self.subTest(target=target):
                self.driver.script("window.open(arguments[0]); window.location.href = arguments[0];", target)
                expected = "navigation refused to " + target
                deadline = time.time() + 5
                while expected not in read_text(today_log(self.root)) and time.time() < deadline:
                    time.sleep(0.1)
                self.assertEqual(self.driver.script("return document.URL;"), page)
                self.assertIn(expected, read_text(today_log(self.root)))
                self.assertEqual(self.host("getDownStatus"), {"ok": 0})
        handles = self.driver.call("GET", "/window/handles")
        self.assertEqual(len(handles), 1)


class OneClientPerCacheFolderTest(unittest.TestCase):
    """A second start for the same cache folder raises the first client and ends; another cache folder
    gets a client of its own."""

    def test_second_start_raises_the_first_and_ends(self):
        root, _ = make_program_dir()
        other_root, _ = make_program_dir()
        try:
            driver = start_driver(os.path.join(root, "vostrel"), root)
            try:
                env = dict(os.environ, XDG_CACHE_HOME=os.path.join(root, "cache"))
                started = time.time()
                second = subprocess.run([os.path.join(other_root, "vostrel")], env=env, timeout=30,
                                        capture_output=True)
                self.assertEqual(second.returncode, 0, second.stderr)
                self.assertLess(time.time() - started, 15)
                self.assertIn("a client already runs for this user and cache folder: its window was brought to "
                              "the front", read_text(today_log(other_root)))
                expected = "another start of the client asked this window to come to the front"
                deadline = time.time() + 10
                while expected not in read_text(today_log(root)) and time.time() < deadline:
                    time.sleep(0.1)
                self.assertIn(expected, read_text(today_log(root)))
                # The first client goes on serving its page.
                self.assertEqual(driver.async_script(CALL_HOST, "getDownStatus", []), {"ok": 0})
                # Another cache folder: a second client runs beside the first.
                other = start_driver(os.path.join(other_root, "vostrel"), other_root)
                try:
                    self.assertEqual(other.async_script(CALL_HOST, "getDownStatus", []), {"ok": 0})
                    self.assertEqual(driver.async_script(CALL_HOST, "getDownStatus", []), {"ok": 0})
                finally:
                    other.quit()
            finally:
                driver.quit()
        finally:
            report_logs(root)
            report_logs(other_root)
            shutil.rmtree(root, ignore_errors=True)
            shutil.rmtree(other_root, ignore_errors=True)


class ClientExitTest(unittest.TestCase):
    """A client started through a launcher that records its output and exit code."""

    def test_a_page_whose_script_does_not_run_is_logged(self):
        root, _ = make_program_dir()
        try:
            with open(os.path.join(root, "source", "js", "main.js"), "w") as out:
                out.write("this is not JavaScript (\n")
            # The health check at start would refuse this page: start the session by hand.
            driver = WebDriver(os.path.join(root, "vostrel"), os.path.join(root, "webdriver.log"))
            try:
                expected = "the page did not come up: its script did not announce itself within 10 s"
                deadline = time.time() + 30
                while expected not in read_text(today_log(root)) and time.time() < deadline:
                    time.sleep(0.2)
                lines = [l for l in read_text(today_log(root)).splitlines() if expected in l]
                self.assertEqual(len(lines), 1, read_text(today_log(root)))
            finally:
                driver.quit()
        finally:
            report_logs(root)
            shutil.rmtree(root, ignore_errors=True)

    def test_gprintln_output_and_exit_code_when_the_window_closes(self):
        root, _ = make_program_dir()
        try:
            driver = start_driver(wrapper_script(root), root)
            try:
                driver.wait_for("return document.readyState === 'complete' && !!window.host")
                self.assertEqual(driver.async_script(CALL_HOST, "gprintln", ["text", 42]), {"ok": None})
                # A busy indicator still shown must not keep the process alive.
                driver.async_script(CALL_HOST, "loading", [1])
                driver.call("DELETE", "/window")
                deadline = time.time() + 15
                while not os.path.exists(os.path.join(root, "exit-code.txt")) and time.time() < deadline:
                    time.sleep(0.1)
            finally:
                driver.quit()
            self.assertEqual(read_text(os.path.join(root, "exit-code.txt")).strip(), "0")
            self.assertIn("text \t\n42 \t\n", read_text(os.path.join(root, "stdout.txt")))
        finally:
            report_logs(root)
            shutil.rmtree(root, ignore_errors=True)


def run_tests(*modules, extra=()):
    """Reads the end-to-end tests' options (--bin-dir, --fixture, --version and the `extra` ones), hands
    them to this module, the running script and `modules` as ARGS, and runs the running script's tests."""
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--bin-dir", "--fixture", "--version") + tuple(extra):
        parser.add_argument(name, required=True)
    ARGS, rest = parser.parse_known_args()
    for module in (sys.modules["__main__"],) + modules:
        module.ARGS = ARGS
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    run_tests()
