"""Fixtures for the Triton tests: v2-protocol test servers, a stand-in `docker`
program first on PATH, a loopback file server for model downloads."""
import json
import os
import stat
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from triton_kit import free_port, image_bytes  # noqa: E402,F401
from v2_server import GrpcServer, RestServer  # noqa: E402

DOCKER_SCRIPT = r'''#!{python}
import json, os, sys
args = sys.argv[1:]
log = os.environ.get("DOCKER_STANDIN_LOG")
if log:
    with open(log, "a") as f:
        f.write(json.dumps(args) + "\n")
if args[:1] == ["pull"]:
    sys.stdout.write("pulling " + args[1] + "\n")
    sys.stderr.write(os.environ.get("DOCKER_STANDIN_PULL_ERR", ""))
    sys.exit(int(os.environ.get("DOCKER_STANDIN_PULL_RC", "0")))
if args[:1] != ["run"]:
    sys.exit("unsupported docker command")
mode = os.environ.get("DOCKER_STANDIN_RUN", "serve")
if mode == "flood":
    err = sys.stderr
    for i in range(10000):
        err.write("stderr line %d\n" % i)
    sys.exit(0)
if mode == "bytes":
    sys.stdout.buffer.write(bytes.fromhex(os.environ["DOCKER_STANDIN_STDOUT"]))
    sys.stdout.flush()
    sys.stderr.buffer.write(bytes.fromhex(os.environ["DOCKER_STANDIN_STDERR"]))
    sys.exit(3)
port = next(a[2:] for a in args if a.startswith("-p"))
host_port, container_port = port.split(":")
volume = args[args.index("-v") + 1]
repository = volume[: -len(":/models")]
protocol = "rest" if container_port == "8000" else "grpc"
sys.stderr.write("=============================\n== Triton Inference Server ==\n=============================\n")
sys.stderr.flush()
os.execv(sys.executable, [sys.executable, {server!r}, "--protocol", protocol, "--port", host_port,
                          "--repository", repository])
'''


@pytest.fixture
def docker(tmp_path, monkeypatch):
    """A stand-in `docker` first on PATH; `.calls()` gives every argument vector it got."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    script = bin_dir / "docker"
    script.write_text(DOCKER_SCRIPT.replace("{python}", sys.executable)
                      .replace("{server!r}", repr(os.path.join(HERE, "v2_server.py"))))
    script.chmod(script.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    log = tmp_path / "docker-calls.jsonl"
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("DOCKER_STANDIN_LOG", str(log))

    class Docker:
        path = script

        @staticmethod
        def calls():
            if not log.exists():
                return []
            return [json.loads(line) for line in log.read_text().splitlines()]

    return Docker


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """The working directory (the repository lands under it), with a blank in its path."""
    d = tmp_path / "host dir"
    d.mkdir()
    monkeypatch.chdir(d)
    return d


class FileServer:
    """Serves named byte strings on loopback; anything else answers 404."""

    def __init__(self):
        self.files = {}
        files = self.files

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                body = files.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        # shutdown() waits out one poll: keep it short
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def url(self, name, body=None):
        if body is not None:
            self.files["/" + name] = body
        return f"http://127.0.0.1:{self.httpd.server_address[1]}/{name}"

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def files():
    server = FileServer()
    yield server
    server.close()


@pytest.fixture
def servers():
    """Starts REST or gRPC test servers on demand and closes them all."""
    started = []

    def start(protocol, models):
        server = (RestServer if protocol == "rest" else GrpcServer)(models).start()
        started.append(server)
        return server

    yield start
    for s in started:
        s.close()


ACTION_DETAILS = {"_idModelDeploy": "m1", "_idDeployment": "d1", "_idModelDeployInstance": "i1"}


@pytest.fixture
def make_server(docker, workdir, files):
    """Builds TalomaTritonServer objects over stand-in trackers; reaps their pulls."""
    pytest.importorskip("torch")
    from taloma.job_tracker import ActionTracker
    from taloma_inference.deploy.server.inference.triton_bridge import TalomaTritonServer
    made = []

    def make(*, details=None, model=None, categories=3, trust=False, **tracker_kw):
        tracker_kw.setdefault("action_id", 'act 1 "q"')
        url = files.url("model.bin", model) if model is not None else files.url("missing.bin")
        tracker = ActionTracker({i: f"c{i}" for i in range(categories)}, dict(ACTION_DETAILS, **(details or {})),
                                model_url=url, **tracker_kw)
        server = TalomaTritonServer(tracker, trust_pickled_model=trust)
        made.append(server)
        return server

    yield make
    for server in made:
        server.docker_pull_process.communicate()
        process = getattr(server, "process", None)
        if process is not None:
            process.kill()
            process.wait(10)
