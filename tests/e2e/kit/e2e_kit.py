"""The end-to-end tests' kit: the one WebDriver client, the private program folder, the cloud stand-in,
the clients logged in to it that test classes build on, and the wait and log helpers. Every end-to-end
script (tests/e2e/*/ and bench/) imports this module and nothing from another test script.

Waits scale with VOSTREL_TEST_TIME_SCALE (a number, default 1): every time limit the kit waits for
(`wait_until`, `WebDriver.wait_for`, a client's start, a call of the driver) is multiplied by it, so a slow
or loaded machine slows the tests down instead of failing them. Limits that a test checks the product
keeps (an answer within a second, a poll every 3 s) are not waits and do not scale.

A script adds this folder to its path and ends with `e2e_kit.run_tests()`:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit"))
    import e2e_kit
"""

import argparse
import base64
import contextlib
import datetime
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import zlib

# The options of the running script (--bin-dir, --fixture, --version and its own), set by run_tests.
ARGS = None

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))


# Time ---------------------------------------------------------------------------------------------

def read_time_scale(environ=os.environ):
    """VOSTREL_TEST_TIME_SCALE as a number of at least 1 (default 1); anything else stops the tests with
    the reason, since a scale that silently fell back would hide why a loaded run fails."""
    text = environ.get("VOSTREL_TEST_TIME_SCALE", "").strip()
    if not text:
        return 1.0
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not 1 <= value <= 100:
        raise SystemExit("VOSTREL_TEST_TIME_SCALE=%r: give a number from 1 to 100" % text)
    return value


TIME_SCALE = read_time_scale()


def scaled(seconds):
    """A wait's time limit on this machine: `seconds` times VOSTREL_TEST_TIME_SCALE."""
    return seconds * TIME_SCALE


def wait_until(predicate, timeout=10, step=0.1):
    """Calls `predicate` until it gives a true value or `timeout` seconds (scaled) have passed; returns
    its last value. The one polling loop of the tests."""
    deadline = time.monotonic() + scaled(timeout)
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def patient_script(driver, source, *args, timeout):
    """The value of the page script `source` once it is true, asked again until `timeout` (scaled);
    a call that fails (a page too busy to answer one WebDriver call in time) is asked again. None
    when it never was."""
    def ask():
        try:
            return driver.script(source, *args)
        except (AssertionError, OSError):  # the page was busy: ask again
            return None
    return wait_until(ask, timeout, step=0.2) or None


def write_copies(folder, pattern, count, data):
    """Makes `folder` with `count` files of the bytes `data`, named `pattern` % 0, 1, ..."""
    os.makedirs(folder)
    for i in range(count):
        with open(os.path.join(folder, pattern % i), "wb") as out:
            out.write(data)


# Environment --------------------------------------------------------------------------------------

class EnvPatch:
    """Changes to os.environ that `restore` takes back (the client and its driver inherit them)."""

    def __init__(self):
        self.saved = {}

    def set(self, **values):
        for name, value in values.items():
            self.saved.setdefault(name, os.environ.get(name))
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value

    def restore(self):
        for name, value in self.saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        self.saved = {}


@contextlib.contextmanager
def patched_env(**values):
    """Runs the block with `values` in the environment (None removes a name); restores it after."""
    patch = EnvPatch()
    patch.set(**values)
    try:
        yield
    finally:
        patch.restore()


# Files and logs -----------------------------------------------------------------------------------

def read_text(path):
    """The text of `path` ("" when it does not exist), bytes that are not UTF-8 replaced."""
    try:
        with open(path, encoding="utf-8", errors="replace") as source:
            return source.read()
    except FileNotFoundError:
        return ""


def day_log(logs_dir):
    """Today's log file in a logs folder."""
    return os.path.join(logs_dir, datetime.date.today().strftime("%Y%m%d") + ".log")


def today_log(root):
    """Today's log of the programs in the program folder `root`."""
    return day_log(os.path.join(root, "logs"))


