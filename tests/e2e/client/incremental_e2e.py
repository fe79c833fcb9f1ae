"""End-to-end tests of batches downloaded again into the same folder: the real client under Xvfb, driven
over WebDriver, against the real cloud stand-in on loopback. A second batch rewrites nothing, a file the
user edited is kept with the cloud's version saved beside it, a file uploaded anew under the same name
is the only one written again (the stand-in and the client started anew, as a user's next day), and
the strip says how many files were current.

Run: xvfb-run -a /usr/bin/python3 incremental_e2e.py --bin-dir build/bin --fixture <fixture dir> --version 0.0.1
"""

import json
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit"))
import e2e_kit  # noqa: E402
from e2e_kit import CacheClient, Standin, png_bytes, saved_files  # noqa: E402

def stamps(target):
    """{relative path: (inode, change time)} of every file below `target`: a rewritten file (a new copy
    renamed over its name) has another inode, any write a new change time."""
    found = {}
    for folder, _, names in os.walk(target):
        for name in names:
            path = os.path.join(folder, name)
            info = os.stat(path)
            found[os.path.relpath(path, target)] = (info.st_ino, info.st_ctime_ns)
    return found


def saved_name(target, relative):
    """The path below `target` under which the account's file `relative` was saved (the stand-in's
    account mixes uploads, so saved names carry their upload id in front)."""
    folder, name = os.path.split(relative)
    for found in os.listdir(os.path.join(target, folder)):
        if re.sub(r"^\d+_", "", found) == name:
            return os.path.join(folder, found)
    raise AssertionError("%s is not saved below %s" % (relative, target))


def numbered(relative, n):
    """The collision rule's n-th name for a saved file: "x.png" -> "x (2).png"."""
    stem, ext = os.path.splitext(relative)
    return "%s (%d)%s" % (stem, n, ext)


class DownloadAgainTest(CacheClient):
    """One save folder, downloaded again and again as the account and the saved files change."""

    TMP_PREFIX = "vostrel-incremental-e2e-"

    def target(self):
        return os.path.join(self.tmp, "每天 saved")

    def batch(self):
        """Downloads every file of the account into the target and waits for the summary."""
        self.download("file://" + self.target(), {"dir": [], "file": []})
        self.wait_batches_done()

    def progress(self):
        return json.loads(self.js("return document.getElementById('down-info').getAttribute('data-progress');"))

    def assert_detail(self, *parts):
        for part in parts:
            self.wait("return document.getElementById('down-detail').textContent.includes(arguments[0]);", part)

    def test_1_a_second_batch_rewrites_nothing(self):
        self.login()
        self.batch()
        self.assertEqual(saved_files(self.target()), self.files)
        self.assertEqual(self.downnum(), "全部下载完成，下载成功：%d个文件;" % len(self.files))
        first = stamps(self.target())
        before = self.originals()
        self.batch()
        self.assertEqual(stamps(self.target()), first)
        self.assertEqual(self.downnum(), "全部下载完成，下载成功：%d个文件;" % len(self.files))
        self.assert_detail("%d 个已是最新" % len(self.files))
        self.assertEqual(self.progress()["current"], len(self.files))
        self.assertEqual(self.originals(), before)
        self.assertIn("已是最新，不再保存：%d of %d files" % (len(self.files), len(self.files)), self.log())

    def test_2_a_file_the_user_edited_is_kept_and_the_new_version_saved_beside(self):
        edited = saved_name(self.target(), "album/c.png")
        with open(os.path.join(self.target(), edited), "wb") as out:
            out.write(b"cropped by me")
        before = stamps(self.target())
        self.batch()
        with open(os.path.join(self.target(), edited), "rb") as source:
            self.assertEqual(source.read(), b"cropped by me")
        with open(os.path.join(self.target(), numbered(edited, 2)), "rb") as source:
            self.assertEqual(source.read(), self.files["album/c.png"])
        after = stamps(self.target())
        self.assertEqual(sorted(set(after) - set(before)), [numbered(edited, 2)])
        self.assertEqual({k: v for k, v in after.items() if k in before}, before)
        self.assertEqual(self.downnum(), "全部下载完成，下载成功：%d个文件;" % len(self.files))
        self.assert_detail("%d 个已是最新" % (len(self.files) - 1), "1 个本机改过的文件已保留，新版本另存在旁边")
        self.assertEqual((self.progress()["current"], self.progress()["kept"]), (len(self.files) - 1, 1))
        self.assertIn("新版本另存为：" + os.path.join(self.target(), numbered(edited, 2)), self.log())

    def test_3_a_file_uploaded_anew_is_the_only_one_written_again(self):
        # The account's a.png is replaced by another picture under the same name; the stand-in lists the
        # account anew when it starts, and the client (its cache and records kept) logs in again.
        renewed = png_bytes(15, 9)
        with open(os.path.join(self.pictures, "a.png"), "wb") as out:
            out.write(renewed)
        cls = type(self)
        cls.driver.quit()
        cls.driver = None
        cls.standin.stop()
        cls.standin = Standin(cls.pictures, *cls.STANDIN_OPTIONS)
        cls.env.set(VOSTREL_CLOUD_URL=cls.standin.url)
        cls.start_client()
        self.login()
        before = stamps(self.target())
        self.batch()
        after = stamps(self.target())
        renewed_name = saved_name(self.target(), "a.png")
        self.assertEqual(sorted(k for k in after if after[k] != before.get(k)), [renewed_name])
        with open(os.path.join(self.target(), renewed_name), "rb") as source:
            self.assertEqual(source.read(), renewed)
        self.assertEqual(set(after), set(before))  # nothing removed, nothing else added
        self.assertEqual(self.downnum(), "全部下载完成，下载成功：%d个文件;" % len(self.files))
        # Current: every other file, the version beside the user's edit standing for c.png.
        self.assert_detail("%d 个已是最新" % (len(self.files) - 1))
        self.assertEqual(self.progress()["kept"], 0)
        # Only the renewed file was fetched (by the prefetch or the batch, once).
        self.assertEqual(len(self.standin.requests("GET /files/original/")), 1)

if __name__ == "__main__":
    e2e_kit.run_tests()
