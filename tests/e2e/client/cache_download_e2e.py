"""End-to-end tests of the prefetch cache, the preview and the batch download: the real client under Xvfb,
driven over WebDriver, against the real cloud stand-in on loopback. The client's cache lies in a private
folder whose path holds a space and Chinese characters (XDG_CACHE_HOME), as a user's home folder may.

Run: xvfb-run -a /usr/bin/python3 cache_download_e2e.py --bin-dir build/bin --fixture <fixture dir> --version 0.0.1
"""

import os
import re
import tempfile
import time
import urllib.request

import client_e2e
import login_browse_e2e
from client_e2e import png_bytes, report_logs, start_driver, make_program_dir
from login_browse_e2e import LoginClient, Standin

CUSTOMER = "10001"

# Calls window.host[name](...args); reports {ok} or {error}.
CALL_HOST = client_e2e.CALL_HOST


def write_files(root, files):
    """Writes {relative path: bytes} below root, folders made as needed; returns files."""
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)
    return files


def make_small_account(root):
    """Pictures at the root, in a folder with a sub-folder, in a second folder, and a text file; every
    file's bytes differ, so a saved file tells which one it is."""
    return write_files(root, {
        "a.png": png_bytes(5, 4), "b.png": png_bytes(6, 4),
        "album/c.png": png_bytes(7, 4), "album/sub/d.png": png_bytes(8, 4),
        "other/e.png": png_bytes(9, 4), "other/note.txt": b"a note\n",
    })


def saved_files(target):
    """{relative path with the upload-id prefix taken off the name: bytes} of everything below target."""
    found = {}
    for folder, _, names in os.walk(target):
        for name in names:
            with open(os.path.join(folder, name), "rb") as source:
                rel = os.path.relpath(os.path.join(folder, re.sub(r"^\d+_", "", name)), target)
                found[rel] = source.read()
    return found


class CacheClient(LoginClient):
    """A stand-in with a small account (STANDIN_OPTIONS), a client whose cache lies in its own folder."""

    STANDIN_OPTIONS = []

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vostrel-cache-e2e-")
        cls.pictures = os.path.join(cls.tmp, "pictures")
        cls.files = make_small_account(cls.pictures)
        cls.cache = os.path.join(cls.tmp, "cache 用户")
        os.environ["XDG_CACHE_HOME"] = cls.cache
        cls.standin = Standin(cls.pictures, *cls.STANDIN_OPTIONS)
        os.environ["VOSTREL_CLOUD_URL"] = cls.standin.url
        cls.root, _ = make_program_dir()
        cls.start_client()

    @classmethod
    def start_client(cls):
        try:
            cls.driver = start_driver(os.path.join(cls.root, "vostrel"), cls.root)
        except Exception:
            report_logs(cls.root)
            cls.standin.stop()
            raise
        cls.driver.wait_for("return document.readyState === 'complete' && !!window.host", timeout=20)

    def host(self, name, *args):
        return self.driver.async_script(CALL_HOST, name, list(args))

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

    def wait_until(self, check, timeout=20, what=""):
        deadline = time.time() + timeout
        while not check():
            if time.time() > deadline:
                self.fail("timed out waiting for " + what)
            time.sleep(0.1)

    def tile_key(self, name):
        key = self.js("""
            for (const t of document.querySelectorAll('#list_con .tile'))
              if (t.querySelector('.tile-name').textContent === arguments[0]) return t.dataset.key;
            return null;""", name)
        self.assertIsNotNone(key, "no tile named %r" % name)
        return key

    def download(self, target, choice):
        """Starts a batch as the page does (the folder escaped as a query component)."""
        answer = self.driver.async_script(
            "window.host.fileDownload(encodeURIComponent(arguments[0]), JSON.stringify(arguments[1]))"
            ".then((v) => done({ok: v}), (e) => done({error: String(e)}));", target, choice)
        self.assertEqual(answer, {"ok": None})

    def wait_batches_done(self, timeout=30):
        self.wait_until(lambda: self.host("getDownStatus") == {"ok": 0}, timeout, "the batches to end")

    def downnum(self):
        return self.text("#downnum")