def log_text(root):
    """Today's log of `root`, with line feeds inside messages (which the log writes as "\\n") as line feeds."""
    return read_text(today_log(root)).replace("\\n", "\n")


def report_files(paths, lines=40):
    """Leaves the last lines of each file on standard error, where ctest shows them when a test fails."""
    for path in paths:
        text = read_text(path)
        if text:
            sys.stderr.write("---- %s (last lines)\n%s\n" % (os.path.basename(path), "\n".join(text.splitlines()[-lines:])))


def next_frames(driver):
    """Returns once the page has drawn two more frames: what a script changed, and what the page's own
    observers (a resize's new column count among them) changed in turn, is then on show."""
    driver.async_script("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")


def window_screenshot(driver, name, settle=1.0):
    """The window as PNG bytes, once the page has drawn what it shows now (two frames and `settle`
    seconds more, so the snapshot is no older frame); also saved as NAME.png in
    $VOSTREL_E2E_SCREENSHOTS when that is set."""
    next_frames(driver)
    time.sleep(settle)
    data = base64.b64decode(driver.call("GET", "/screenshot"))
    if not data.startswith(b"\x89PNG"):
        raise AssertionError("no screenshot")
    folder = os.environ.get("VOSTREL_E2E_SCREENSHOTS")
    if folder:
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name + ".png"), "wb") as out:
            out.write(data)
    return data


def report_logs(root):
    """The driver's output (which holds the client's), the client's log and its recorded output."""
    report_files([os.path.join(root, "webdriver.log"), today_log(root), os.path.join(root, "stdout.txt")])


def png_bytes(width, height):
    """A small red RGB PNG."""
    raw = b"".join(b"\x00" + b"\xff\x00\x00" * width for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def write_files(root, files):
    """Writes {relative path: bytes} below root, folders made as needed; returns files."""
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)
    return files


def saved_files(target):
    """{relative path with the upload-id prefix taken off the name: bytes} of everything below target."""
    found = {}
    for folder, _, names in os.walk(target):
        for name in names:
            with open(os.path.join(folder, name), "rb") as source:
                rel = os.path.relpath(os.path.join(folder, re.sub(r"^\d+_", "", name)), target)
                found[rel] = source.read()
    return found


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def read_script_functions():
    """The page's script functions in registration order, from the list the tests share."""
    with open(os.path.join(REPO, "client", "script_functions.txt"), encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("#")]


SCRIPT_FUNCTIONS = read_script_functions()


# The program folder -------------------------------------------------------------------------------

def make_program_dir(prefix="vostrel-e2e-"):
    """A private program folder: vostrel, its extension and the page (the real one when it is built,
    else the test fixture), plus the pictures the tests load. `prefix` names the folder (a space or
    Chinese characters in it test that the page's relative URLs still resolve)."""
    root = tempfile.mkdtemp(prefix=prefix)
    for name in ("vostrel", "vostrel-webext.so", "vostrel.png"):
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


# The WebDriver client -----------------------------------------------------------------------------

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
# W3C WebDriver key codes.
KEY_CONTROL = "\ue009"
KEY_ESCAPE = "\ue00c"


# Steps of W3C action sequences (each with its duration, which WebKitWebDriver waits for).
PAUSE = {"type": "pause", "duration": 0}


def pointer_move(element):
    return {"type": "pointerMove", "duration": 250, "origin": element, "x": 0, "y": 0}


