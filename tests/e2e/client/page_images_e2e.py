"""End-to-end tests of the page's pictures from the network: the QR code and the thumbnails are fetched by
the client (its proxy and trust rules) and handed to the page under local URLs, thumbnails are kept on
disk, and the page itself reaches no network. The real client under Xvfb against the cloud stand-in.

Run: xvfb-run -a /usr/bin/python3 page_images_e2e.py --bin-dir build/bin --fixture <fixture dir> --version 0.0.1
"""

import http.client
import http.server
import os
import re
import ssl
import sys
import threading
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit"))
import e2e_kit  # noqa: E402
from e2e_kit import LoginClient, start_driver  # noqa: E402

# Every file tile's picture loaded: the tiles near the view (the page loads the others as they come near).
ROOT_THUMBS_LOADED = """
const imgs = Array.from(document.querySelectorAll('#list_con .tile-file .tile-img'));
return imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth > 0);"""


class PageImagesClient(LoginClient):
    """Helpers shared by the classes below."""

    def thumb_requests(self):
        return len(self.standin.requests("GET /files/thumb/"))

    def thumbs_dir(self):
        return os.path.join(self.cache, "pelicora", "thumbs")

    def check_thumbnails_shown(self):
        self.wait(ROOT_THUMBS_LOADED, timeout=20)
        sources = self.js("return Array.from(document.querySelectorAll('#list_con .tile-file'), (t) => t.dataset.src);")
        self.assertTrue(sources)
        for src in sources:
            self.assertRegex(src, r"^file://thumb/\d+-\d+(-[0-9a-f]{16})?$")


class TrustedCaTest(PageImagesClient):
    """The stand-in over HTTPS with a certificate of a CA only VOSTREL_EXTRA_CA_FILE names: the QR code and
    the thumbnails show; a folder seen once shows its thumbnails again from the disk, also after a new
    start; markup put into the page cannot reach the network."""

    STANDIN_OPTIONS = ["--https"]

    @classmethod
    def prepare_program(cls):
        ca = [line.split(": ", 1)[1] for line in cls.standin.lines if line.startswith("ca-file: ")]
        assert ca, "the stand-in printed no CA file"
        assert cls.standin.url.startswith("https://"), cls.standin.url
        cls.env.set(VOSTREL_EXTRA_CA_FILE=ca[0])
        # The test's own calls of the stand-in (scan, confirm) trust the same CA.
        context = ssl.create_default_context(cafile=ca[0])
        standin = cls.standin

        def call(path, body=None, method=None):
            request = urllib.request.Request(standin.url + path, data=body, method=method)
            with urllib.request.urlopen(request, timeout=e2e_kit.scaled(10), context=context) as answer:
                return answer.read().decode()

        standin.get = lambda path: call(path)
        standin.post = lambda path, body=b"": call(path, body, "POST")
        standin.delete = lambda path: call(path, None, "DELETE")

    def test_1_qr_code_and_thumbnails_over_a_trusted_extra_ca(self):
        self.wait("const q = document.getElementById('qrcode'); return q.complete && q.naturalWidth > 0 &&"
                  " q.getAttribute('src').startsWith('file://cloud/index/tools/qrcode?data=');")
        self.assertTrue(self.standin.requests("GET /index/tools/qrcode"))
        self.login()
        self.check_thumbnails_shown()
        self.assertGreater(self.thumb_requests(), 0)
        self.assertTrue(os.listdir(self.thumbs_dir()))

    def test_2_a_folder_seen_once_comes_from_the_disk_cache(self):
        self.open_tile("album")
        self.wait("return document.querySelectorAll('#list_con .tile-file .tile-img').length === 1;")
        self.wait(ROOT_THUMBS_LOADED, timeout=20)
        before = self.thumb_requests()
        self.open_crumb("全部文件")
        self.check_thumbnails_shown()
        self.open_tile("album")
        self.wait(ROOT_THUMBS_LOADED, timeout=20)
        self.assertEqual(self.thumb_requests(), before)

    def test_3_the_next_start_shows_the_thumbnails_without_a_request(self):
        type(self).driver.quit()
        type(self).driver = None
        before = self.thumb_requests()
        type(self).driver = start_driver(self.client_binary(), self.root)
        self.driver.wait_for("return document.readyState === 'complete' && !!window.host", timeout=20)
        self.login()
        self.check_thumbnails_shown()
        self.assertEqual(self.thumb_requests(), before)

    def test_4_injected_markup_reaches_no_network(self):
        before = self.thumb_requests()
        probe = self.standin.url + "/files/thumb/1?probe"
        self.js("const d = document.createElement('div');"
                "d.innerHTML = '<img id=\"probe-img\" src=\"' + arguments[0] + '\">';"
                "document.body.appendChild(d);", probe)
        self.wait("const i = document.getElementById('probe-img'); return i.complete;")
        self.assertEqual(self.js("return document.getElementById('probe-img').naturalWidth;"), 0)
        fetched = self.driver.async_script(
            "fetch(arguments[0]).then(() => done('fetched'), (e) => done('refused'));", probe)
        self.assertEqual(fetched, "refused")
        self.assertEqual(self.thumb_requests(), before)


