"""End-to-end test of a file list past the client's limit on its files: the real client under Xvfb, driven
over WebDriver, against the real cloud stand-in on loopback, with the limit lowered to 3 files
(VOSTREL_LIST_MAX_RECORDS) for an account of six. The list is refused whole: the failure card shows the
reason instead of an empty folder, and the log says why.

Run: xvfb-run -a /usr/bin/python3 list_cap_e2e.py --bin-dir build/bin --fixture <fixture dir> --version 0.0.1
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit"))
import e2e_kit  # noqa: E402
from e2e_kit import CacheClient  # noqa: E402


class ListPastTheLimitTest(CacheClient):
    """Six files in the account, three allowed."""

    ENV = {"VOSTREL_LIST_MAX_RECORDS": "3"}

    def test_the_failure_card_shows_the_limit(self):
        self.assertEqual(len(self.files), 6)
        self.login()
        self.wait("return document.getElementById('list-error-text').textContent !== '';", timeout=20)
        self.assertTrue(self.js("const e = document.getElementById('list-error');"
                                "return getComputedStyle(e).display !== 'none' && e.getClientRects().length > 0;"))
        self.assertEqual(self.text(".list-error-title"), "文件列表加载失败")
        self.assertEqual(self.text("#list-error-text"), "文件列表超出客户端的上限：最多 3 个文件。")
        self.assertEqual(self.js("return document.querySelectorAll('#list_con .tile').length;"), 0)
        self.wait_until(lambda: "文件列表被拒绝：文件列表超出客户端的上限：最多 3 个文件。" in self.log(), 10,
                        "the refusal in the log")
        self.assertIn("json: more than 3 list items", self.log())


if __name__ == "__main__":
    e2e_kit.run_tests()
