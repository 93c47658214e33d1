"""Hosts that end while a module's background thread still runs.

Each case is a small host script run in a child interpreter: it starts an object's
thread as a user would and then ends without stopping it, by returning, by an uncaught
exception, or (for the threads that keep the process alive by design) by Ctrl-C while
the exit waits for them. The host keeps the interpreter's finalisation busy for a while
(an object whose finaliser sleeps), so a thread that wakes up during it meets it for
sure: CPython 3.11/3.12 end such a thread where it next takes the GIL, by an unwind that
must pass every frame of ours. The process must end on its own, in bounded time, with
the expected status, no abort and no nanobind leak report.
"""
import importlib.util
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
TRITON_TESTS = os.path.join(os.path.dirname(HERE), "triton")

PRELUDE = """
import os, signal, subprocess, sys, threading, time, types
from taloma_common.session import RecordingRpc, Session

# Ctrl-C must reach the main thread: a signal taken by another thread would not wake
# the exit's wait. Threads inherit the mask; the main thread unblocks it when ready.
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
signal.signal(signal.SIGINT, signal.default_int_handler)  # also when started with it ignored

class _SlowFinaliser:
    def __del__(self, sleep=time.sleep, write=os.write):
        write(2, b"finalising\\n")
        sleep(1.5)

# In a module of its own: cleared at finalisation even if __main__'s globals are kept.
sys.modules["_slow_finaliser"] = types.ModuleType("_slow_finaliser")
sys.modules["_slow_finaliser"].held = _SlowFinaliser()

def ready():
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    print("READY", flush=True)

def slow_reply(reply, entered):
    def answer(*args):
        entered.set()
        time.sleep(0.4)
        return reply
    return answer
"""

REDIS_IDLE = """
from taloma_inference.deploy.stream.redis_link import {cls}
client = {cls}(host="127.0.0.1", port=1)
client.configure_metrics_reporting(RecordingRpc(), deployment_id="d", interval=60)
"""

# The reporter is inside the backend call when the host ends.
REDIS_REPORTING = """
from taloma_inference.deploy.stream.redis_link import {cls}
entered = threading.Event()
rpc = RecordingRpc()
rpc.script("POST", "/", slow_reply({{"success": True}}, entered))
client = {cls}(host="127.0.0.1", port=1)
client._record_metric("publish", "c", 0.0, 1.0, True)
client.configure_metrics_reporting(rpc, deployment_id="d", interval=1)
assert entered.wait(10)
"""

AUTH_KEYS = """
from taloma_inference.deploy.server.proxy.proxy_support import AuthKeyValidator
entered = threading.Event()
session = Session()
session.rpc.script("GET", "/", slow_reply({"success": True, "data": {"authKeys": []}}, entered))
validator = AuthKeyValidator("d", session)
validator.start()
assert entered.wait(10)
"""

PREDICTION_LOG = """
from taloma_inference.deploy.server.proxy.proxy_support import RequestsLogger
entered = threading.Event()
session = Session()
session.rpc.script("POST", "/", slow_reply({"success": True, "data": None}, entered))
logger = RequestsLogger("d", session)
logger.start()
logger.add_log_to_queue({"r": 1}, latency=0.1, request_time="2030-01-02T03:04:05+00:00", input_data=b"x",
                        deployment_instance_id="i", auth_key="k")
assert entered.wait(10)
"""

PROXY_SERVER = """
import socket
from taloma_inference.deploy.server.proxy.proxy_front import TalomaProxyInterface

class Model:
    async def inference(self, input1, input2=None, extra_params=None, apply_post_processing=False,
                        insight_rules_config=None, stream_key=None, stream_info=None, input_hash=None,
                        camera_info=None):
        return {"ok": 1}, None

with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
proxy = TalomaProxyInterface(Session(), "d", "i", port, Model())
proxy.start()
"""

