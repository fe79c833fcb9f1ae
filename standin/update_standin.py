"""A local stand-in of the update server, for the demo and the end-to-end tests.

It answers the updater's check request (a form POST to /api/<API id>) with a newer version whose package
it serves itself (GET /package.zip), and after a given number of offers answers that there is none, as a
real server does once the client has been updated. The package is a ZIP archive made at start from a
folder (the build's own folder for the demo), optionally with a mark added to its page.

  /usr/bin/python3 standin/update_standin.py --from build/bin [--page-mark TEXT] [--offers N]
                                             [--version V] [--sign-key PEM] [--host ADDR] [--port N]

With --sign-key (an Ed25519 private key in PEM, as `openssl genpkey -algorithm ed25519` writes it) the
answer's "file_hash" carries "ed25519", the package's signature made by `openssl pkeyutl`.

On start it prints "listening on http://HOST:PORT", then one line per request: method, path and status
(never the request's headers or body, which carry the signature). Stops on SIGINT or SIGTERM.
Only Python's standard library is used.
"""

import argparse
import base64
import hashlib
import html
import io
import json
import os
import re
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PACKAGE_PATH = "/package.zip"
# What a package never carries from the folder it is made from: the logs, and what an earlier update or a
# copy in progress left beside the programs.
SKIPPED_TOP = {"logs", "update.tmp"}
SKIPPED_PATTERN = re.compile(r"^\.vostrel-copy\.part-[0-9]+-[0-9]+$")


def make_package(folder, page_html=None, replace=None):
    """The bytes of a ZIP archive of every regular file below `folder`, with Unix modes, in name order.
    `page_html` is inserted before "</body>" of source/main.html; `replace` maps archive names to the
    bytes (and mode 0o755 when the name is "update" or "vostrel", else 0o644) they hold instead, added
    when missing."""
    replace = dict(replace or {})
    entries = {}
    for base, dirs, files in os.walk(folder):
        dirs.sort()
        rel_base = os.path.relpath(base, folder)
        if rel_base == ".":
            dirs[:] = [d for d in dirs if d not in SKIPPED_TOP]
        for name in sorted(files):
            rel = name if rel_base == "." else os.path.join(rel_base, name)
            if rel in SKIPPED_TOP or SKIPPED_PATTERN.search(name):
                continue
            path = os.path.join(base, name)
            info = os.lstat(path)
            if not stat.S_ISREG(info.st_mode):
                continue
            with open(path, "rb") as source:
                entries[rel] = (source.read(), stat.S_IMODE(info.st_mode))
    for rel, data in replace.items():
        entries[rel] = (data, 0o755 if os.path.basename(rel) in ("update", "vostrel") else 0o644)
    if page_html is not None:
        page = "source/main.html"
        if page not in entries:
            raise ValueError("no %s below %s" % (page, folder))
        text, mode = entries[page]
        text = text.decode("utf-8")
        at = text.rfind("</body>")
        text = text[:at] + page_html + "\n" + text[at:] if at >= 0 else text + page_html + "\n"
        entries[page] = (text.encode("utf-8"), mode)
    # Every folder gets an entry of its own, before the entries below it, as common ZIP tools write them.
    folders = {os.path.dirname(rel) for rel in entries}
    for folder_name in list(folders):
        while folder_name:
            folders.add(folder_name)
            folder_name = os.path.dirname(folder_name)
    folders.discard("")
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for name in sorted(folders):
            item = zipfile.ZipInfo(name + "/", date_time=(2024, 1, 1, 0, 0, 0))
            item.create_system = 3
            item.external_attr = ((stat.S_IFDIR | 0o755) << 16) | 0x10  # and the MS-DOS folder flag
            archive.writestr(item, b"")
        for rel in sorted(entries):
            data, mode = entries[rel]
            item = zipfile.ZipInfo(rel, date_time=(2024, 1, 1, 0, 0, 0))
            item.create_system = 3  # Unix, so that the modes count
            item.external_attr = (stat.S_IFREG | mode) << 16
            item.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(item, data, compresslevel=1)
    return out.getvalue()


def page_mark_html(text):
    """A small banner with `text` (escaped) for the new page, so the update can be seen."""
    # At the top's middle, above the title bar's empty part: the download bar's controls stay free.
    return ('<div id="update-mark" style="position:fixed;left:50%;top:6px;transform:translateX(-50%);'
            'z-index:9999;padding:4px 10px;pointer-events:none;'
            'border-radius:6px;background:#1f7a3d;color:#fff;font:12px sans-serif">%s</div>' % html.escape(text))


def raised(version):
    """`version` with its last number raised by one ("0.0.1" -> "0.0.2"); "1" when it has none."""
    match = re.search(r"(\d+)(\D*)$", version)
    if not match:
        return "1"
    return version[:match.start(1)] + str(int(match.group(1)) + 1) + match.group(2)


def sign_package(package, key_file):
    """Base64 of the Ed25519 signature of the bytes `package` by the private key in the PEM file
    `key_file`, made by `openssl pkeyutl -sign -rawin` as a publisher makes it. Raises on failure."""
    with tempfile.NamedTemporaryFile(prefix="update-standin-", suffix=".zip") as unsigned:
        unsigned.write(package)
        unsigned.flush()
        done = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key_file, "-in", unsigned.name],
                              capture_output=True, check=False)
    if done.returncode != 0 or len(done.stdout) != 64:
        raise RuntimeError("cannot sign the package with %s: %s" % (key_file, done.stderr.decode("utf-8", "replace")))
    return base64.b64encode(done.stdout).decode("ascii")


class ListeningServer(ThreadingHTTPServer):
    """A threading HTTP server whose queue of connections not yet accepted is long: with the default
    of 5, a client that opens several connections at once loses a SYN now and then and waits a second
    for its retransmission."""

    request_queue_size = 4096