class WebDriver:
    """The tests' one WebDriver client: just enough of the W3C protocol over HTTP, spoken to
    WebKitWebDriver, which starts `binary` (the client, or WebKitGTK's MiniBrowser) with `args`."""

    def __init__(self, binary, log_path, args=(), env=None):
        self.port = free_port()
        self.log = open(log_path, "w")
        self.driver = subprocess.Popen(["/usr/bin/WebKitWebDriver", "--port=%d" % self.port],
                                       env=env if env is not None else os.environ,
                                       stdout=self.log, stderr=subprocess.STDOUT)
        self.base = "http://127.0.0.1:%d" % self.port
        self.session = None
        try:
            wait_until(self._driver_up, 20)
            self._call("GET", "/status")
            caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary,
                                                                                  "args": list(args)}}}}
            self.session = self._call("POST", "/session", caps)["sessionId"]
        except Exception:
            self.quit()
            raise

    def _driver_up(self):
        try:
            self._call("GET", "/status")
            return True
        except (urllib.error.URLError, ConnectionError):
            return False

    def _call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=scaled(30)) as answer:
                return json.loads(answer.read().decode())["value"]
        except urllib.error.HTTPError as error:
            raise AssertionError("WebDriver %s %s: %s" % (method, path, error.read().decode()))

    def call(self, method, path, body=None):
        """A command of the session: `path` below /session/<id>."""
        return self._call(method, "/session/%s%s" % (self.session, path), body)

    # Scripts.

    def script(self, source, *args):
        return self.call("POST", "/execute/sync", {"script": source, "args": list(args)})

    def async_script(self, source, *args):
        """Runs `source` with `done` bound to the completion callback."""
        wrapped = "const done = arguments[arguments.length - 1];\n" + source
        return self.call("POST", "/execute/async", {"script": wrapped, "args": list(args)})

    def wait_for(self, source, *args, timeout=10):
        """The value of the script `source` once it is true, or its last value after `timeout` (scaled)."""
        return wait_until(lambda: self.script(source, *args), timeout)

    # Page, window and elements.

    def get(self, url):
        self.call("POST", "/url", {"url": url})

    def set_window_size(self, width, height):
        self.call("POST", "/window/rect", {"width": width, "height": height})

    def screenshot(self, path):
        with open(path, "wb") as out:
            out.write(base64.b64decode(self.call("GET", "/screenshot")))

    def find(self, selector):
        """The first element matching the CSS `selector` (an error when there is none)."""
        return self.call("POST", "/element", {"using": "css selector", "value": selector})

    def find_all(self, selector):
        return self.call("POST", "/elements", {"using": "css selector", "value": selector})

    def click(self, element):
        """Clicks an element (a reference from find, or one a script returned)."""
        self.call("POST", "/element/%s/click" % element[ELEMENT], {})

    def click_css(self, selector):
        self.click(self.find(selector))

    def send_keys(self, element, text):
        self.call("POST", "/element/%s/value" % element[ELEMENT], {"text": text})

    def _perform(self, keys, pointer):
        """Runs one tick-aligned key and pointer action sequence, then releases what it holds."""
        self.call("POST", "/actions", {"actions": [
            {"type": "key", "id": "keyboard", "actions": keys},
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": pointer},
        ]})
        self.call("DELETE", "/actions")

    def hover(self, element):
        """Moves the mouse pointer onto the middle of `element`."""
        self._perform([PAUSE], [pointer_move(element)])

    def click_with(self, key, element):
        """Clicks `element` with `key` (KEY_CONTROL...) held down."""
        self._perform([{"type": "keyDown", "value": key}, PAUSE, PAUSE, PAUSE, {"type": "keyUp", "value": key}],
                      [PAUSE, pointer_move(element), {"type": "pointerDown", "button": 0},
                       {"type": "pointerUp", "button": 0}, PAUSE])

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


# The client under WebDriver -----------------------------------------------------------------------

def client_env(root):
    """The environment of a client started for the tests from the program folder `root`."""
    env = dict(os.environ, VOSTREL_AUTOMATION="1")
    # Services on loopback only: where a test gives none, a port nothing listens on (the client's
    # built-in addresses would send a name lookup off the machine).
    env.setdefault("VOSTREL_CLOUD_URL", "http://127.0.0.1:9")
    env.setdefault("VOSTREL_UPDATE_URL", "http://127.0.0.1:9")
    # One client runs per cache folder: each client of the tests gets its own unless a test chose one.
    env.setdefault("XDG_CACHE_HOME", os.path.join(os.path.abspath(root), "cache"))
    # The page's stored data (the last save folder among it) stays with the test's own client too.
    env.setdefault("XDG_DATA_HOME", os.path.join(os.path.abspath(root), "data"))
    # The tests' few small files may be cached however full the machine's disk is.
    env.setdefault("VOSTREL_CACHE_RESERVE_BYTES", "0")
    return env