# A v2 REST server in a child process whose inference takes a moment: the answer comes
# back while the host finalises.
TRITON_REST = """
# needs tritonclient
sys.path.insert(0, {triton_tests!r})
SERVER = '''
import sys, threading, time
sys.path.insert(0, {triton_tests!r})
from v2_server import RestServer, mean_model
model = mean_model("m")
plain = model.run
def slow(a):
    print("SEEN", flush=True)
    time.sleep({delay})
    return plain(a)
model.run = slow
server = RestServer([model]).start()
print(server.port, flush=True)
sys.stdin.read()
'''
child = subprocess.Popen([sys.executable, "-c", SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
port = int(child.stdout.readline())
from conftest import image_bytes
from taloma_inference.deploy.server.inference.triton_bridge import TritonInference
client = TritonInference("rest", "m", port, "127.0.0.1")
{call}
"""

TRITON_IDLE_CALL = "client.inference(image_bytes((1, 2, 3), size=(8, 8)))\nassert child.stdout.readline() == 'SEEN\\n'"
# A host thread waits in a call that the worker is inside of when the host ends.
TRITON_PENDING_CALL = """
threading.Thread(target=client.inference, args=(image_bytes((1, 2, 3), size=(8, 8)),), daemon=True).start()
assert child.stdout.readline() == "SEEN\\n"
"""

# The container keeps writing: a line reaches the relay while the host finalises.
TRITON_LOG_RELAY = """
# needs tritonclient, needs torch (the server object loads it)
import os, stat, tempfile
bin_dir = tempfile.mkdtemp()
docker = os.path.join(bin_dir, "docker")
with open(docker, "w") as f:
    f.write("#!" + sys.executable + "\\n" + '''
import sys, time
if sys.argv[1] == "run":
    for i in range(200):
        print("container line", i, flush=True)
        time.sleep(0.1)
''')
os.chmod(docker, stat.S_IRWXU)
os.environ["PATH"] = bin_dir + os.pathsep + os.environ["PATH"]
os.environ["INTERNAL_PORT"] = "18000"
os.chdir(bin_dir)
from taloma.job_tracker import ActionTracker
from taloma_inference.deploy.server.inference.triton_bridge import TalomaTritonServer
server = TalomaTritonServer(ActionTracker({0: "a"}, {"_idModelDeploy": "m1", "_idDeployment": "d1",
                                                  "_idModelDeployInstance": "i1"}))
server.start_server()
time.sleep(0.3)
"""

AUTO_STREAMING = """
import importlib.util
spec = importlib.util.spec_from_file_location("autofeed_fixtures", {path!r})
fixtures = importlib.util.module_from_spec(spec)
spec.loader.exec_module(fixtures)
from taloma_inference.deploy.client.autofeed.autofeed import AutoStreaming
backend = fixtures.FakeBackend()
backend.stream("g", "s")
streaming = AutoStreaming(Session(rpc=backend.rpc), streaming_gateway_ids=["g"])
assert streaming.start() is True
""".format(path=os.path.join(os.path.dirname(HERE), "autofeed", "conftest.py"))

SYNCHRONIZER = """
import queue
from taloma_inference.deploy.aggregator.synchronizer import ResultsSynchronizer
sync = ResultsSynchronizer({"d": queue.Queue()}, 60.0)
sync.start_synchronization()
"""

# A Kafka client double whose consume waits (the consumer thread is inside a call at exit).
AGGREGATOR = """
import queue
from taloma_inference.deploy.aggregator import ingestor, publisher

class Client:
    def __init__(self, *args, **kwargs):
        self.sync_kafka = self
    def consume_message(self, timeout):
        time.sleep(min(timeout, 0.3))
        return None
    def produce_message(self, message, key):
        time.sleep(0.3)
    def close(self):
        pass

ingestor.TalomaKafkaDeployment = publisher.TalomaKafkaDeployment = Client
ing = ingestor.ResultsIngestor(["d1", "d2"], None, consumer_timeout=5)
assert ing.start_streaming() is True
results = queue.Queue()
results.put({"aggregation_metadata": {"stream_key": "k"}, "camera_info": {"camera_name": "c"}})
pub = publisher.ResultsPublisher("p", None, results)
assert pub.start_streaming() is True
time.sleep(0.2)
"""

