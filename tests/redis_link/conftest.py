"""Redis servers for the tests: real redis-server processes on loopback, no persistence."""
import logging
import os
import shutil
import socket
import subprocess
import time

import pytest
import redis

HERE = os.path.dirname(os.path.abspath(__file__))


def pytest_collection_modifyitems(items):
    # A deprecated use of redis-py fails these tests. The warning names the caller's
    # line (a test, or asyncio running a task), not the product's, so it is raised as
    # an error for the whole folder rather than matched by module.
    for item in items:
        if str(item.path).startswith(HERE + os.sep):
            item.add_marker(pytest.mark.filterwarnings("error::DeprecationWarning"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, *extra, port=None):
        exe = shutil.which("redis-server")
        if exe is None:
            # CI installs it, so there its absence is a failure, never a silent skip.
            reason = "redis-server is not installed (Debian/Ubuntu: apt-get install redis-server)"
            if os.environ.get("CI"):
                pytest.fail(reason)
            pytest.skip(reason)
        self.port = port or free_port()
        self.proc = subprocess.Popen(
            [exe, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
             "--protected-mode", "no", *extra],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        password = extra[extra.index("--requirepass") + 1] if "--requirepass" in extra else None
        deadline = time.monotonic() + 10
        while True:
            try:
                redis.Redis(port=self.port, password=password, socket_timeout=1).ping()
                return
            except redis.exceptions.AuthenticationError:
                return
            except redis.exceptions.ConnectionError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    self.stop()
                    pytest.fail("redis-server did not come up")
                time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture(scope="session")
def redis_port():
    server = Server()
    yield server.port
    server.stop()


@pytest.fixture
def start_redis():
    """Starts a server of the test's own (stopped at the end), e.g. to shut it down."""
    started = []

    def start(*extra, port=None):
        server = Server(*extra, port=port)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture
def unused_port():
    return free_port()


@pytest.fixture
def raw(redis_port):
    """redis-py used directly on the same server."""
    client = redis.Redis(port=redis_port)
    yield client
    client.close()


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG)
    return caplog


@pytest.fixture
def rl():
    from taloma_inference.deploy.stream import redis_link
    return redis_link


@pytest.fixture
def make_client(rl, redis_port):
    """RedisUtils on the session server; every one made is closed at the end."""
    made = []

    def make(**kwargs):
        kwargs.setdefault("host", "127.0.0.1")
        kwargs.setdefault("port", redis_port)
        client = rl.RedisUtils(**kwargs)
        made.append(client)
        return client

    yield make
    for client in made:
        try:
            client.close()
        except Exception:
            pass


@pytest.fixture
def messages(log):
    """Log lines seen so far (optionally of one level), as the facility formatted them."""
    def read(level=None):
        return [r.getMessage() for r in log.records if level is None or r.levelno == level]
    return read
