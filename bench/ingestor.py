"""Results ingestor: ResultsIngestor's consumer threads against a plain-Python ingestor
with the same rules (layouts, input order, counters, priority queue, statistics under
the object's lock, the same consume bound), measured in one run.

In memory: both are fed by one in-memory client per deployment, put in
`deployments_stream_utils` before the start, handing out pre-decoded documents; the
main thread drains the queues in batches, as the synchronizer does. Printed per
message: the consumer loop alone (run on the calling thread until its client is out
of messages: no drainer, no GIL hand-overs), the consumer threads' CPU time (consume, record, queue, statistics: what the
thread itself costs) and the wall time from the start until every message was drained,
for 1 and 4 deployments, each with plain/native (> 1.0: the native ingestor is
cheaper). Best of a few interleaved rounds.

Mock cluster: the same two, each reading 20 KB documents from librdkafka's mock
cluster through the stand-in Kafka client; printed: the consumer thread's CPU time per
message. Poll and JSON decoding dominate there.
"""
import collections
import itertools
import json
import logging
import os
import queue
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))

from taloma_inference.deploy.aggregator.ingestor import ResultsIngestor  # noqa: E402
from taloma_inference.deploy.stream import kafka_link  # noqa: E402

N_MEMORY = 40_000
ROUNDS = 7
N_CLUSTER = 800  # 20 KB each over 4 partitions: the mock cluster keeps about 5 MB per partition
PARTITIONS = 4
CLUSTER_ROUNDS = 6
DRAIN_PAUSE = 0.02  # in memory: few hand-overs of the GIL between drainer and consumers
CLUSTER_DRAIN_PAUSE = 0.001


# ---- the plain-Python ingestor: the same rules, written as Python would ----

class PyIngestor:
    def __init__(self, deployment_ids, session, consumer_timeout=60):
        if not isinstance(deployment_ids, list):
            raise TypeError("deployment_ids must be a list")
        self.deployment_ids = deployment_ids
        self.session = session
        self.deployments_stream_utils = {}
        for d in deployment_ids:
            if d not in self.deployments_stream_utils:
                group = f"aggregator-{d}"
                self.deployments_stream_utils[d] = kafka_link.TalomaKafkaDeployment(
                    session, d, type="client", consumer_group_id=group, consumer_group_instance_id=group)
        self.consumer_timeout = float(consumer_timeout)
        self.results_queues = {}
        self.results_streaming_threads = {}
        self._stop_streaming = threading.Event()
        self._is_streaming = False
        self._lock = threading.RLock()
        self._counters = collections.defaultdict(itertools.count)
        self._queue_seq_counters = {}
        self.stats = {"results_consumed": 0, "results_processed": 0, "errors": 0, "last_error": None,
                      "last_error_time": None, "queue_sizes": {}, "start_time": None}
        for d in deployment_ids:
            self.results_queues[d] = queue.PriorityQueue()
            self.stats["queue_sizes"][d] = 0
            self._queue_seq_counters[d] = itertools.count()

    def _get_priority_counter(self, deployment_id, stream_key, stream_group_key):
        for v in (deployment_id, stream_key, stream_group_key):
            if type(v) is not str:
                raise TypeError(f"expected str, not {type(v).__name__}")
        return next(self._counters[(deployment_id, stream_key, stream_group_key)])

    def _get_queue_sequence(self, deployment_id):
        if deployment_id not in self._queue_seq_counters:
            self._queue_seq_counters.setdefault(deployment_id, itertools.count())
        return next(self._queue_seq_counters[deployment_id])

    def _record_failure(self, text):
        with self._lock:
            self.stats["errors"] += 1
            self.stats["last_error"] = text
            self.stats["last_error_time"] = time.time()

    def _stream_results_to_queue(self, deployment_id, results_queue, stop):
        logging.info("Starting result streaming for deployment: %s", deployment_id)
        while not stop.is_set():
            try:
                client = self.deployments_stream_utils[deployment_id]
                message = client.consume_message(min(self.consumer_timeout, 1.0))
                if message is None:
                    continue
                document = message.get("value", {})
                streams = document.get("input_streams", [])
                payload = {}
                if streams:
                    first = streams[0]
                    payload = first.get("input_stream", first)
                camera_info = payload.get("camera_info") or {}
                stream_key = camera_info.get("camera_name")
                group = camera_info.get("camera_group") or "default_group"
                if not stream_key:
                    logging.warning("Missing stream_key for deployment %s, skipping result. Stream key: %s, "
                                    "Stream group: %s", deployment_id, stream_key, group)
                    continue
                order = payload.get("input_order")
                if type(order) is not int:
                    order = self._get_priority_counter(deployment_id, stream_key, group)
                elif type(stream_key) is not str or type(group) is not str:
                    raise TypeError("stream_key and stream_group_key must be str")
                sequence = self._get_queue_sequence(deployment_id)
                record = {"deployment_id": deployment_id, "stream_key": stream_key, "stream_group_key": group,
                          "input_order": order, "timestamp": time.time(), "result": document}
            except Exception as e:
                if stop.is_set():
                    continue
                logging.error("Error streaming results for deployment %s: %s", deployment_id, e)
                self._record_failure(str(e))
                time.sleep(0.1)
                continue
            try:
                results_queue.put((order, sequence, record), False)
                size = results_queue.qsize()
                with self._lock:
                    self.stats["results_consumed"] += 1
                    self.stats["queue_sizes"][deployment_id] = size
            except Exception as e:
                logging.error("Failed to enqueue result for deployment %s: %s", deployment_id, e)
                self._record_failure(str(e))
        logging.info("Stopped result streaming for deployment: %s", deployment_id)

    def start_streaming(self):
        with self._lock:
            if self._is_streaming:
                return True
            self._stop_streaming = stop = threading.Event()
            self._is_streaming = True
            self.stats["start_time"] = time.time()
        for d in dict.fromkeys(self.deployment_ids):
            t = threading.Thread(target=self._stream_results_to_queue, args=(d, self.results_queues[d], stop),
                                 name=f"ResultStreamer-{d}", daemon=True)
            t.start()
            self.results_streaming_threads[d] = t
        return True

    def stop_streaming(self):
        with self._lock:
            if not self._is_streaming:
                return
            self._is_streaming = False
            self._stop_streaming.set()
        for t in self.results_streaming_threads.values():
            t.join(5.0)
        for d in dict.fromkeys(self.deployment_ids):
            self.deployments_stream_utils[d].sync_kafka.close()
        self.results_streaming_threads.clear()


