"""A host that returns from its main while the stream workers run with traffic, without
stop: asyncio.run cancels every task wherever it waits, and the process must end. A
cancellation that lands as an inner await completes can be swallowed there (3.11's
wait_for returns the finished produce), so each kind runs many times, a few at once,
each in a child interpreter (exit_host.py) on the session's mock cluster."""
import json
import os
import subprocess
import sys
import uuid
from concurrent.futures import ThreadPoolExecutor

import pytest

from exit_host import frame_payload

HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "exit_host.py")
RUNS = 20
AT_ONCE = 4
# The exit must end within this many seconds of main's return; the host reports the
# tasks still pending and fails when it does not. The outer bound covers start-up too.
EXIT_BOUND = 5
RUN_BOUND = 60
NOT_EXPECTED = ("Traceback", "Error", "leaked", "was destroyed", "never awaited")


@pytest.fixture(scope="module")
def deployment(kafka_cluster):
    """A deployment whose input topic holds enough frames for every run to read."""
    from confluent_kafka import Producer

    dep = "exit" + uuid.uuid4().hex[:10]
    kafka_cluster.create_topic(dep + "_requests")
    kafka_cluster.create_topic(dep + "_results")
    producer = Producer({"bootstrap.servers": kafka_cluster.bootstraps, "linger.ms": 0})
    for i in range(200):
        producer.produce(dep + "_requests", json.dumps({"input_stream": frame_payload(i)}).encode(), b"cam")
    assert producer.flush(10) == 0
    return dep, kafka_cluster.bootstraps


def run_host(kind, dep, env):
    """None when the run ended cleanly, else what went wrong with its output."""
    try:
        done = subprocess.run([sys.executable, "-P", HOST, kind, dep], capture_output=True, text=True, env=env,
                              timeout=RUN_BOUND)
    except subprocess.TimeoutExpired as e:
        return f"no end within {RUN_BOUND} s\n{e.stderr or ''}"
    bad = [line for line in done.stderr.splitlines() if any(word in line for word in NOT_EXPECTED)]
    if done.returncode != 0 or done.stdout != "done\n" or bad:
        return f"status {done.returncode}, stdout {done.stdout!r}\n{done.stderr[-4000:]}"
    return None


@pytest.mark.parametrize("kind", ["manager", "consumer", "producer", "inference", "debug"])
def test_host_returning_without_stop_ends(deployment, kind):
    dep, bootstraps = deployment
    env = dict(os.environ, KAFKA_BOOTSTRAP_SERVERS=bootstraps, EXIT_HOST_WATCHDOG=str(EXIT_BOUND),
               OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")  # numpy and OpenCV start no spinning pools
    with ThreadPoolExecutor(AT_ONCE) as pool:
        failures = [f for f in pool.map(lambda _: run_host(kind, dep, env), range(RUNS)) if f]
    if failures:
        pytest.fail(f"{len(failures)} of {RUNS} runs failed; the first:\n{failures[0]}", pytrace=False)