# (id, host body, how the host ends, expected exit status)
CASES = [
    ("redis-reporter-idle", REDIS_IDLE.format(cls="RedisUtils"), "return", 0),
    ("redis-reporter-idle-raise", REDIS_IDLE.format(cls="RedisUtils"), "raise", 1),
    ("redis-reporter-reporting", REDIS_REPORTING.format(cls="RedisUtils"), "return", 0),
    ("async-redis-reporter-idle", REDIS_IDLE.format(cls="AsyncRedisUtils"), "return", 0),
    ("async-redis-reporter-reporting", REDIS_REPORTING.format(cls="AsyncRedisUtils"), "raise", 1),
    ("auth-key-refresher-refreshing", AUTH_KEYS, "sigint", 0),
    ("prediction-logger-posting", PREDICTION_LOG, "sigint", 0),
    ("proxy-server-serving", PROXY_SERVER, "sigint", 0),
    ("triton-rest-worker-idle", TRITON_REST.format(triton_tests=TRITON_TESTS, delay=0, call=TRITON_IDLE_CALL),
     "return", 0),
    ("triton-rest-worker-calling",
     TRITON_REST.format(triton_tests=TRITON_TESTS, delay=0.4, call=TRITON_PENDING_CALL), "raise", 1),
    ("triton-log-relay-relaying", TRITON_LOG_RELAY, "return", 0),
    ("auto-streaming-running", AUTO_STREAMING, "raise", 1),
    ("synchronizer-idle", SYNCHRONIZER, "return", 0),
    ("synchronizer-idle-raise", SYNCHRONIZER, "raise", 1),
    ("aggregator-consuming-publishing", AGGREGATOR, "return", 0),
    ("aggregator-consuming-publishing-raise", AGGREGATOR, "raise", 1),
]

ENDINGS = {
    "return": "ready()\n",
    "raise": "ready()\nraise RuntimeError('host failed')\n",
    # The thread keeps the process alive by design: the user presses Ctrl-C. One that
    # lands before the script's last line is done only ends that line; uncaught there
    # it would end the host with the signal's status instead of the exit's wait.
    "sigint": "try:\n    ready()\nexcept KeyboardInterrupt:\n    pass\n",
}


def run_host(body, ending):
    script = PRELUDE + textwrap.dedent(body) + ENDINGS[ending]
    started = time.monotonic()
    proc = subprocess.Popen([sys.executable, "-P", "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    err_lines = []
    reader = threading.Thread(target=lambda: err_lines.extend(proc.stderr), daemon=True)
    reader.start()
    try:
        line = proc.stdout.readline()
        if ending == "sigint" and line == "READY\n":
            assert proc.poll() is None, "the host ended although a non-daemon thread runs"
            # As a user would: Ctrl-C again until it interrupts the exit's wait for the
            # threads (one that lands before that wait only ends the script's last line).
            def exit_wait_interrupted():
                return any("Exception ignored in: <module 'threading'" in l for l in err_lines)
            for _ in range(10):
                proc.send_signal(signal.SIGINT)
                deadline = time.monotonic() + 2
                while time.monotonic() < deadline and not exit_wait_interrupted() and proc.poll() is None:
                    time.sleep(0.02)
                if exit_wait_interrupted() or proc.poll() is not None:
                    break
        proc.wait(timeout=30)
        out = line + proc.stdout.read()
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        reader.join(5)
        pytest.fail("host did not end within 30 s; stderr:\n" + "".join(err_lines))
    reader.join(5)
    return out, "".join(err_lines), proc.returncode, time.monotonic() - started


@pytest.mark.parametrize("body, ending, status", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_host_ends_with_thread_running(body, ending, status):
    for needed in [m for m in ("tritonclient", "torch") if f"needs {m}" in body]:
        if not _has(needed):
            pytest.skip(f"{needed} is not installed")
    out, err, code, _ = run_host(body, ending)
    assert out.startswith("READY"), err
    assert "nanobind: leaked" not in err, err
    for fatal in ("terminate called", "FATAL", "Fatal Python error", "Segmentation fault"):
        assert fatal not in err, err
    assert code == status, f"exit status {code}:\n{err}"
    if ending == "raise":
        assert "RuntimeError: host failed" in err
    if ending == "sigint":
        # Python reports the interrupted wait and ends with status 0.
        assert "Exception ignored in: <module 'threading'" in err and "KeyboardInterrupt" in err, err


def _has(module):
    return importlib.util.find_spec(module) is not None