class PrefetchPreviewAndDownloadTest(CacheClient):
    """The whole account prefetched, previews, a batch of two folders and a file, a later run."""

    def test_1_the_whole_account_is_prefetched_once(self):
        self.login()
        self.wait_until(lambda: len([n for n in self.cached() if n.endswith(".tmp")]) == len(self.files),
                        what="every file cached")
        self.assertEqual(sorted(self.originals().values()), [1] * len(self.files))
        cached = set()
        for name in self.cached():
            self.assertRegex(name, r"^\d+\.tmp$")
            with open(os.path.join(self.cache_dir(), name), "rb") as source:
                cached.add(source.read())
        self.assertEqual(cached, set(self.files.values()))
        self.assertEqual(os.stat(self.cache_dir()).st_mode & 0o777, 0o700)

    def test_2_preview_from_the_cache_and_from_the_thumbnail(self):
        src = "return document.getElementById('preview-img').getAttribute('src') || '';"
        self.host("getFileByKey", self.tile_key("a.png"))
        self.wait("return (%s).startsWith('file://');" % src.replace("return ", "").rstrip(";"))
        value = self.js(src)
        self.assertTrue(value.startswith("file://" + self.cache_dir() + "/"), value)
        self.wait("const i = document.getElementById('preview-img'); return i.complete && i.naturalWidth === 5;")
        # The text file is no picture: its thumbnail (the stand-in's icon) shows.
        self.open_tile("other")
        self.host("getFileByKey", self.tile_key("note.txt"))
        self.wait("return (%s).includes('/files/thumb/');" % src.replace("return ", "").rstrip(";"))
        self.host("getFileByKey", "99999")
        self.wait("return (%s) === '';" % src.replace("return ", "").rstrip(";"))
        self.open_crumb("全部文件")

    def test_3_two_folders_and_a_file_saved_with_their_structure(self):
        target = os.path.join(self.tmp, "保存 to")
        dirs = self.js("return Array.from(document.querySelectorAll('#list_con .tile'))"
                       ".filter((t) => t.dataset.kind === 'dir').map((t) => t.querySelector('.tile-name').textContent);")
        choice = {"dir": [str(dirs.index("album")), str(dirs.index("other"))], "file": [self.tile_key("b.png")]}
        before = self.originals()
        self.download("file://" + target, choice)
        self.wait_batches_done()
        expected = {k: v for k, v in self.files.items() if not k.startswith("a.")}
        self.assertEqual(saved_files(target), expected)
        self.assertEqual(self.downnum(), "全部下载完成，下载成功：5个文件;")
        self.assertEqual(self.originals(), before)  # all from the cache
        self.assertIn("文件保存目录：" + target, self.log())

    def test_3b_the_page_download_button_saves_the_whole_folder(self):
        # As the demo does it: a folder in the field (as the folder dialog fills it), nothing chosen.
        target = os.path.join(self.tmp, "按钮")
        self.js("const f = document.getElementById('save-dir'); f.value = arguments[0];", target)
        self.click_css("#download")
        self.wait("return document.getElementById('downnum').textContent.startsWith('全部下载完成');", timeout=30)
        self.wait_batches_done()
        self.assertEqual(saved_files(target), self.files)
        self.assertEqual(self.downnum(), "全部下载完成，下载成功：%d个文件;" % len(self.files))

    def test_4_a_later_run_fetches_nothing_cached(self):
        before = self.originals()
        self.driver.quit()
        self.__class__.start_client()
        self.login()
        src = "return document.getElementById('preview-img').getAttribute('src') || '';"
        # The walk finds every file in the cache; the preview then shows the cached copy.
        key = self.tile_key("b.png")
        deadline = time.time() + 20
        while time.time() < deadline:
            self.host("getFileByKey", key)
            time.sleep(0.3)
            if self.js(src).startswith("file://"):
                break
        self.assertTrue(self.js(src).startswith("file://"))
        time.sleep(1)
        self.assertEqual(self.originals(), before)


class BusyBatchesTest(CacheClient):
    """Originals answer slowly: a batch starts while the walk fetches, a second one queues behind it."""

    STANDIN_OPTIONS = ["--fault", "original:delay=300"]

    def test_batches_while_the_prefetch_runs(self):
        self.login()
        self.wait_until(lambda: len(self.standin.requests("GET /files/original/")) >= 1 or
                        any(n.endswith(".t") for n in self.cached()), what="the walk to start")
        first, second = os.path.join(self.tmp, "first"), os.path.join(self.tmp, "second")
        self.download(first, {"dir": [], "file": []})
        self.assertEqual(self.host("getDownStatus"), {"ok": 1})
        self.download(second, {"dir": [], "file": []})
        self.assertEqual(self.host("getDownStatus"), {"ok": 1})
        self.wait_batches_done(timeout=60)
        self.assertEqual(saved_files(first), self.files)
        self.assertEqual(saved_files(second), self.files)
        self.assertEqual(self.downnum(), "全部下载完成，下载成功：%d个文件;" % len(self.files))
        # The walk resumed after the batches: it reaches the last file, which then previews from the cache.
        self.open_tile("other")
        last = self.tile_key("e.png")
        src = "return document.getElementById('preview-img').getAttribute('src') || '';"
        deadline = time.time() + 20
        while time.time() < deadline:
            self.host("getFileByKey", last)
            time.sleep(0.3)
            if self.js(src).startswith("file://"):
                break
        self.assertTrue(self.js(src).startswith("file://"))
        # No original was fetched twice, by the walk and the batches together.
        self.assertEqual(sorted(self.originals().values()), [1] * len(self.files))


class FailingOriginalTest(CacheClient):
    """Every original fails while the walk runs; then one failure among three files of a batch."""

    STANDIN_OPTIONS = ["--fault", "original:status=500"]

    def test_a_failing_original_is_counted(self):
        self.login()
        self.wait_until(lambda: len(self.standin.requests("GET /files/original/")) >= len(self.files),
                        what="the walk to try every file")
        self.assertEqual(self.cached(), [])  # nothing under a final or partial name
        # From now on only the next original fails.
        urllib.request.urlopen(urllib.request.Request(self.standin.url + "/_standin/fault", method="DELETE"),
                               timeout=10).read()
        self.standin.post("/_standin/fault", b"original:status=500#1")
        target = os.path.join(self.tmp, "three")
        keys = [self.tile_key("a.png"), self.tile_key("b.png")]
        dirs = self.js("return Array.from(document.querySelectorAll('#list_con .tile'))"
                       ".filter((t) => t.dataset.kind === 'dir').map((t) => t.querySelector('.tile-name').textContent);")
        self.download(target, {"dir": [str(dirs.index("other"))], "file": keys[:1]})
        self.wait_batches_done()
        self.assertEqual(self.downnum(), "全部下载完成，下载成功：2个文件;失败：1个；详情查下日志")
        self.assertEqual(len(saved_files(target)), 2)
        self.assertIn("下载到临时目录失败；", self.log())


ARGS = None

if __name__ == "__main__":
    client_e2e.run_tests(login_browse_e2e)
