#!/usr/bin/python3
"""The real client on a desktop as it is set up: the dark style the desktop prefers (GTK_THEME, the
interface settings' colour scheme, followed while the client runs), the first window inside the work area
of a 1280x800 screen at GDK_SCALE=2, the update notice naming the new version, and expired login codes
renewed three times in a row with their time left counted down.

With VOSTREL_E2E_SCREENSHOTS set to a folder, the tests leave screenshots of the window there.
"""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit"))
import e2e_kit  # noqa: E402
from e2e_kit import make_small_account, wait_until  # noqa: E402

LIGHT_BG = "rgb(244, 246, 250)"
DARK_BG = "rgb(28, 32, 40)"
PAGE_STYLE = ("return [matchMedia('(prefers-color-scheme: dark)').matches,"
              " getComputedStyle(document.body).backgroundColor];")


def screenshot(driver, name):
    e2e_kit.window_screenshot(driver, "desktop-" + name, settle=0.5)


class SmallAccount(e2e_kit.LoginClient):
    @classmethod
    def make_account(cls, root):
        return make_small_account(root)


class DarkByThemeTest(SmallAccount):
    """GTK_THEME=Adwaita:dark, as a user sets it for one program."""

    TMP_PREFIX = "vostrel-dark-theme-e2e-"
    ENV = {"GTK_THEME": "Adwaita:dark"}

    def test_the_page_is_dark(self):
        self.assertEqual(self.js(PAGE_STYLE), [True, DARK_BG])
        self.qr_key()
        screenshot(self.driver, "dark-login")
        self.login()
        self.wait_rendered()
        self.assertEqual(self.js("return getComputedStyle(document.querySelector('.downbar')).backgroundColor;"),
                         "rgb(37, 42, 51)")
        screenshot(self.driver, "dark-list")


class DarkBySettingsTest(SmallAccount):
    """The desktop's colour scheme in its interface settings (GSettings, here from a key file), followed
    while the client runs."""

    TMP_PREFIX = "vostrel-dark-settings-e2e-"

    @classmethod
    def prepare(cls):
        config = os.path.join(cls.tmp, "config")
        os.makedirs(os.path.join(config, "glib-2.0", "settings"))
        cls.keyfile = os.path.join(config, "glib-2.0", "settings", "keyfile")
        cls.write_scheme("prefer-dark")
        cls.env.set(GSETTINGS_BACKEND="keyfile", XDG_CONFIG_HOME=config, GTK_THEME=None)

    @classmethod
    def write_scheme(cls, scheme):
        with open(cls.keyfile + ".part", "w") as out:
            out.write("[org/gnome/desktop/interface]\ncolor-scheme='%s'\n" % scheme)
        os.replace(cls.keyfile + ".part", cls.keyfile)

    def test_the_page_follows_the_desktops_colour_scheme(self):
        self.assertEqual(self.js(PAGE_STYLE), [True, DARK_BG])
        self.qr_key()
        screenshot(self.driver, "settings-dark")
        self.write_scheme("default")
        self.wait("return !matchMedia('(prefers-color-scheme: dark)').matches;", timeout=20)
        self.assertEqual(self.js(PAGE_STYLE), [False, LIGHT_BG])
        screenshot(self.driver, "settings-light")
        self.write_scheme("prefer-dark")
        self.wait("return matchMedia('(prefers-color-scheme: dark)').matches;", timeout=20)
        self.assertEqual(self.js(PAGE_STYLE), [True, DARK_BG])


class Screen:
    """An X server of its own (Xvfb) with one screen of `size`, e.g. "1280x800"."""

    def __init__(self, size):
        read, write = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", size + "x24", "-nolisten",
                                      "tcp"], pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as source:
            number = source.readline().strip()
        if not number:
            self.stop()
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


class FitsAtScaleTwoTest(SmallAccount):
    """A 1280x800 screen at GDK_SCALE=2 (640x400 logical pixels): the first window fits it whole."""

    TMP_PREFIX = "vostrel-scale-e2e-"
    screen = None

    @classmethod
    def prepare(cls):
        cls.screen = Screen("1280x800")
        cls.env.set(DISPLAY=cls.screen.display, GDK_SCALE="2", WAYLAND_DISPLAY=None)

    @classmethod
    def cleanup(cls):
        try:
            super().cleanup()
        finally:
            if cls.screen is not None:
                cls.screen.stop()

    def window_pixels(self):
        """The client window's size in the screen's pixels, as the X server has it."""
        tree = subprocess.run(["xwininfo", "-root", "-tree", "-display", self.screen.display],
                              capture_output=True, text=True).stdout
        for line in tree.splitlines():
            if '"pelicora下载工具"' in line:
                match = re.search(r"(\d+)x(\d+)\+", line.split('"pelicora下载工具"', 1)[1])
                if match:
                    return int(match.group(1)), int(match.group(2))
        return None

    def test_the_first_window_fits_the_screen(self):
        size = self.wait("return window.devicePixelRatio === 2 && window.innerWidth > 0 ?"
                         " [window.innerWidth, window.innerHeight, window.outerWidth, window.outerHeight] : null;")
        inner_w, inner_h, outer_w, outer_h = size
        self.assertLessEqual(outer_w * 2, 1280, size)
        self.assertLessEqual(outer_h * 2, 800, size)
        pixels = wait_until(self.window_pixels, 10)
        self.assertIsNotNone(pixels, "no client window on the screen")
        self.assertLessEqual(pixels[0], 1280, pixels)
        self.assertLessEqual(pixels[1], 800, pixels)
        self.assertIn("to fit the work area of 640x400", e2e_kit.log_text(self.root))
        self.login()
        self.wait_rendered()
        button = self.js("const r = document.getElementById('download').getBoundingClientRect();"
                         "return [r.left, r.top, r.right, r.bottom];")
        self.assertTrue(button[0] >= 0 and button[1] >= 0 and button[2] <= inner_w and button[3] <= inner_h,
                        "the download button is off the window: %r in %r" % (button, size))
        screenshot(self.driver, "scale-2")