class CountingProxy:
    """A loopback HTTP proxy that serves requests for http://cloud.test:PORT/... from the stand-in at
    127.0.0.1:PORT and counts what it forwarded, by path."""

    def __init__(self, standin_port):
        self.seen = []
        self.lock = threading.Lock()
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def forward(self):
                target = urllib.parse.urlsplit(self.path)
                if target.hostname != "cloud.test":
                    self.send_error(502, "only cloud.test is served here")
                    return
                with proxy.lock:
                    proxy.seen.append(self.command + " " + target.path)
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                upstream = http.client.HTTPConnection("127.0.0.1", standin_port, timeout=30)
                headers = {k: v for k, v in self.headers.items()
                           if k.lower() not in ("proxy-connection", "connection", "keep-alive")}
                path = target.path + ("?" + target.query if target.query else "")
                upstream.request(self.command, path, body=body, headers=headers)
                answer = upstream.getresponse()
                data = answer.read()
                self.send_response(answer.status)
                for key, value in answer.getheaders():
                    if key.lower() not in ("connection", "keep-alive", "transfer-encoding", "content-length"):
                        self.send_header(key, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                upstream.close()

            do_GET = forward
            do_POST = forward

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def count(self, prefix):
        with self.lock:
            return len([line for line in self.seen if line.startswith(prefix)])

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class AllProxyTest(PageImagesClient):
    """all_proxy alone: the client reaches the service, the QR image and the thumbnails through the
    proxy (the service's name, cloud.test, is one only the proxy knows)."""

    @classmethod
    def prepare_program(cls):
        port = int(re.search(r":(\d+)$", cls.standin.url).group(1))
        cls.proxy = CountingProxy(port)
        cls.env.set(VOSTREL_CLOUD_URL="http://cloud.test:%d" % port,
                    all_proxy="http://127.0.0.1:%d" % cls.proxy.port,
                    no_proxy="", NO_PROXY="", http_proxy="", HTTP_PROXY="", https_proxy="", HTTPS_PROXY="")

    @classmethod
    def cleanup(cls):
        try:
            super().cleanup()
        finally:
            if getattr(cls, "proxy", None) is not None:
                cls.proxy.stop()

    def test_page_images_go_through_the_proxy(self):
        self.wait("const q = document.getElementById('qrcode'); return q.complete && q.naturalWidth > 0 &&"
                  " q.getAttribute('src').startsWith('file://cloud/');")
        self.assertGreater(self.proxy.count("GET /index/tools/qrcode"), 0)
        self.assertGreater(self.proxy.count("POST /index/pc/getLoginQrcode"), 0)
        self.login()
        self.check_thumbnails_shown()
        self.assertGreater(self.proxy.count("GET /files/thumb/"), 0)
        self.assertEqual(self.proxy.count("GET /files/thumb/"), self.thumb_requests())


if __name__ == "__main__":
    e2e_kit.run_tests()
