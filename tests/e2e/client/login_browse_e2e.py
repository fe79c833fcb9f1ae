"""End-to-end tests of the QR-code login and folder browsing: the real client under Xvfb, driven over
WebDriver, against the real cloud stand-in (cloud-standin) on loopback. Each test class starts its own
stand-in (with the options the class needs) and its own client.

Run: xvfb-run -a /usr/bin/python3 login_browse_e2e.py --bin-dir build/bin --fixture <fixture dir> --version 0.0.1
"""

import os
import re
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit"))
import e2e_kit  # noqa: E402
from e2e_kit import CONFIRMED, HOSTILE_DIRS, HOSTILE_FILES, SCANNED, LoginClient, wait_until  # noqa: E402

UNMARSHAL = "refreshLoginStatus json unmarshal error:"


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
        wait_until(lambda: self.standin.queries(old) >= 1, 15, step=0.2)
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

    STANDIN_OPTIONS = ["--auto-confirm", "8"]

    def test_the_code_is_scanned_and_confirmed_by_itself(self):
        self.qr_key()
        # Every text the status line shows is kept: on a busy machine the scanned state may be on show for
        # less time than one look at the page takes.
        self.js("const t = document.getElementById('qrcodetxt'); window.__qrTexts = [t.textContent];"
                " new MutationObserver(() => window.__qrTexts.push(t.textContent))"
                ".observe(t, {childList: true, characterData: true, subtree: true});")
        self.wait("return window.__qrTexts.includes(arguments[0]);", SCANNED, timeout=20)
        self.wait("return getComputedStyle(document.getElementById('list')).display === 'block';", timeout=15)
        self.wait("return document.querySelectorAll('#list_con .tile').length > 0;")
        # Thumbnails of the root's pictures arrive from the stand-in.
        self.wait("return Array.from(document.querySelectorAll('#list_con .tile-file .tile-img'))"
                  ".some((i) => i.complete && i.naturalWidth > 0);")


if __name__ == "__main__":
    e2e_kit.run_tests()