def client_driver(binary, root, log_name="webdriver.log"):
    """A session with a freshly started client (`binary`: the program or a launcher of it), its driver's
    output in root/log_name; no check of the page."""
    return WebDriver(binary, os.path.join(root, log_name), env=client_env(root))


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
        driver = client_driver(binary, root)
    except Exception as error:  # noqa: BLE001 - reported, then retried
        sys.stderr.write("client start failed, trying again: %s\n" % error)
        driver = client_driver(binary, root, "webdriver-2.log")
    if os.path.isfile(os.path.join(root, "source", "css", "main.css")):
        problem = page_problem(driver)
        if problem:
            driver.quit()
            raise AssertionError(problem)
    return driver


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


def call_host(driver, name, *args):
    """window.host.NAME(...args) in the page: {"ok": value} or {"error": text}."""
    return driver.async_script(CALL_HOST, name, list(args))


# The cloud stand-in -------------------------------------------------------------------------------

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
        if not ready.wait(scaled(20)) or self.url is None:
            self.stop()
            raise AssertionError("the stand-in did not start: %s" % "\n".join(self.lines))

    def get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=scaled(10)) as answer:
            return answer.read().decode()

    def post(self, path, body=b""):
        request = urllib.request.Request(self.url + path, data=body, method="POST")
        with urllib.request.urlopen(request, timeout=scaled(10)) as answer:
            return answer.read().decode()

    def delete(self, path):
        request = urllib.request.Request(self.url + path, method="DELETE")
        with urllib.request.urlopen(request, timeout=scaled(10)) as answer:
            return answer.read().decode()

    def set_faults(self, *faults):
        """Replaces the stand-in's faults with `faults` (none: it answers well again)."""
        self.delete("/_standin/fault")
        if faults:
            self.post("/_standin/fault", "\n".join(faults).encode())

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


# Test classes: a client with a stand-in -----------------------------------------------------------

SCANNED = "扫码成功，请在手机端点击登录"
CONFIRMED = "登录成功，请稍后"
CUSTOMER = "10001"

# Names that must show literally and never become markup; folders with them must be enterable.
HOSTILE_FILES = ["<img src=x onerror=window.__pwned=1>.png", 'a"b.png', "a&b.png", "'.png", "{{.name}}.png"]
HOSTILE_DIRS = ['q"<&\' \\ x', "<b onclick=window.__pwned=2>bold", "sp ace"]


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
        write_copies(os.path.join(root, "many"), "p%05d.png", many, png_bytes(40, 30))


def make_small_account(root):
    """Pictures at the root, in a folder with a sub-folder, in a second folder, and a text file; every
    file's bytes differ, so a saved file tells which one it is."""
    return write_files(root, {
        "a.png": png_bytes(5, 4), "b.png": png_bytes(6, 4),
        "album/c.png": png_bytes(7, 4), "album/sub/d.png": png_bytes(8, 4),
        "other/e.png": png_bytes(9, 4), "other/note.txt": b"a note\n",
    })