# ---- feeding ----

def document(i, camera, size=0):
    payload = {"content": "A" * size, "input_hash": f"h{i}", "camera_info": {"camera_name": camera,
               "camera_group": "yard"}, "transmission_strategy": "full", "input_order": i,
               "stream_info": {"stream_time": "2025-03-07-14:05:09.042517 UTC"}}
    return {"application_name": "app", "application_key_name": "app", "application_version": "1",
            "ip_key_name": "TODO", "camera_info": payload["camera_info"], "input_streams": [payload],
            "output_streams": [{"output_name": "detection_0"}],
            "model_streams": [{"model_name": "detection_0", "model_stream": {"model_outputs": [{"detections": []}]}}],
            "agg_summary": {}, "processing_metadata": {"producer_worker_id": "producer_0_abc"}}


class MemoryClient:
    """Hands out pre-decoded messages, then nothing."""

    def __init__(self, messages):
        self._next = iter(messages).__next__
        self.sync_kafka = self

    def consume_message(self, timeout):
        try:
            return self._next()
        except StopIteration:
            time.sleep(0.001)
            return None

    def close(self):
        pass


def drain_all(queues, total, pause=DRAIN_PAUSE):
    drained = 0
    while drained < total:
        for q in queues:
            try:
                while True:
                    q.get_nowait()
                    drained += 1
            except queue.Empty:
                pass
        time.sleep(pause)  # a batch at a time, as the synchronizer's loop does


def thread_cpu(threads):
    return sum(time.clock_gettime(time.pthread_getcpuclockid(t.ident)) for t in threads)


class LastClient(MemoryClient):
    """Ends the loop it feeds once its messages are out: the loop runs alone, on the
    calling thread, with no drainer and no other thread asking for the GIL."""

    def __init__(self, messages, stop):
        super().__init__(messages)
        self._stop = stop

    def consume_message(self, timeout):
        try:
            return self._next()
        except StopIteration:
            self._stop.set()
            return None