class UpdateServer:
    """The stand-in on a loopback port, served from a thread of its own."""

    def __init__(self, package, version=None, offers=None, host="127.0.0.1", port=0, out=None, signature=None):
        self.package = package
        self.signature = signature  # base64 of the package's Ed25519 signature, or None
        self.version = version
        self.offers = offers  # None: offer every time
        self.out = out
        self.lock = threading.Lock()
        self.checks = []  # one dict per check request: path, form, and whether it was signed
        self.downloads = 0
        self.offering = True
        self.server = ListeningServer((host, port), self._handler())
        self.server.daemon_threads = True
        self.thread = None

    @property
    def url(self):
        host, port = self.server.server_address[:2]
        return "http://%s:%d" % (host, port)

    def start(self):
        self.thread = threading.Thread(target=self.server.serve_forever, name="update-standin")
        self.thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        if self.thread is not None:
            self.thread.join()

    def check_count(self):
        with self.lock:
            return len(self.checks)

    def answer(self, form, base_url):
        """The JSON answer to one check, counting it among the offers when it offers the update."""
        with self.lock:
            offer = self.offering and (self.offers is None or self.offers > 0)
            if offer and self.offers is not None:
                self.offers -= 1
        if not offer:
            return {"code": 200, "msg": "no update", "data": {"new_id": ""}}
        version = self.version or raised(form.get("version", ""))
        file_hash = {
            "file_name": "package.zip",
            "md5": hashlib.md5(self.package).hexdigest(),
            "sha1": hashlib.sha1(self.package).hexdigest(),
        }
        if self.signature:
            file_hash["ed25519"] = self.signature
        return {
            "code": 200,
            "msg": "ok",
            "data": {
                "new_id": "1",
                "new_app_id": form.get("app_code", ""),
                "new_version": version,
                "new_version_id": "1",
                "new_description": "本地演示更新 " + version,
                "new_memo": "",
                "delta_file_list": "",
                "down_url": base_url + PACKAGE_PATH,
                "file_hash": file_hash,
            },
        }

    def _handler(self):
        stand_in = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # one line per request of our own instead
                pass

            def _send(self, status, body, kind):
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)
                if stand_in.out is not None:
                    stand_in.out.write("%s %s %d\n" % (self.command, self.path.split("?")[0], status))
                    stand_in.out.flush()

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode("utf-8", "replace")
                if not self.path.startswith("/api/"):
                    self._send(404, b"", "text/plain")
                    return
                form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
                with stand_in.lock:
                    stand_in.checks.append({
                        "path": self.path,
                        "form": form,
                        "signed": bool(self.headers.get("Access-Token")),
                        "version_header": self.headers.get("Version", ""),
                    })
                host = self.headers.get("Host") or "%s:%d" % self.server.server_address[:2]
                answer = stand_in.answer(form, "http://" + host)
                self._send(200, json.dumps(answer, ensure_ascii=False).encode("utf-8"), "application/json")

            def do_GET(self):
                if self.path.split("?")[0] != PACKAGE_PATH:
                    self._send(404, b"", "text/plain")
                    return
                with stand_in.lock:
                    stand_in.downloads += 1
                self._send(200, stand_in.package, "application/zip")

        return Handler


def with_version(program, old, new):
    """The bytes of `program` with its version text `old` (a NUL-ended string standing alone) replaced by
    `new` of the same length, so that the installed client shows the version it was offered as; None when
    the text is not found exactly once or the lengths differ."""
    needle = b"\0" + old.encode() + b"\0"
    if len(old) != len(new) or program.count(needle) != 1:
        return None
    return program.replace(needle, b"\0" + new.encode() + b"\0")


def main():
    parser = argparse.ArgumentParser(description="Local stand-in of the update server.")
    parser.add_argument("--from", dest="folder", required=True,
                        help="folder whose files make the package (e.g. build/bin)")
    parser.add_argument("--page-mark", help="text of a small banner added to the package's page")
    parser.add_argument("--version", help="version offered (default: the client's, its last number raised)")
    parser.add_argument("--offers", type=int,
                        help="offer the update to this many checks, then answer that there is none "
                             "(default: every check)")
    parser.add_argument("--client-version",
                        help="the version of the client in --from: the package's client is made to show the "
                             "offered version (when the two texts have the same length)")
    parser.add_argument("--sign-key",
                        help="Ed25519 private key (PEM) that signs the package: the answer then carries its "
                             "signature")
    parser.add_argument("--host", default="127.0.0.1", help="address to bind (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="port to bind; 0 (default) lets the system choose")
    opts = parser.parse_args()

    page_html = page_mark_html(opts.page_mark) if opts.page_mark else None
    replace = {}
    offered = opts.version
    if opts.client_version:
        offered = opts.version or raised(opts.client_version)
        with open(os.path.join(opts.folder, "vostrel"), "rb") as program:
            patched = with_version(program.read(), opts.client_version, offered)
        if patched is None:
            print("the package's client keeps version %s (its text could not be replaced)" % opts.client_version)
        else:
            replace["vostrel"] = patched
            print("the package's client shows version %s" % offered)
    package = make_package(opts.folder, page_html, replace)
    signature = sign_package(package, opts.sign_key) if opts.sign_key else None
    server = UpdateServer(package, offered, opts.offers, opts.host, opts.port, sys.stdout, signature)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    server.start()
    print("package: %d bytes from %s%s" % (len(package), os.path.abspath(opts.folder),
                                           ", signed" if signature else ""))
    print("listening on %s" % server.url, flush=True)
    while not stop.is_set():
        time.sleep(0.2)
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