class LoginClient(unittest.TestCase):
    """A stand-in with STANDIN_OPTIONS serving the account `make_account` writes, and one client (logged
    in only when a test does so) whose cache lies in the class's own folder. The environment the class
    sets for the client (ENV, the cache folder, the stand-in's address) is restored when it ends."""

    STANDIN_OPTIONS = []
    MANY = 0
    ENV = {}
    TMP_PREFIX = "vostrel-login-e2e-"

    @classmethod
    def make_account(cls, root):
        """Writes the account's pictures below `root`; returns {relative path: bytes} or None."""
        make_pictures(root, cls.MANY)

    @classmethod
    def cache_home(cls):
        return os.path.join(cls.tmp, "cache")

    @classmethod
    def prepare(cls):
        """Before the stand-in starts (a skip raised here skips the class)."""

    @classmethod
    def prepare_program(cls):
        """After the program folder is made, before the client starts."""

    @classmethod
    def client_binary(cls):
        """What the driver starts: the program, or a launcher of it."""
        return os.path.join(cls.root, "vostrel")

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix=cls.TMP_PREFIX)
        cls.env = EnvPatch()
        cls.standin = None
        cls.root = None
        cls.driver = None
        try:
            cls.prepare()
            cls.pictures = os.path.join(cls.tmp, "pictures")
            cls.files = cls.make_account(cls.pictures)
            cls.cache = cls.cache_home()
            # The client caches the account's files once logged in: into this run's folder, not the user's.
            cls.env.set(XDG_CACHE_HOME=cls.cache, **cls.ENV)
            cls.standin = Standin(cls.pictures, *cls.STANDIN_OPTIONS)
            cls.env.set(VOSTREL_CLOUD_URL=cls.standin.url)
            cls.root, _ = make_program_dir()
            cls.prepare_program()
            cls.start_client()
        except BaseException:
            cls.cleanup()
            raise

    @classmethod
    def start_client(cls):
        cls.driver = start_driver(cls.client_binary(), cls.root)
        cls.driver.wait_for("return document.readyState === 'complete' && !!window.host", timeout=20)

    @classmethod
    def cleanup(cls):
        """Ends the client and the stand-in, leaves their last lines on standard error, removes the
        class's folders and restores the environment."""
        try:
            if cls.driver is not None:
                cls.driver.quit()
            if cls.root is not None:
                report_logs(cls.root)
                shutil.rmtree(cls.root, ignore_errors=True)
            if cls.standin is not None:
                cls.standin.stop()
                sys.stderr.write("---- stand-in (last lines)\n%s\n" % "\n".join(cls.standin.lines[-30:]))
        finally:
            cls.env.restore()
            shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        cls.cleanup()

    # Page helpers -------------------------------------------------------------------------------

    def js(self, source, *args):
        return self.driver.script(source, *args)

    def host(self, name, *args):
        return call_host(self.driver, name, *args)

    def wait(self, source, *args, timeout=15):
        """Waits until the script `source` gives a true value (failing the test after `timeout`, scaled)."""
        value = self.driver.wait_for(source, *args, timeout=timeout)
        self.assertTrue(value, "timed out waiting for: " + source)
        return value

    def patient(self, source, *args, timeout):
        """wait() that outlives a page too busy to answer one WebDriver call in time (a folder of
        hundreds of thousands of tiles arriving): a call that fails is asked again."""
        value = patient_script(self.driver, source, *args, timeout=timeout)
        if not value:
            self.fail("timed out waiting for: " + source)
        return value

    def last_tile_shown(self, name, timeout):
        """Waits until the folder's last tile, scrolled to, is on screen whole with its name `name`."""
        self.js("const g = document.getElementById('grid-scroll'); g.scrollTop = g.scrollHeight;")
        self.patient("""
            const g = document.getElementById('grid-scroll').getBoundingClientRect();
            const tiles = document.getElementById('list_con').getElementsByClassName('tile');
            const last = tiles[tiles.length - 1], r = last.getBoundingClientRect();
            return r.bottom <= g.bottom + 1 && r.top >= g.top - 1 && r.height > 20 &&
                   last.querySelector('.tile-name').textContent === arguments[0] &&
                   last.querySelector('.tile-name').getBoundingClientRect().height > 0;""", name, timeout=timeout)

    def wait_until(self, check, timeout=20, what=""):
        """Waits until `check()` gives a true value (failing the test after `timeout`, scaled)."""
        value = wait_until(check, timeout)
        if not value:
            self.fail("timed out waiting for " + what)
        return value

    def text(self, selector):
        return self.js("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", selector)

    def click(self, element):
        self.driver.click(element)

    def click_css(self, selector):
        self.driver.click_css(selector)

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

    def confirm_login(self, timeout=15):
        """Scans and confirms the code on show at the stand-in (waiting up to `timeout` for the code); its key."""
        key = self.qr_key(timeout=timeout)
        self.standin.get("/scan/" + key)
        self.standin.post("/scan/%s/confirm" % key)
        return key

    def login(self):
        """Scans and confirms the code on show; waits for the list view."""
        key = self.confirm_login()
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

    def wait_rendered(self):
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

    def tile_key(self, name):
        key = self.js("""
            for (const t of document.querySelectorAll('#list_con .tile'))
              if (t.querySelector('.tile-name').textContent === arguments[0]) return t.dataset.key;
            return null;""", name)
        self.assertIsNotNone(key, "no tile named %r" % name)
        return key

    def dir_keys(self, *names):
        """The keys of the folder tiles named `names` (a folder's key is its place among the folders)."""
        dirs = self.js("return Array.from(document.querySelectorAll('#list_con .tile'))"
                       ".filter((t) => t.dataset.kind === 'dir').map((t) => t.querySelector('.tile-name').textContent);")
        return [str(dirs.index(name)) for name in names]


