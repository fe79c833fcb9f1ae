"""End-to-end test of an account of 1,000,000 files: the real client under Xvfb, driven over WebDriver,
against the real cloud stand-in on loopback, whose folders of generated pictures (--generated-files) make
the list without a file on disk each: five folders of 199,978 to 200,000 pictures and one of 110 real
ones. The client logs in and shows the root's six folders; a click on the folder of 110 shows its files.

Run: xvfb-run -a /usr/bin/python3 million_files_e2e.py --bin-dir build/bin --fixture <fixture dir> --version 0.0.1
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit"))
import e2e_kit  # noqa: E402
from e2e_kit import LoginClient, png_bytes, write_copies  # noqa: E402

SMALL = 110
# The generated folders: four of 200,000 and one that makes the account 1,000,000 files with SMALL.
GENERATED = [("a", 200000), ("b", 200000), ("c", 200000), ("d", 200000), ("e", 200000 - SMALL)]
FOLDERS = sorted([name for name, _ in GENERATED] + ["small"])

# The folder tiles' names once the root's view shows them, else null.
ROOT_FOLDERS = """
if (getComputedStyle(document.getElementById('list')).display === 'none') return null;
if (document.getElementById('pathbox').querySelectorAll('.crumb').length > 1) return null;
const tiles = Array.from(document.querySelectorAll('#list_con .tile'));
if (tiles.length === 0) return null;
return tiles.map((t) => (t.dataset.kind === 'dir' ? 'D:' : 'F:') + t.querySelector('.tile-name').textContent);
"""


class MillionFilesTest(LoginClient):
    """Five generated folders and one folder of SMALL pictures on disk: 1,000,000 files."""

    STANDIN_OPTIONS = [arg for name, count in GENERATED for arg in ("--generated-files", "%s=%d" % (name, count))]
    TMP_PREFIX = "vostrel-million-e2e-"

    @classmethod
    def make_account(cls, root):
        write_copies(os.path.join(root, "small"), "s%03d.png", SMALL, png_bytes(6, 4))
        return {}

    def test_1_logs_in_and_shows_the_root(self):
        self.confirm_login(timeout=60)
        self.assertEqual(self.patient(ROOT_FOLDERS, timeout=300), ["D:" + name for name in FOLDERS])
        self.assertNotIn("文件列表被拒绝", self.log())

    def test_2_the_folder_of_110_shows_its_files(self):
        self.open_tile("small")
        count = "当前目录共%d个文件" % SMALL
        self.patient("return document.getElementById('inf2').textContent === arguments[0] &&"
                     " document.querySelectorAll('#list_con .tile').length > 0;", count, timeout=60)
        bar, tiles, _ = self.shown()
        self.assertEqual(bar[-1], "small")
        self.assertEqual(tiles[0], "F:s000.png")


if __name__ == "__main__":
    e2e_kit.run_tests()
