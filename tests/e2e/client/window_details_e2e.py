#!/usr/bin/python3
"""The window's details in the real client against the cloud stand-in: the window never gets too small
for the download bar, long file names lose their middle and never break inside the extension, tiles show
whole pictures, the folder chooser opens in the last save folder (else the desktop's pictures folder) and
takes a typed path, the page's tile tooltip goes away with the preview, a zoomed picture cannot be dragged
off the stage, a file that is not a picture is previewed by its icon, name, size and type, and the
window, the page and the README share one product name.

With VOSTREL_E2E_SCREENSHOTS set to a folder, the tests leave screenshots of the window there.
"""

import ctypes
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit"))
import e2e_kit  # noqa: E402
from e2e_kit import PAUSE, png_bytes, write_files  # noqa: E402

PRODUCT = "pelicora下载工具"
LONG_NAME = "a-very-long-file-name-of-the-summer-holiday-at-the-sea-2024-07-15-IMG_1234.png"
MEDIUM_NAME = "square-400x400-holiday.png"
MIN_WIDTH, MIN_HEIGHT = 600, 400


def type_keys(text):
    """Types `text` (letters, digits, "./-" and newlines) on the X display as a keyboard would (XTest)."""
    x11 = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    names = {"/": "slash", ".": "period", "-": "minus", "\n": "Return"}
    display = x11.XOpenDisplay(None)
    try:
        for char in text:
            code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(names.get(char, char).encode()))
            xtst.XTestFakeKeyEvent(display, code, 1, 0)
            xtst.XTestFakeKeyEvent(display, code, 0, 0)
            x11.XFlush(display)
            time.sleep(0.05)
    finally:
        x11.XCloseDisplay(display)


def chooser_shown():
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    return '"选择文件夹"' in tree