class CacheClient(LoginClient):
    """A stand-in with a small account (STANDIN_OPTIONS), a client whose cache lies in a folder whose path
    holds a space and Chinese characters, as a user's home folder may; helpers for the cache and batches."""

    TMP_PREFIX = "vostrel-cache-e2e-"

    @classmethod
    def make_account(cls, root):
        return make_small_account(root)

    @classmethod
    def cache_home(cls):
        return os.path.join(cls.tmp, "cache 用户")

    def cache_dir(self):
        return os.path.join(self.cache, "pelicora", "files", CUSTOMER)

    def cached(self):
        folder = self.cache_dir()
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def originals(self):
        """{file id: GET requests of its original} as the stand-in logged them."""
        counts = {}
        for line in self.standin.requests("GET /files/original/"):
            file_id = line.split()[1].rsplit("/", 1)[1]
            counts[file_id] = counts.get(file_id, 0) + 1
        return counts

    def download(self, target, choice):
        """Starts a batch as the page does (the folder escaped as a query component)."""
        answer = self.driver.async_script(
            "window.host.fileDownload(encodeURIComponent(arguments[0]), JSON.stringify(arguments[1]))"
            ".then((v) => done({ok: v}), (e) => done({error: String(e)}));", target, choice)
        self.assertEqual(answer, {"ok": None})

    def ask_preview_until_cached(self, key, timeout=20):
        """Asks the preview of file `key` again and again until it shows the cached copy (a file:// address)
        or `timeout` (scaled) has passed; tells whether it did."""
        def shows_cached():
            self.host("getFileByKey", key)
            time.sleep(0.3)
            return self.js("return document.getElementById('preview-img').getAttribute('src') || '';"
                           ).startswith("file://")
        return wait_until(shows_cached, timeout, step=0)

    def wait_batches_done(self, timeout=30):
        self.wait_until(lambda: self.host("getDownStatus") == {"ok": 0}, timeout, "the batches to end")

    def downnum(self):
        return self.text("#downnum")


# Running a script ---------------------------------------------------------------------------------

def run_tests(extra=()):
    """Reads the end-to-end tests' options (--bin-dir, --fixture, --version and the `extra` ones), hands
    them to this kit and the running script as ARGS, and runs the running script's tests."""
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--bin-dir", "--fixture", "--version") + tuple(extra):
        parser.add_argument(name, required=True)
    ARGS, rest = parser.parse_known_args()
    sys.modules["__main__"].ARGS = ARGS
    if TIME_SCALE != 1:
        sys.stderr.write("waits scaled by VOSTREL_TEST_TIME_SCALE=%g\n" % TIME_SCALE)
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest)