class UpdateNoticeTest(SmallAccount):
    """An updater that has fetched version 9.9.9: the notice and the app bar's chip name it."""

    TMP_PREFIX = "vostrel-update-notice-e2e-"

    @classmethod
    def prepare_program(cls):
        path = os.path.join(cls.root, "update")
        with open(path, "w") as out:
            out.write("#!/bin/sh\nprintf '%s\\n' '{\"new_id\":\"7\",\"new_app_id\":\"\",\"new_version\":\"9.9.9\","
                      "\"new_version_id\":\"\",\"new_description\":\"\",\"new_memo\":\"\",\"delta_file_list\":\"\","
                      "\"down_url\":\"\",\"file_hash\":{\"file_name\":\"\",\"md5\":\"\",\"sha1\":\"\"},"
                      "\"temp_file\":\"/tmp/none\"}'\n")
        os.chmod(path, 0o755)

    def test_the_notice_names_the_new_version(self):
        self.wait("return !document.getElementById('update-notice').hidden;", timeout=30)
        self.assertEqual(self.text("#update-version"), "当前版本 %s，新版本 9.9.9" % e2e_kit.ARGS.version)
        self.assertEqual(self.text(".version").split(), ["版本", e2e_kit.ARGS.version])
        self.assertEqual(self.js("return getComputedStyle(document.querySelector('.version')).visibility;"), "visible")
        screenshot(self.driver, "update-notice")
        self.click_css("#update-later")
        self.wait("return !document.getElementById('update-chip').hidden;")
        self.assertEqual(self.text("#update-chip"), "有新版本 9.9.9")


class ExpiredCodesRenewedTest(SmallAccount):
    """Codes of 6 s: each expired code is renewed by itself, three times in a row; then the user is asked.
    From the second code on, the time left counts down from the lifetime seen, a second at a time."""

    TMP_PREFIX = "vostrel-renewals-e2e-"
    STANDIN_OPTIONS = ["--code-lifetime", "6"]

    def test_three_renewals_with_the_time_left(self):
        self.js("""
            window.__timerLog = [];
            const timer = document.getElementById('qr-timer');
            const note = () => window.__timerLog.push([Date.now(), timer.textContent]);
            new MutationObserver(note).observe(timer, {childList: true, characterData: true, subtree: true});
            note();""")
        asked = self.wait("const h = document.getElementById('qr-hint').textContent;"
                          "return h.includes('请点击二维码') ? h : null;", timeout=120)
        self.assertTrue(asked)
        codes = self.standin.logins()["codes"]
        self.assertEqual(len(codes), 4, "the first code and three renewals: %r" % codes)
        screenshot(self.driver, "renewals-asked")
        # The countdowns, one run of texts per code on show.
        runs, run = [], []
        for at, text in self.js("return window.__timerLog;"):
            if text == "":
                if run:
                    runs.append(run)
                run = []
            else:
                run.append((at, text))
        if run:
            runs.append(run)
        self.assertGreaterEqual(len(runs), 4, runs)
        # The first code: the service's five minutes, until one has been seen expiring.
        self.assertRegex(runs[0][0][1], r"^二维码 (5:00|4:5\d) 后失效$")
        for later in runs[1:4]:
            seconds = [int(m.group(1)) for m in (re.match(r"^二维码 0:(\d\d) 后失效$", t) for _, t in later) if m]
            self.assertTrue(seconds, later)
            self.assertIn(seconds[0], (5, 6, 7), later)
            # Each second once, counting down; never the same text twice in a row.
            self.assertTrue(all(b < a for a, b in zip(seconds, seconds[1:])), later)
            texts = [t for _, t in later]
            self.assertTrue(all(a != b for a, b in zip(texts, texts[1:])), later)
            self.assertGreaterEqual(len(seconds), 3, later)


if __name__ == "__main__":
    e2e_kit.run_tests()
