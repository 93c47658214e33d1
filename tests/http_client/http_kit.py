"""Scripted loopback HTTP servers and the two roads (blocking, event loop) of the client."""
import asyncio
import http.server
import json
import os
import socket
import threading
import urllib.parse
from dataclasses import dataclass, field

import httpx

from taloma_inference.deploy.client.http_predict import ClientUtils


@dataclass
class Seen:
    """One request as the server read it."""
    method: str
    path: str
    content_type: str
    fields: list = field(default_factory=list)   # [(name, text)] in body order
    files: list = field(default_factory=list)    # [(name, filename, content)]
    headers: dict = field(default_factory=dict)


def parse_multipart(content_type, body):
    boundary = content_type.split("boundary=", 1)[1].strip('"').encode()
    fields, files = [], []
    for chunk in body.split(b"--" + boundary)[1:]:
        if chunk.startswith(b"--"):
            break
        head, _, content = chunk[2:].partition(b"\r\n\r\n")
        content = content[:-2]  # the CRLF before the next boundary
        disposition = [line for line in head.decode().split("\r\n")
                       if line.lower().startswith("content-disposition")][0]
        params = dict(p.strip().split("=", 1) for p in disposition.split(";")[1:])
        name = params["name"].strip('"')
        if "filename" in params:
            files.append((name, params["filename"].strip('"'), content))
        else:
            fields.append((name, content.decode()))
    return fields, files


def reply(body=None, status=200, raw=None):
    """A scripted answer: JSON `body`, or `raw` bytes."""
    return ("answer", status, raw if raw is not None else json.dumps(body).encode())


def redirect(status, location, body=b""):
    return ("redirect", status, location, body)


DROP = ("drop",)   # read the request, then close the connection without an answer
HOLD = ("hold",)   # read the request, then answer nothing until the server closes


class ScriptedServer:
    """Answers each request with the next step of its script (the last one repeats)
    and records what it read. `script` may also be a function of the Seen request."""

    def __init__(self, *script, host="127.0.0.1", port=0):
        self.script = list(script) or [reply({"result": "ok"})]
        self.seen = []
        self.lock = threading.Lock()
        self.released = threading.Event()
        self.got_request = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_one(self):
                length = int(self.headers.get("Content-Length", 0))
                body = self.rfile.read(length)
                ctype = self.headers.get("Content-Type", "")
                seen = Seen(self.command, self.path, ctype, headers=dict(self.headers))
                if ctype.startswith("multipart/form-data"):
                    seen.fields, seen.files = parse_multipart(ctype, body)
                elif ctype.startswith("application/x-www-form-urlencoded"):
                    seen.fields = urllib.parse.parse_qsl(body.decode(), keep_blank_values=True)
                with server.lock:
                    server.seen.append(seen)
                    step = server.script[min(len(server.seen), len(server.script)) - 1]
                server.got_request.set()
                if callable(step):
                    step = step(seen)
                self.act(step)

            do_POST = do_GET = handle_one

            def act(self, step):
                kind = step[0]
                if kind == "drop":
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                elif kind == "hold":
                    server.released.wait(30)
                    self.close_connection = True
                elif kind == "answer":
                    self.send(step[1], step[2], [("Content-Type", "application/json")])
                else:
                    self.send(step[1], step[3], [("Location", step[2])])

            def send(self, status, body, headers):
                self.send_response(status)
                for name, value in [*headers, ("Content-Length", str(len(body)))]:
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(body)

        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        server_class = type("Server", (http.server.ThreadingHTTPServer,), {"address_family": family})
        self.server = server_class((host, port), Handler)
        self.server.daemon_threads = True
        self.host, self.port = host, self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05})
        self.thread.start()

    @property
    def origin(self):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{host}:{self.port}"

    @property
    def url(self):
        return self.origin + "/inference"

    def instance(self, instance_id=None):
        return {"ip_address": self.host, "port": self.port, "instance_id": instance_id or f"i-{self.port}"}

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


def refused_instance():
    """A bound port that does not listen: connecting to it is refused."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    return sock, {"ip_address": "127.0.0.1", "port": sock.getsockname()[1], "instance_id": "refused"}


def has_ipv6():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def open_descriptors_of(path):
    """File descriptors of this process open on `path`."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == path:
                found.append(fd)
        except OSError:
            pass
    return found


def root_lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == "root" and (level is None or r.levelno == level)]


class Road:
    """One of the client's two roads, with its texts. The event-loop road keeps one loop
    for the whole test: an AsyncClient's pooled connections belong to the loop that
    opened them."""

    TEXTS = {
        "blocking": dict(making="Making inference request to", retry="Request to",
                         exhausted="All retries exhausted for", failed_on="Inference failed on",
                         all_failed="All inference attempts failed. Last error: ",
                         setup="Inference setup failed: ", reply_failed="Inference failed, response: ",
                         success="Successfully got inference result"),
        "event_loop": dict(making="Making async inference request to", retry="Async request to",
                           exhausted="All async retries exhausted for", failed_on="Async inference failed on",
                           all_failed="All async inference attempts failed. Last error: ",
                           setup="Async inference setup failed: ",
                           reply_failed="Async Inference failed, response: ",
                           success="Successfully got async inference result"),
    }

    def __init__(self, name):
        self.name = name
        self.t = self.TEXTS[name]
        self.runner = asyncio.Runner() if name == "event_loop" else None
        self.clients = []

    def client(self, *instances, **fields):
        """A ClientUtils over `instances`, with `fields` set on it; closed at the end."""
        c = ClientUtils()
        c.refresh_instances_info(list(instances))
        for name, value in fields.items():
            setattr(c, name, value)
        self.clients.append(c)
        return c

    def short_timeout(self, seconds=1.0):
        """An httpx client of this road's kind with a short time-out, for the client field."""
        if self.runner:
            return "async_client", httpx.AsyncClient(timeout=seconds, follow_redirects=True)
        return "http_client", httpx.Client(timeout=seconds, follow_redirects=True)

    def call(self, client, **kwargs):
        if self.runner:
            return self.runner.run(client.async_inference(**kwargs))
        return client.inference(**kwargs)

    def run(self, coro):
        return self.runner.run(coro)

    def close(self):
        for c in self.clients:
            if self.runner:
                self.runner.run(c.aclose())
            else:
                c.close()
        if self.runner:
            self.runner.close()
