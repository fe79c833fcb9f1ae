"""End-to-end tests of the client: the real vostrel window under Xvfb, driven over W3C WebDriver through
WebKitWebDriver. Each test class starts one client in a private copy of the program folder (the program,
its web process extension and the page), so the tests own the page's files and the client's log.

Run: xvfb-run -a /usr/bin/python3 client_e2e.py --bin-dir build/bin --fixture <fixture dir> --version 0.0.1
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit"))
import e2e_kit  # noqa: E402
from e2e_kit import (CALL_HOST, LOAD_IMAGE, SCRIPT_FUNCTIONS, call_host, client_driver, free_port,  # noqa: E402
                     make_program_dir, read_text, report_logs, start_driver, today_log, wait_until,
                     wrapper_script)

ARGS = None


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
        return call_host(self.driver, name, *args)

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
        wait_until(lambda: expected in read_text(today_log(self.root)), 5)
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
        # This client has no login service: each of its tries for a code shows and hides the box too,
        # and a hide of theirs may hide the box just shown here. A show is tried again until it is seen.
        for _ in range(5):
            self.host("loading", 1)
            shown = self.driver.wait_for(display.replace("return ", "return 'block' === "), timeout=3)
            self.host("loading", 0)
            if shown:
                break
        self.assertTrue(shown)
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
                wait_until(lambda: expected in read_text(today_log(self.root)), 5)
                self.assertEqual(self.driver.script("return document.URL;"), page)
                self.assertIn(expected, read_text(today_log(self.root)))
                self.assertEqual(self.host("getDownStatus"), {"ok": 0})
        handles = self.driver.call("GET", "/window/handles")
        self.assertEqual(len(handles), 1)


STARTUP_ID = "vostrel-e2e-second-start_TIME4242"


def window_startup_ids():
    """The startup ids the X windows of this display carry (_NET_STARTUP_ID)."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    ids = []
    for window in re.findall(r"^\s+(0x[0-9a-f]+)", tree, re.MULTILINE):
        prop = subprocess.run(["xprop", "-id", window, "_NET_STARTUP_ID"], capture_output=True, text=True).stdout
        found = re.search(r'= "(.*)"', prop)
        if found:
            ids.append(found.group(1))
    return ids


class OneClientPerCacheFolderTest(unittest.TestCase):
    """A second start for the same cache folder raises the first client and ends; another cache folder
    gets a client of its own."""

    def test_second_start_raises_the_first_and_ends(self):
        root, _ = make_program_dir()
        other_root, _ = make_program_dir()
        try:
            driver = start_driver(os.path.join(root, "vostrel"), root)
            try:
                # The desktop's startup id of the second start reaches the first window, so that the
                # window manager lets it take the focus.
                env = dict(os.environ, XDG_CACHE_HOME=os.path.join(root, "cache"),
                           DESKTOP_STARTUP_ID=STARTUP_ID)
                env.pop("XDG_ACTIVATION_TOKEN", None)
                started = time.time()
                second = subprocess.run([os.path.join(other_root, "vostrel")], env=env, timeout=e2e_kit.scaled(30),
                                        capture_output=True)
                self.assertEqual(second.returncode, 0, second.stderr)
                self.assertLess(time.time() - started, 15)
                self.assertIn("a client already runs for this user and cache folder: its window was brought to "
                              "the front", read_text(today_log(other_root)))
                expected = "another start of the client asked this window to come to the front"
                wait_until(lambda: expected in read_text(today_log(root)), 10)
                self.assertIn(expected + " (with the desktop's startup id)", read_text(today_log(root)))
                wait_until(lambda: STARTUP_ID in window_startup_ids(), 10)
                self.assertIn(STARTUP_ID, window_startup_ids())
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
            driver = client_driver(os.path.join(root, "vostrel"), root)
            try:
                expected = "the page did not come up: its script did not announce itself within 10 s"
                # The 10 s start when the page has loaded; a first start on a busy machine takes a while.
                wait_until(lambda: expected in read_text(today_log(root)), 60, step=0.2)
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
                wait_until(lambda: os.path.exists(os.path.join(root, "exit-code.txt")), 15)
            finally:
                driver.quit()
            self.assertEqual(read_text(os.path.join(root, "exit-code.txt")).strip(), "0")
            self.assertIn("text \t\n42 \t\n", read_text(os.path.join(root, "stdout.txt")))
        finally:
            report_logs(root)
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    e2e_kit.run_tests()