def loop_round(cls, n):
    ing = cls(["solo"], None, consumer_timeout=60)
    stop = threading.Event()
    msgs = [{"key": f"cam{i % 4}", "value": document(i, f"cam{i % 4}")} for i in range(n)]
    ing.deployments_stream_utils["solo"] = LastClient(msgs, stop)
    q = ing.results_queues["solo"]
    start = time.perf_counter()
    if cls is ResultsIngestor:
        ing._stop_streaming = stop
        ing._stream_results_to_queue("solo", q)
    else:
        ing._stream_results_to_queue("solo", q, stop)
    elapsed = time.perf_counter() - start
    assert q.qsize() == n
    return elapsed / n


def memory_round(cls, deployments, n):
    """(consumer CPU, wall) seconds per message."""
    ids = [f"mem{i}-{uuid.uuid4().hex[:6]}" for i in range(deployments)]
    ing = cls(ids, None, consumer_timeout=60)
    per = n // deployments
    for d in ids:
        msgs = [{"key": f"cam{i % 4}", "value": document(i, f"cam{i % 4}")} for i in range(per)]
        ing.deployments_stream_utils[d] = MemoryClient(msgs)
    queues = [ing.results_queues[d] for d in ids]
    start = time.perf_counter()
    ing.start_streaming()
    drain_all(queues, per * deployments)
    elapsed = time.perf_counter() - start
    cpu = thread_cpu(ing.results_streaming_threads.values())  # still alive, idle
    ing.stop_streaming()
    return cpu / (per * deployments), elapsed / (per * deployments)


def cluster_round(cls, cluster):
    from confluent_kafka import Producer

    dep = "bench" + uuid.uuid4().hex[:10]
    cluster.create_topic(f"{dep}_results", PARTITIONS)
    producer = Producer({"bootstrap.servers": cluster.bootstraps, "linger.ms": 5})
    for i in range(N_CLUSTER):
        producer.produce(f"{dep}_results", json.dumps(document(i, f"cam{i % PARTITIONS}", size=20_000)).encode(),
                         f"cam{i % PARTITIONS}".encode(), partition=i % PARTITIONS)
    assert producer.flush(30) == 0
    ing = cls([dep], None, consumer_timeout=5)
    q = ing.results_queues[dep]
    ing.start_streaming()
    drain_all([q], N_CLUSTER, CLUSTER_DRAIN_PAUSE)
    cpu = thread_cpu(ing.results_streaming_threads.values())
    ing.stop_streaming()
    return cpu / N_CLUSTER


def alternating(rounds, measure):
    """(native results, plain results) of `measure(cls)` over `rounds`, each side first in
    turn, so drift on the machine hits both alike."""
    native, plain = [], []
    for i in range(rounds):
        for cls in ((ResultsIngestor, PyIngestor) if i % 2 else (PyIngestor, ResultsIngestor)):
            (native if cls is ResultsIngestor else plain).append(measure(cls))
    return native, plain


def main():
    logging.getLogger().setLevel(logging.WARNING)
    print(f"{'case':30} {'native us/msg':>14} {'plain us/msg':>13} {'plain/native':>13}")
    native, plain = alternating(ROUNDS, lambda cls: loop_round(cls, N_MEMORY))
    n, p = min(native) * 1e6, min(plain) * 1e6
    print(f"{'memory, consumer loop alone':30} {n:14.2f} {p:13.2f} {p / n:13.2f}")
    for deployments in (1, 4):
        memory_round(ResultsIngestor, deployments, 2000)  # warm both
        memory_round(PyIngestor, deployments, 2000)
        native, plain = alternating(ROUNDS, lambda cls: memory_round(cls, deployments, N_MEMORY))
        for i, what in enumerate(("consumer CPU", "wall, drained")):
            n, p = min(r[i] for r in native) * 1e6, min(r[i] for r in plain) * 1e6
            label = f"memory, {deployments} dep., {what}"
            print(f"{label:30} {n:14.2f} {p:13.2f} {p / n:13.2f}")

    from kafka_cluster import MockCluster

    with MockCluster() as cluster:
        kafka_link.BOOTSTRAP_SERVERS = cluster.bootstraps
        native, plain = alternating(CLUSTER_ROUNDS, lambda cls: cluster_round(cls, cluster))
        n, p = min(native) * 1e6, min(plain) * 1e6
        print(f"{'mock cluster, 20 KB, cons. CPU':30} {n:14.2f} {p:13.2f} {p / n:13.2f}")
        import gc
        gc.collect()  # clients release their connections before the cluster goes


if __name__ == "__main__":
    main()
