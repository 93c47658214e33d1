"""A serving host that starts stream workers with traffic and returns from its main
without stopping them, so that asyncio.run cancels their tasks at whatever await they
are in.

    python -P exit_host.py KIND DEPLOYMENT_ID

KIND is "manager" (a stream manager with one worker of each kind and its debug task),
"consumer", "producer", "inference" or "debug" (one loop alone). The broker comes from
KAFKA_BOOTSTRAP_SERVERS; the manager and the consumer read the deployment's input topic,
which the caller has filled. Prints "done" once asyncio.run has returned. When the exit
takes longer than EXIT_HOST_WATCHDOG seconds (default 8) after main returned, prints the
tasks still pending and ends with status 3.
"""
import asyncio
import base64
import hashlib
import os
import random
import sys
import threading

import cv2
import numpy as np

WATCHDOG = float(os.environ.get("EXIT_HOST_WATCHDOG", "8"))


def frame_payload(i):
    """What a client sends for one full frame of camera "cam"."""
    img = np.random.default_rng(i).integers(0, 255, (24, 32, 3), dtype=np.uint8)
    ok, buf = cv2.imencode(".jpg", img)
    data = buf.tobytes()
    return {"content": base64.b64encode(data).decode("ascii"), "input_hash": hashlib.md5(data).hexdigest(),
            "transmission_strategy": "full", "stream_unit": "frame", "input_order": i,
            "camera_info": {"camera_name": "cam", "camera_group": "g"}}


def interface():
    from taloma.job_tracker import ActionTracker
    from taloma_inference.deploy.server.inference.model_pool import ModelManager
    from taloma_inference.deploy.server.inference.predict_core import InferenceInterface

    manager = ModelManager("m", "rest", 0, "127.0.0.1", load_model=lambda tracker: "model",
                           predict=lambda model, input1, stream_key=None: {"bytes": len(input1)})
    return InferenceInterface(ActionTracker({0: "thing"}), manager)


async def feed(queue, make):
    i = 0
    while True:
        i += 1
        await queue.put(make(i))


async def drain(queue):
    while True:
        await queue.get()


def watch(loop):
    """Reports what keeps the exit from ending, then ends the process."""
    def report():
        pending = [t for t in asyncio.all_tasks(loop) if not t.done()] if not loop.is_closed() else []
        lines = [f"exit not finished after {WATCHDOG} s; pending tasks:"]
        lines += [f"  {t!r} cancelling={t.cancelling()}" for t in pending]
        os.write(2, ("\n".join(lines) + "\n").encode())
        os._exit(3)

    timer = threading.Timer(WATCHDOG, report)
    timer.daemon = True
    timer.start()


async def until(predicate):
    while not predicate():
        await asyncio.sleep(0.005)


async def main(kind, dep):
    rng = random.Random()
    unique = os.urandom(4).hex()  # a consumer group of its own: every run reads the topic from its start
    tasks = []  # kept from the collector; never awaited
    if kind == "manager":
        from taloma_inference.deploy.server.stream.feed_director import StreamManager

        m = StreamManager(None, dep, "inst", interface(), app_name="app", app_version="1",
                          debug_logging_enabled=True, debug_log_interval=0.0)
        await m.start()
        producers = list(m.producer_workers.values())
        await until(lambda: sum(p.messages_produced for p in producers) >= 1)
    elif kind == "consumer":
        from taloma_inference.deploy.server.stream.kafka_intake import KafkaConsumerWorker

        queue = asyncio.Queue(8)
        w = KafkaConsumerWorker("consumer_0_" + unique, None, dep, "inst", queue)
        await w.start()
        tasks.append(asyncio.create_task(drain(queue)))
        await until(lambda: w.messages_consumed >= 1)
    elif kind == "producer":
        from taloma_inference.deploy.server.stream.kafka_emitter import KafkaProducerWorker

        queue = asyncio.Queue(8)
        w = KafkaProducerWorker("producer_0_" + unique, None, dep, "inst", queue, app_name="app")
        await w.start()
        tasks.append(asyncio.create_task(feed(queue, lambda i: {
            "message_key": "cam", "input_stream": frame_payload(i % 4), "model_result": {"n": i},
            "insight_rules_result": None})))
        await until(lambda: w.messages_produced >= 1)
    elif kind == "inference":
        from taloma_inference.deploy.optimize.transmission import ServerTransmissionHandler
        from taloma_inference.deploy.server.stream.frame_runner import InferenceWorker

        txh = ServerTransmissionHandler()
        inq, outq = asyncio.Queue(8), asyncio.Queue(8)
        w = InferenceWorker("inference_0_" + unique, interface(), inq, outq)
        await w.start()
        tasks.append(asyncio.create_task(feed(inq, lambda i: txh.process_input_message(
            {"input_stream": frame_payload(i)}, "cam", "consumer_0_exit"))))
        tasks.append(asyncio.create_task(drain(outq)))
        await until(lambda: w.messages_processed >= 1)
    elif kind == "debug":
        from taloma_inference.deploy.server.stream.feed_director import StreamManager

        m = StreamManager(None, dep, "inst", None)
        m.is_running = True
        m.enable_debug_logging(0.0)
        await asyncio.sleep(rng.uniform(0.0, 0.3))
    else:
        raise SystemExit(f"unknown kind {kind!r}")
    # Anywhere in the flow: mid-get, mid-produce, or as an await completes.
    await asyncio.sleep(rng.uniform(0.0, 0.03))
    watch(asyncio.get_running_loop())


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2]))
    print("done", flush=True)
