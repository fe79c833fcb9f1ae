#!/usr/bin/python3
"""What a user meets in the real client against the cloud stand-in, by keyboard and by eye: the grid is
one Tab stop whose focus moves with the arrows, Home, End, PageUp and PageDown (Enter opens the tile it
is on, Shift extends the choice), a folder that opens gives its first tile the focus, the preview goes to
its first and last file with Home and End, the grid, the path bar and the regions have names that the
accessibility tree (what AT-SPI reads) gives; the version shows in the app bar, the first code of a
login service shows its time left, one busy indicator shows before the login, the preview tells the real
scale of a fitted picture, and a name that wraps breaks at a separator.

With VOSTREL_E2E_SCREENSHOTS set to a folder, the tests leave screenshots of the window there.
"""

import ctypes
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit"))
import e2e_kit  # noqa: E402
from e2e_kit import ELEMENT, png_bytes, write_files  # noqa: E402

# W3C WebDriver key codes.
TAB, ENTER, SHIFT = "\ue004", "\ue007", "\ue008"
PAGE_UP, PAGE_DOWN, END, HOME = "\ue00e", "\ue00f", "\ue010", "\ue011"
LEFT, UP, RIGHT, DOWN = "\ue012", "\ue013", "\ue014", "\ue015"

WRAPPING_NAME = "square-400x400-holiday.png"
ALBUM = ["p%02d.png" % i for i in range(40)]

FOCUSED = """
const a = document.activeElement;
if (!a || a === document.body) return null;
if (a.classList.contains('tile')) return 'tile:' + a.dataset.name;
if (a.classList.contains('crumb')) return 'crumb:' + a.textContent;
return a.id || a.tagName;"""