class WindowDetails(e2e_kit.LoginClient):
    TMP_PREFIX = "vostrel-window-e2e-"
    logged_in = False

    @classmethod
    def prepare(cls):
        # The desktop's folders of the client's user: a pictures folder named in user-dirs.dirs.
        config = os.path.join(cls.tmp, "config")
        cls.pictures_dir = os.path.join(cls.tmp, "pictures-dir")
        os.makedirs(os.path.join(cls.pictures_dir, "inpics"))
        os.makedirs(config)
        with open(os.path.join(config, "user-dirs.dirs"), "w") as out:
            out.write('XDG_PICTURES_DIR="%s"\n' % cls.pictures_dir)
        # A home of its own: a chooser that opened elsewhere makes a typed folder there, not in the user's.
        home = os.path.join(cls.tmp, "home")
        os.makedirs(home)
        cls.env.set(XDG_CONFIG_HOME=config, HOME=home)

    @classmethod
    def make_account(cls, root):
        return write_files(root, {
            "wide.png": png_bytes(24, 6), "tall.png": png_bytes(6, 24),
            LONG_NAME: png_bytes(5, 4), MEDIUM_NAME: png_bytes(6, 4),
            "big/large.png": png_bytes(1600, 1200),
            "notes/note.txt": b"a note\n", "notes/clip.mp4": b"not really a video\n",
        })

    def setUp(self):
        if not WindowDetails.logged_in:
            self.login()
            WindowDetails.logged_in = True
        self.js("document.getElementById('preview-close').click();")
        if self.text("#pathbox") != "":
            self.js("document.querySelector('#pathbox .crumb.nav').click();")
            self.wait("return document.getElementById('pathbox').textContent === '' &&"
                      " !document.getElementById('list_con').classList.contains('busy');")

    def screenshot(self, name):
        e2e_kit.window_screenshot(self.driver, "window-" + name, settle=0.5)

    def tile(self, name):
        element = self.js("""
            for (const t of document.querySelectorAll('#list_con .tile'))
              if (t.querySelector('.tile-name').textContent === arguments[0]) return t;
            return null;""", name)
        self.assertIsNotNone(element, "no tile named %r in %r" % (name, self.shown()))
        return element

    def open_preview(self, name):
        self.click(self.js("return arguments[0].querySelector('.tile-thumb');", self.tile(name)))
        self.wait("return !document.getElementById('preview').hidden;")

    def choose(self, suggestion, typed):
        """Opens the folder chooser as the page does with `suggestion`, types `typed` into it once it is
        up and presses Enter twice (into the typed folder, then choose it); the chosen folder."""
        def keys():
            if not e2e_kit.wait_until(chooser_shown, 20):
                return
            time.sleep(0.5)
            type_keys(typed + "\n")
            time.sleep(1.5)
            if chooser_shown():
                type_keys("\n")
        thread = threading.Thread(target=keys)
        thread.start()
        try:
            return self.host("chooseFolder", suggestion)
        finally:
            thread.join()

    def test_folder_chooser_opens_in_the_last_folder_and_takes_a_typed_path(self):
        last = os.path.join(self.tmp, "saved here")
        os.makedirs(os.path.join(last, "inner"), exist_ok=True)
        # The last folder; one below it that the batch would make; none yet (the pictures folder).
        self.assertEqual(self.choose(last, "./inner"), {"ok": os.path.join(last, "inner")})
        self.assertEqual(self.choose(os.path.join(last, "new"), "./inner"), {"ok": os.path.join(last, "inner")})
        self.assertEqual(self.choose("", "./inpics"), {"ok": os.path.join(self.pictures_dir, "inpics")})

    def test_minimum_window_size_keeps_the_download_button(self):
        try:
            self.driver.set_window_size(420, 300)
            size = self.wait("return window.innerWidth < 800 ? [window.innerWidth, window.innerHeight] : null;")
            self.assertGreaterEqual(size[0], MIN_WIDTH)
            self.assertGreaterEqual(size[1], MIN_HEIGHT)
            self.js("const all = document.getElementById('select-all'); all.click();")
            button = self.js("const r = document.getElementById('download').getBoundingClientRect();"
                             "return [r.left, r.top, r.right, r.bottom, window.innerWidth, window.innerHeight,"
                             " document.getElementById('download-label').textContent];")
            left, top, right, bottom, width, height, label = button
            self.assertTrue(label.startswith("下载选中"), label)
            self.assertTrue(0 <= left and right <= width and 0 <= top and bottom <= height,
                            "the download button is cut: %r" % (button,))
            self.screenshot("minimum-size")
        finally:
            self.js("const all = document.getElementById('select-all'); if (all.checked) all.click();")
            self.driver.set_window_size(800, 500)
            self.wait("return window.innerWidth === 800;")
            # The grid takes its new column count in the next frame: until then a tile's place as a
            # script reads it is not where a click made from it lands.
            e2e_kit.next_frames(self.driver)

    def test_long_names_lose_their_middle_not_their_extension(self):
        names = self.js("""
            return Array.from(document.querySelectorAll('#list_con .tile-name'), (label) => {
              const ext = label.querySelector('.name-ext');
              const shown = Array.from(label.querySelectorAll('.name-head, .name-tail, .name-ext'))
                .map((s) => s.textContent).join('');
              return {name: label.textContent, cut: label.classList.contains('cut'),
                      extLines: ext ? ext.getClientRects().length : 0, ext: ext ? ext.textContent : '',
                      fits: label.scrollHeight <= label.clientHeight + 1, head: shown,
                      ellipsis: label.classList.contains('cut') ?
                        getComputedStyle(label.querySelector('.name-tail'), '::before').content : ''};
            });""")
        by_name = {n["name"]: n for n in names}
        self.assertIn(LONG_NAME, by_name, names)
        long_label = by_name[LONG_NAME]
        self.assertTrue(long_label["cut"], long_label)
        self.assertTrue(long_label["fits"], long_label)
        self.assertEqual(long_label["ext"], ".png")
        self.assertTrue(long_label["head"].startswith("a-very-long"), long_label)
        self.assertTrue(long_label["head"].endswith("IMG_1234.png"[-6:]), long_label)
        self.assertIn("…", long_label["ellipsis"])
        for name in (LONG_NAME, MEDIUM_NAME, "wide.png", "tall.png"):
            self.assertEqual(by_name[name]["extLines"], 1, "the extension of %r is broken: %r" % (name, by_name[name]))
        self.assertFalse(by_name["wide.png"]["cut"])
        self.screenshot("names")

    def test_thumbnails_show_the_whole_picture(self):
        for name in ("wide.png", "tall.png"):
            img = self.js("return arguments[0].querySelector('.tile-img');", self.tile(name))
            self.wait("return arguments[0].complete && arguments[0].naturalWidth > 0;", img)
            fit = self.js("return getComputedStyle(arguments[0]).objectFit;", img)
            self.assertEqual(fit, "contain", name)

    def test_tile_tooltip_goes_with_the_preview(self):
        tile = self.tile("wide.png")
        self.assertIsNone(self.js("return arguments[0].getAttribute('title');", tile),
                          "a native tooltip would stay above the preview")
        # The pointer comes from elsewhere (it may still rest on the tile since an earlier click).
        self.driver.hover(self.driver.find("#inf2"))
        self.driver.hover(self.js("return arguments[0].querySelector('.tile-thumb');", tile))
        self.wait("return !document.getElementById('tile-tip').hidden;")
        self.assertEqual(self.text("#tile-tip").split("\n")[0], "wide.png")
        self.click(self.js("return arguments[0].querySelector('.tile-thumb');", tile))
        self.wait("return !document.getElementById('preview').hidden;")
        self.assertTrue(self.js("return document.getElementById('tile-tip').hidden;"))

    def test_zoomed_picture_stays_on_the_stage(self):
        self.open_tile("big")
        self.open_preview("large.png")
        self.wait("return document.getElementById('preview-img').classList.contains('shown');", timeout=30)
        for _ in range(6):
            self.click_css("#zoom-in")
        scale = self.js("return document.getElementById('preview-img').style.transform;")
        self.assertTrue(scale.startswith("scale(3.8"), scale)
        stage = self.driver.find("#preview-stage")
        # Drag right and down, again and again, far past the picture's edge.
        for _ in range(4):
            self.driver.call("POST", "/actions", {"actions": [
                {"type": "key", "id": "keyboard", "actions": [PAUSE] * 5},
                {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
                    {"type": "pointerMove", "duration": 0, "origin": stage, "x": -250, "y": -120},
                    {"type": "pointerDown", "button": 0},
                    {"type": "pointerMove", "duration": 200, "origin": stage, "x": 250, "y": 120},
                    {"type": "pointerUp", "button": 0}, PAUSE]},
            ]})
            self.driver.call("DELETE", "/actions")
        rects = self.js("""
            const i = document.getElementById('preview-img').getBoundingClientRect();
            const s = document.getElementById('preview-stage').getBoundingClientRect();
            return {img: [i.left, i.top, i.right, i.bottom], stage: [s.left, s.top, s.right, s.bottom],
                    moved: document.getElementById('preview-pan').style.transform};""")
        img, stage_rect = rects["img"], rects["stage"]
        self.assertTrue(rects["moved"], "the drag did not move the picture: %r" % rects)
        self.assertTrue(img[0] <= stage_rect[0] + 1 and img[1] <= stage_rect[1] + 1 and
                        img[2] >= stage_rect[2] - 1 and img[3] >= stage_rect[3] - 1,
                        "the zoomed picture left the stage: %r" % rects)
        self.screenshot("zoomed-dragged")

    def test_text_file_preview_shows_its_facts(self):
        self.open_tile("notes")
        self.open_preview("note.txt")
        self.wait("return document.getElementById('preview-file-meta').textContent.startsWith('7 B');")
        shown = self.js("""
            const visible = (id) => { const e = document.getElementById(id); return !!e && e.getClientRects().length > 0; };
            return {card: visible('preview-file'), picture: visible('preview-img'), zoom: visible('zoom-in'),
                    name: document.getElementById('preview-file-name').textContent,
                    ext: document.getElementById('preview-file-ext').textContent,
                    meta: document.getElementById('preview-file-meta').textContent};""")
        self.assertEqual(shown, {"card": True, "picture": False, "zoom": False, "name": "note.txt", "ext": "txt",
                                 "meta": "7 B · 文本文件"})
        self.screenshot("text-file-preview")
        # A video that cannot be played shows its card too, never a broken player or picture.
        self.js("document.getElementById('preview-close').click();")
        self.open_preview("clip.mp4")
        self.wait("return document.getElementById('preview-name').textContent === 'clip.mp4' &&"
                  " !document.getElementById('preview-file').hidden &&"
                  " document.getElementById('preview-video').hidden &&"
                  " document.getElementById('preview-file-meta').textContent.includes('视频');", timeout=30)
        self.assertEqual(self.js("return document.getElementById('zoom-in').getClientRects().length;"), 0)
        self.screenshot("video-card")
        # A picture after it is a picture again, with its zoom.
        self.js("document.getElementById('preview-close').click();")
        self.open_crumb("全部文件")
        self.open_preview("wide.png")
        self.wait("return document.getElementById('preview-img').classList.contains('shown');", timeout=30)
        self.assertEqual(self.js("return [document.getElementById('preview-file').hidden,"
                                 " document.getElementById('zoom-in').getClientRects().length > 0];"), [True, True])

    def test_the_data_folder_is_this_users_alone(self):
        # The page's stored data (the last save folder) is made 0700 like the cache and log folders.
        data = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.abspath(self.root), "data")
        mode = os.stat(os.path.join(data, "pelicora")).st_mode & 0o777
        self.assertEqual(mode, 0o700, oct(mode))

    def test_one_product_name(self):
        self.assertEqual(self.text(".brand-name"), PRODUCT)
        self.assertEqual(self.js("return document.title;"), PRODUCT)
        with open(os.path.join(e2e_kit.REPO, "README.md"), encoding="utf-8") as readme:
            self.assertIn(PRODUCT, readme.readline())


if __name__ == "__main__":
    e2e_kit.run_tests()
