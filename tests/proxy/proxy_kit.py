"""Loopback peers and doubles shared by the HTTP proxy tests."""
import asyncio
import contextlib
import http.server
import logging
import socket
import threading
import time
from datetime import datetime, timedelta, timezone


from taloma_common.session import Session, ok

DEPLOYMENT = "dep-42"
INSTANCE = "inst-7"
GOOD_KEY = "key-Alpha"
SECOND_KEY = "key-Beta"
OLD_KEY = "key-Old"


def iso_in(seconds):
    return (datetime.now(timezone.utc) + timedelta(seconds=seconds)).isoformat()


def keys_reply(*entries):
    return ok({"authKeys": list(entries)})


def standard_keys():
    return keys_reply({"key": GOOD_KEY, "expiryTime": iso_in(3600)},
                      {"key": SECOND_KEY, "expiryTime": iso_in(3600)},
                      {"key": OLD_KEY, "expiryTime": iso_in(-3600)})


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == "root" and (level is None or r.levelno == level)]


class ModelDouble:
    """Stands in for InferenceInterface: `inference` with its signature, recording calls.

    The result echoes the input so a test can tell which bytes reached the model.
    """

    def __init__(self, post_processing=True):
        self.post_processing = post_processing
        self.calls = []
        self.error = None
        self.hold = None    # a threading.Event the call blocks on, as a long synchronous model call does
        self.park = False   # await a long (cancellable) sleep before answering
        self.entered = threading.Event()
        self.result_override = None

    async def inference(self, input1, input2=None, extra_params=None, apply_post_processing=False,
                        insight_rules_config=None, stream_key=None, stream_info=None, input_hash=None,
                        camera_info=None):
        self.calls.append({"input1": input1, "input2": input2, "extra_params": extra_params,
                           "apply_post_processing": apply_post_processing,
                           "thread": threading.current_thread().name})
        self.entered.set()
        if self.park:
            await asyncio.sleep(30)
        if self.hold is not None:
            self.hold.wait(20)  # a synchronous model call holding the loop
        if self.error is not None:
            raise self.error
        if self.result_override is not None:
            return self.result_override
        result = {"echo": input1.decode("latin-1"),
                  "second": None if input2 is None else input2.decode("latin-1")}
        insight = {"status": "success"} if apply_post_processing and self.post_processing else None
        return result, insight


class PeerServer:
    """Loopback HTTP server for input URLs and drift-monitoring uploads; records requests."""

    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()
        self.on_get = None  # optional hook called with the path before answering
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _record(self, body=b""):
                with peer.lock:
                    peer.requests.append((self.command, self.path, body))

            def _answer(self, status, body=b"", headers=()):
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                self._record()
                if peer.on_get:
                    peer.on_get(self.path)
                path = self.path
                if path.startswith("/ok/"):
                    self._answer(200, path[4:].encode())
                elif path == "/missing":
                    self._answer(404, b"not here")
                elif path == "/redirect":
                    self._answer(302, b"", [("Location", "/ok/redirected")])
                elif path == "/empty":
                    self._answer(200, b"")
                elif path.startswith("/big/"):
                    self._answer(200, b"x" * int(path[5:]))
                elif path == "/slow":
                    time.sleep(3)
                    self._answer(200, b"late")
                else:
                    self._answer(500, b"unknown")

            def do_PUT(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                self._record(body)
                status = int(self.path.rsplit("/", 1)[-1]) if self.path.startswith("/status/") else 200
                self._answer(status)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05})
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def seen(self, method=None):
        with self.lock:
            return [(m, p, b) for m, p, b in self.requests if method is None or m == method]

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


def refused_url():
    return f"http://127.0.0.1:{free_port()}/nothing"


@contextlib.contextmanager
def running_proxy(core, keys=None, proxy_class=None, **options):
    """A started proxy on a free loopback port, with its first key refresh done."""
    from taloma_inference.deploy.server.proxy.proxy_front import TalomaProxyInterface

    proxy_class = proxy_class or TalomaProxyInterface
    session = Session()
    session.rpc.script("GET", "/v1/inference/", keys if keys is not None else standard_keys())
    port = free_port()
    proxy = proxy_class(session, DEPLOYMENT, INSTANCE, port, core, **options)
    proxy.start()
    try:
        assert wait_until(lambda: proxy.auth_key_validator is not None and proxy.auth_key_validator.auth_keys)
        yield proxy, session, f"http://127.0.0.1:{port}"
    finally:
        proxy.stop()


def posted_logs(session):
    return session.rpc.calls_to("POST", f"/v1/model_prediction/log_prediction_info/{DEPLOYMENT}")


def multipart(fields=(), files=()):
    """Multipart form body and its content type, as any HTTP client would send it."""
    boundary = "proxy-test-boundary-7f3a"
    out = []
    for name, value in dict(fields).items():
        out.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode())
    for name, (filename, content) in dict(files).items():
        out.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; filename="{filename}"\r\n'
                   f'Content-Type: application/octet-stream\r\n\r\n'.encode() + content + b"\r\n")
    out.append(f"--{boundary}--\r\n".encode())
    return b"".join(out), f"multipart/form-data; boundary={boundary}"


class KeepAliveClient:
    """A small HTTP/1.1 client on one kept-alive connection: each request goes out in one
    write, so many of them can run in the test's process without the client being the
    bottleneck."""

    def __init__(self, port):
        self.port = port
        self.reader = self.writer = None

    async def __aenter__(self):
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", self.port)
        return self

    async def __aexit__(self, *exc):
        self.writer.close()
        await self.writer.wait_closed()

    async def post(self, path, fields=(), files=()):
        body, content_type = multipart(fields, files)
        head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nContent-Type: {content_type}\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        self.writer.write(head + body)
        status = int((await self.reader.readline()).split()[1])
        length = 0
        while True:
            line = await self.reader.readline()
            if line in (b"\r\n", b""):
                break
            name, _, value = line.decode("latin-1").partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
        return status, await self.reader.readexactly(length)