def point_at_window(x=200, y=200):
    """Puts the X pointer over the window (at the screen's corner, where it opens) and the keyboard
    focus wherever the pointer is: without a window manager this is how the window gets the focus, and
    with it the page shows which element has the focus."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XWarpPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
        [ctypes.c_uint] * 2 + [ctypes.c_int] * 2
    x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    try:
        x11.XWarpPointer(display, 0, x11.XDefaultRootWindow(display), 0, 0, 0, 0, x, y)
        x11.XSetInputFocus(display, 1, 1, 0)  # PointerRoot, RevertToPointerRoot, CurrentTime
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


class KeyboardAndLooks(e2e_kit.LoginClient):
    TMP_PREFIX = "vostrel-keyboard-e2e-"
    logged_in = False

    @classmethod
    def make_account(cls, root):
        files = {WRAPPING_NAME: png_bytes(6, 4), "big.png": png_bytes(450, 800), "small.png": png_bytes(40, 30)}
        files.update({"album/" + name: png_bytes(8 + i, 6) for i, name in enumerate(ALBUM)})
        files["other/x.png"] = png_bytes(5, 5)
        return write_files(root, files)

    def press(self, *keys, shift=False):
        """Presses and releases `keys` one after the other, with Shift held when `shift`."""
        actions = [{"type": "keyDown", "value": SHIFT}] if shift else []
        for key in keys:
            actions += [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]
        if shift:
            actions.append({"type": "keyUp", "value": SHIFT})
        self.driver.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self.driver.call("DELETE", "/actions")

    def focused(self):
        return self.js(FOCUSED)

    def tab_until(self, wanted, most=40, shift=False):
        """Presses Tab until the focus is on `wanted` (a FOCUSED text); the stops passed on the way."""
        seen = []
        for _ in range(most):
            self.press(TAB, shift=shift)
            now = self.focused()
            seen.append(now)
            if now == wanted or (wanted == "tile" and now and now.startswith("tile:")):
                return seen
        self.fail("Tab never reached %r: %r" % (wanted, seen))

    def accessible(self, selector):
        element = self.driver.find(selector)
        return [self.driver.call("GET", "/element/%s/%s" % (element[ELEMENT], what))
                for what in ("computedrole", "computedlabel")]

    def open_preview(self, name):
        element = self.js("for (const t of document.querySelectorAll('#list_con .tile'))"
                          "  if (t.dataset.name === arguments[0]) return t.querySelector('.tile-thumb');"
                          "return null;", name)
        self.assertIsNotNone(element, "no tile named %r in %r" % (name, self.shown()))
        self.click(element)
        self.wait("return !document.getElementById('preview').hidden;")

    def tile_names(self):
        return self.js("return Array.from(document.querySelectorAll('#list_con .tile'), (t) => t.dataset.name);")

    def screenshot(self, name):
        e2e_kit.window_screenshot(self.driver, "keyboard-" + name, settle=0.5)

    def setUp(self):
        if not KeyboardAndLooks.logged_in:
            point_at_window()
            self.wait("return document.hasFocus();")
            self.before_login()
            self.login()
            KeyboardAndLooks.logged_in = True
            self.wait_rendered()
        self.js("document.getElementById('preview-close').click();")
        if self.text("#pathbox") != "":
            self.open_crumb("全部文件")

    def before_login(self):
        """The login view as it first shows: the version, the first code's time left, Tab reaching the
        refresh button, one busy indicator."""
        self.qr_key()
        version = self.wait("const v = document.querySelector('.version');"
                            "return getComputedStyle(v).visibility === 'visible' ? v.textContent : null;")
        self.assertEqual(version.split(), ["版本", e2e_kit.ARGS.version])
        # The service's codes last five minutes: the first one shows its time left too.
        timer = self.wait("const t = document.getElementById('qr-timer').textContent;"
                          "return /^二维码 (5:00|4:5\\d) 后失效$/.test(t) ? t : null;")
        self.assertTrue(timer)
        self.js("document.activeElement.blur();")
        self.assertEqual(self.tab_until("qr-refresh")[-1], "qr-refresh")
        # The client's busy indicator while it fetches a code stays out of sight: the code box shows its own.
        self.host("loading", 1)
        self.wait("return getComputedStyle(document.getElementById('loading')).display === 'block';")
        self.assertEqual(self.js("return getComputedStyle(document.getElementById('loading')).visibility;"), "hidden")
        self.screenshot("login")
        self.host("loading", 0)

    def test_tab_reaches_a_tile_end_focuses_the_last_and_enter_opens_it(self):
        self.js("document.activeElement.blur();")
        stops = self.tab_until("tile")
        self.assertEqual(stops[-1], "tile:" + self.tile_names()[0])
        # The grid is one stop: the next Tab leaves it for the download bar.
        self.press(TAB)
        self.assertEqual(self.focused(), "select-all")
        self.press(TAB, shift=True)
        self.assertTrue(self.focused().startswith("tile:"))
        self.press(END)
        last = self.tile_names()[-1]
        self.assertEqual(self.focused(), "tile:" + last)
        # The window has the focus: the tile shows that it has it.
        self.assertTrue(self.js("return document.activeElement.matches(':focus-visible');"))
        self.screenshot("end")
        self.press(ENTER)
        self.wait("return !document.getElementById('preview').hidden &&"
                  " document.getElementById('preview-name').textContent === arguments[0];", last)
        # Home and End in the preview: the folder's first and last file.
        self.press(HOME)
        files = self.js("return Array.from(document.querySelectorAll('#list_con .tile-file'), (t) => t.dataset.name);")
        self.wait("return document.getElementById('preview-name').textContent === arguments[0];", files[0])
        self.press(END)
        self.wait("return document.getElementById('preview-name').textContent === arguments[0];", files[-1])
        # Tab stays within the preview.
        for _ in range(8):
            self.press(TAB)
            self.assertTrue(self.js("return document.getElementById('preview').contains(document.activeElement);"))
        self.press("\ue00c")  # Escape
        self.wait("return document.getElementById('preview').hidden;")
        self.assertEqual(self.focused(), "tile:" + files[-1])
        self.press(HOME)
        self.assertEqual(self.focused(), "tile:" + self.tile_names()[0])

    def test_a_folder_opened_gives_its_first_tile_the_focus_and_the_keys_walk_it(self):
        self.js("document.activeElement.blur();")
        self.tab_until("tile")
        self.press(HOME)
        self.assertEqual(self.focused(), "tile:album")
        self.press(ENTER)
        self.wait("return document.querySelectorAll('#pathbox .crumb').length === 2 &&"
                  " !document.getElementById('list_con').classList.contains('busy');")
        self.wait("return document.activeElement && document.activeElement.dataset.name === arguments[0];", ALBUM[0])
        columns = self.js("const t = Array.from(document.querySelectorAll('#list_con .tile'), (e) => e.offsetTop);"
                          "return t.filter((top) => top === t[0]).length;")
        self.assertGreater(columns, 1)
        self.press(RIGHT)
        self.assertEqual(self.focused(), "tile:" + ALBUM[1])
        self.press(DOWN)
        self.assertEqual(self.focused(), "tile:" + ALBUM[1 + columns])
        self.press(PAGE_DOWN)
        after_page = self.focused()
        index = ALBUM.index(after_page[5:])
        self.assertGreater(index, 1 + columns, after_page)
        self.assertEqual((index - 1) % columns, 0, "PageDown keeps the column: %s" % after_page)
        self.press(PAGE_UP)
        self.assertEqual(self.focused(), "tile:" + ALBUM[1 + columns])
        # The focused tile is in sight after each move.
        self.press(END)
        self.assertEqual(self.focused(), "tile:" + ALBUM[-1])
        self.assertTrue(self.js("const r = document.activeElement.getBoundingClientRect();"
                                "const s = document.getElementById('grid-scroll').getBoundingClientRect();"
                                "return r.top >= s.top - 1 && r.bottom <= s.bottom + 1;"))
        # Shift with the arrows extends the choice from where the focus was, and takes it back.
        self.press(HOME)
        self.press(RIGHT, RIGHT, shift=True)
        chosen = "return Array.from(document.querySelectorAll('#list_con .tile.selected'), (t) => t.dataset.name);"
        self.assertEqual(self.js(chosen), ALBUM[0:3])
        self.press(DOWN, shift=True)
        self.assertEqual(self.js(chosen), ALBUM[0:3 + columns])
        self.press(LEFT, UP, shift=True)
        self.assertEqual(self.js(chosen), ALBUM[0:2])
        self.assertEqual(self.text("#sel-count"), "已选择 2 项")
        self.screenshot("shift-arrows")
        self.press("\ue00c")  # Escape clears the choice
        self.assertEqual(self.js(chosen), [])
        # The path bar is reached by Shift+Tab from the grid, and leads back with Enter.
        stops = self.tab_until("crumb:全部文件", shift=True)
        self.assertNotIn("select-all", stops)
        self.press(ENTER)
        self.wait("return document.getElementById('pathbox').textContent === '' &&"
                  " !document.getElementById('list_con').classList.contains('busy');")
        self.wait("return document.activeElement && document.activeElement.classList.contains('tile');")

    def test_the_grid_the_path_bar_and_the_regions_have_names(self):
        self.open_tile("album")
        expected = {
            "#list_con": ["listbox", "文件夹和文件"],
            "#pathbox": ["navigation", "当前位置"],
            ".downbar": ["region", "下载"],
            "#list": ["region", "文件"],
            "#save-dir": ["textbox", "保存到"],
            "#go-up": ["button", "返回上一级"],
            "#list_con .tile": ["option", ALBUM[0]],
        }
        for selector, wanted in expected.items():
            self.assertEqual(self.accessible(selector), wanted, selector)
        self.open_preview(ALBUM[0])
        self.assertEqual(self.accessible("#preview"), ["dialog", "预览"])

    def test_the_preview_tells_the_real_scale_of_a_fitted_picture(self):
        self.open_preview("big.png")
        self.wait("return document.getElementById('preview-img').classList.contains('shown');", timeout=30)
        # 450x800 in a stage of about 400 px in height: about half its size.
        shown = self.js("return document.getElementById('preview-img').offsetHeight;")
        self.assertLess(shown, 800)
        expected = "%d%%" % round(shown / 800 * 100)
        self.wait("return document.getElementById('zoom-text').textContent === arguments[0];", expected)
        self.screenshot("preview-scale")
        self.click_css("#zoom-in")
        self.wait("return document.getElementById('zoom-text').textContent === arguments[0];",
                  "%d%%" % round(shown / 800 * 125))
        self.js("document.getElementById('preview-close').click();")
        # A small picture shows at its own size: 100%.
        self.open_preview("small.png")
        self.wait("return document.getElementById('preview-img').classList.contains('shown') &&"
                  " document.getElementById('zoom-text').textContent === '100%';", timeout=30)

    def test_a_name_that_wraps_breaks_at_a_separator(self):
        lines = self.js("""
            for (const label of document.querySelectorAll('#list_con .tile-name')) {
              if (label.textContent !== arguments[0]) continue;
              // The text of each line, from where the characters lie.
              const rows = [];
              const walker = document.createTreeWalker(label, NodeFilter.SHOW_TEXT);
              for (let node = walker.nextNode(); node; node = walker.nextNode()) {
                for (let i = 0; i < node.length; i++) {
                  const range = document.createRange();
                  range.setStart(node, i);
                  range.setEnd(node, i + 1);
                  const top = Math.round(range.getBoundingClientRect().top);
                  if (!rows.length || Math.abs(rows[rows.length - 1].top - top) > 3) rows.push({top, text: ''});
                  rows[rows.length - 1].text += node.data[i];
                }
              }
              return rows.map((r) => r.text);
            }
            return null;""", WRAPPING_NAME)
        # Two lines, the first ending at a separator: never "square-400x40" and "0-holiday.png".
        self.assertEqual(len(lines or []), 2, lines)
        self.assertIn(lines[0][-1], "-_. ", lines)
        self.assertEqual("".join(lines), WRAPPING_NAME)
        self.screenshot("name-wraps")


if __name__ == "__main__":
    e2e_kit.run_tests()
