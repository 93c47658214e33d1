"""Every native class that stores Python objects takes part in the cycle collector: a
cycle through an instance is freed by gc.collect(), also after an error road whose
exception (and its frames) leads back to the instance. A task left pending on a
closed loop is freed with what it works for."""
import asyncio
import gc
import logging
import os
import subprocess
import sys
import weakref

import numpy as np
import pytest

from taloma_common.session import Session
from taloma_inference.deploy.optimize.memo_store import CacheManager
from taloma_inference.deploy.optimize.transmission import ClientTransmissionHandler, ServerTransmissionHandler
from taloma_inference.deploy.server.inference.batch_gate import BatchRequest, DynamicBatchManager
from taloma_inference.deploy.server.inference.model_pool import ModelManager
from taloma_inference.deploy.server.proxy.proxy_support import AuthKeyValidator, PredictionLogQueue, RequestsLogger

FRAME = np.zeros((32, 32, 3), np.uint8)


class Holder:
    """The Python side of a cycle; a weak reference to it tells whether it was freed.
    Its methods serve as stored callables; `fail` makes them raise and keep the error
    (error -> traceback -> frame -> self -> owner)."""

    def __init__(self, fail=False):
        self.fail = fail
        self.owner = None
        self.errors = []
        self.rpc = self  # serves as a session whose rpc is itself

    def _act(self, *args, **kwargs):
        if self.fail:
            try:
                raise ValueError("stored callable broke")
            except ValueError as e:
                self.errors.append(e)
                raise
        return {"success": False, "data": None, "message": "no"}

    compare = load_model = predict = batch_predict = get = post = put = _act


def entry(prediction):
    return dict(prediction=prediction, latency=0.1, request_time="t", input_data=b"x",
                deployment_instance_id="i", auth_key="k")


def swallow(call):
    try:
        call()
    except Exception:
        pass


# name -> build(holder) returning the native object, with the holder stored in it and
# an optional call that runs an error road through the stored callable.
def build_model_manager(h):
    m = ModelManager("m", "t", 80, "h", h.load_model, h.predict, h.batch_predict, None, 1)
    swallow(lambda: m.inference(b"x"))
    return m


def build_prediction_wrapper(h):
    m = ModelManager("m", "t", 80, "h", lambda t: "M", h.predict, None, None, 1)
    w = m.predict
    swallow(lambda: w("M", b"x"))
    return w


def build_batch_manager(h):
    return DynamicBatchManager(2, 0.01, h, h.predict)


def build_batch_request(h):
    return BatchRequest(input1=h, future=0)


def build_cache_manager(h):
    c = CacheManager()
    c.set_cached_result("h", {"owner": h}, "s")
    return c


def build_server_handler(h):
    s = ServerTransmissionHandler()
    s.ssim_comparator = h
    swallow(lambda: s._is_similar_to_cached_frame({"message_key": "k", "input_content": b"x"}, {"k": FRAME}))
    return s


def build_client_handler(h):
    c = ClientTransmissionHandler()
    c.ssim_comparator = h
    c.decide_transmission(FRAME, "k")
    swallow(lambda: c.decide_transmission(FRAME, "k"))  # compares against the cached frame
    return c


def build_client_frame_cache(h):
    c = ClientTransmissionHandler()
    c.frame_cache["other"] = h
    return c


def build_validator(h):
    v = AuthKeyValidator("d", h)
    swallow(v.update_auth_keys)
    return v


def build_logger(h):
    logger = RequestsLogger("d", h)
    swallow(lambda: logger.log_prediction_info(**entry("p")))
    return logger


def build_logger_entries(h):
    logger = RequestsLogger("d", Session())
    logger.add_log_to_queue(**entry(h))
    return logger


def build_queue(h):
    logger = RequestsLogger("d", Session())
    logger.add_log_to_queue(**entry(h))
    return logger.log_prediction_info_queue  # the logger goes; the queue holds the entry


def build_interface(h):
    from taloma_inference.deploy.server.inference.predict_core import InferenceInterface
    from taloma.job_tracker import ActionTracker
    iface = InferenceInterface(ActionTracker({0: "a"}), h, dynamic_batching=True)
    iface.custom_post_processing_fn = h.predict
    return iface


def build_proxy(h):
    from taloma_inference.deploy.server.proxy.proxy_front import TalomaProxyInterface
    return TalomaProxyInterface(Session(), "d", "i", 0, h)


def build_lifespan(h):
    from taloma_inference.deploy.server.proxy.proxy_front import _ProxyLifespan
    return _ProxyLifespan(h)


BUILDERS = {
    "ModelManager": build_model_manager,
    "_PredictionWrapper": build_prediction_wrapper,
    "DynamicBatchManager": build_batch_manager,
    "BatchRequest": build_batch_request,
    "CacheManager": build_cache_manager,
    "ServerTransmissionHandler": build_server_handler,
    "ClientTransmissionHandler": build_client_handler,
    "ClientTransmissionHandler.frame_cache": build_client_frame_cache,
    "AuthKeyValidator": build_validator,
    "RequestsLogger": build_logger,
    "RequestsLogger entries": build_logger_entries,
    "PredictionLogQueue": build_queue,
    "InferenceInterface": build_interface,
    "TalomaProxyInterface": build_proxy,
    "_ProxyLifespan": build_lifespan,
}


@pytest.mark.parametrize("fail", [False, True], ids=["attribute", "raising callable"])
@pytest.mark.parametrize("name", list(BUILDERS))
def test_a_cycle_through_a_native_instance_is_collected(name, fail, caplog):
    # Captured log records would keep the logged errors (and so the cycle) alive.
    caplog.set_level(logging.CRITICAL + 1)
    holder = Holder(fail)
    holder.owner = BUILDERS[name](holder)
    ref = weakref.ref(holder)
    del holder
    gc.collect()
    assert ref() is None


def test_collected_cycles_leave_no_leak_report():
    """nanobind reports instances still alive when the interpreter ends."""
    script = (
        "import gc, sys\n"
        f"sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n"
        "import test_native_cycles as t\n"
        "for name, build in t.BUILDERS.items():\n"
        "    for fail in (False, True):\n"
        "        h = t.Holder(fail)\n"
        "        h.owner = build(h)\n"
        "        del h\n"
        "gc.collect()\n"
    )
    out = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)})
    assert out.returncode == 0, out.stderr
    assert "leaked" not in out.stderr, out.stderr


class Never:
    """Awaits that never finish while the loop lives; `entered` counts them."""

    def __init__(self):
        self.event = asyncio.Event()
        self.entered = 0

    async def wait(self, *args, **kwargs):
        self.entered += 1
        await self.event.wait()

    inference = get_message = get = put = publish_message = wait

    def qsize(self):
        return 0

    async def _apply_insight_rules(self, *args):
        return args[0], None


async def until(predicate):
    for _ in range(200):
        if predicate():
            return
        await asyncio.sleep(0.001)
    raise AssertionError("the task never reached its wait")


def scripted_kafka(monkeypatch, module):
    """The Kafka workers' scripted client, put in place of `module`'s Kafka client."""
    kit = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "kafka_workers")
    if kit not in sys.path:
        sys.path.insert(0, kit)
    from kafka_kit import ScriptedClient
    monkeypatch.setattr(module, "TalomaKafkaDeployment", ScriptedClient)
    return ScriptedClient


# name -> coroutine(monkeypatch) that leaves a task waiting in a native coroutine and
# answers the object the task works for.
async def inference_under_deadline(monkeypatch):
    from taloma_inference.deploy.server.stream.frame_runner import InferenceWorker
    never = Never()
    worker = InferenceWorker("inference_0_t", never, asyncio.Queue(), asyncio.Queue())
    message = {"message_key": "k", "input_content": b"x", "input_hash": None, "stream_info": {}}
    asyncio.ensure_future(worker._process_single_inference_with_caching(message))
    await until(lambda: never.entered)
    return worker


async def producer_waiting_for_output(monkeypatch):
    from taloma_inference.deploy.server.stream import kafka_emitter
    ScriptedClient = scripted_kafka(monkeypatch, kafka_emitter)
    never = Never()
    worker = kafka_emitter.KafkaProducerWorker("w", None, "d", "i", never)
    await worker.start()
    await until(lambda: never.entered)
    ScriptedClient.made.clear()
    return never  # the worker itself takes no weak reference


async def redis_poll(monkeypatch):
    from taloma_inference.deploy.stream.redis_link import AsyncRedisUtils
    utils = AsyncRedisUtils()
    utils.pubsub = never = Never()
    asyncio.ensure_future(utils.get_message(5))
    await until(lambda: never.entered)
    return utils


async def dynamic_batch_waiting(monkeypatch):
    from taloma.job_tracker import ActionTracker
    from taloma_inference.deploy.server.inference.predict_core import InferenceInterface
    marker = Holder()
    manager = ModelManager("m", "t", 80, "h", marker.load_model, marker.predict, marker.batch_predict, None, 1)
    iface = InferenceInterface(ActionTracker({0: "a"}), manager, dynamic_batching=True, max_batch_wait_time=1000.0)
    asyncio.ensure_future(iface.inference(b"x"))
    await until(lambda: iface.get_batch_stats()["current_queue_size"])
    return marker


async def batch_post_processing(monkeypatch):
    never = Never()

    class Pool:
        def batch_inference(self, *args):
            return ["r"], True

    manager = DynamicBatchManager(1, 0.0, Pool(), never.wait)
    asyncio.ensure_future(manager.add_request(
        BatchRequest(input1=b"x", future=asyncio.get_running_loop().create_future(), apply_post_processing=True)))
    await until(lambda: never.entered)
    return never


async def consumer_handing_off(monkeypatch):
    from taloma_inference.deploy.server.stream import kafka_intake
    ScriptedClient = scripted_kafka(monkeypatch, kafka_intake)
    never = Never()
    worker = kafka_intake.KafkaConsumerWorker("w", None, "d", "i", never)
    worker.kafka_deployment.consume_script = [{"key": "k", "value": {"input_stream": {"content": "eA=="}}}]
    await worker.start()
    await until(lambda: never.entered)
    ScriptedClient.made.clear()
    return never


async def http_call_waiting(monkeypatch):
    from taloma_inference.deploy.client.http_predict import ClientUtils
    never = Never()

    class Waiting(ClientUtils):
        async def _perform_async_inference_with_retries(self, files, data, max_retries):
            await never.wait()

    asyncio.ensure_future(Waiting().async_inference(auth_key="k", input_bytes=b"x"))
    await until(lambda: never.entered)
    return never


async def redis_publish(monkeypatch):
    from taloma_inference.deploy.stream.redis_link import TalomaRedisDeployment
    deployment = TalomaRedisDeployment(Session(), "svc", "client", host="127.0.0.1", port=1)
    never = Never()
    never.client = never  # a set-up async client
    deployment.async_redis = never
    asyncio.ensure_future(deployment.async_publish_message({"m": 1}))
    await until(lambda: never.entered)
    return never


class Upload:
    size = 1

    async def read(self):
        return b"x"


async def proxy_request_waiting(monkeypatch):
    from taloma_inference.deploy.server.proxy.proxy_front import TalomaProxyInterface
    never = Never()
    proxy = TalomaProxyInterface(Session(), "d", "i", 0, never)
    proxy.auth_key_validator = lambda key: True
    (route,) = [r for r in proxy.app.routes if getattr(r, "path", None) == "/inference"]
    asyncio.ensure_future(route.endpoint(auth_key="k", authKey=None, input=Upload(), input2=None, input_url=None,
                                         inputUrl=None, extra_params=None, apply_post_processing=None,
                                         apply_insight_rules=None))
    await until(lambda: never.entered)
    return never


ABANDONED = [inference_under_deadline, proxy_request_waiting, producer_waiting_for_output, redis_poll, redis_publish, dynamic_batch_waiting,
             batch_post_processing, consumer_handing_off, http_call_waiting]


@pytest.mark.parametrize("start", ABANDONED, ids=[f.__name__ for f in ABANDONED])
def test_task_left_pending_on_a_closed_loop_is_collected(start, monkeypatch, caplog):
    caplog.set_level(logging.CRITICAL + 1)  # "Task was destroyed but it is pending!"
    loop = asyncio.new_event_loop()
    owner = loop.run_until_complete(start(monkeypatch))
    ref = weakref.ref(owner)
    del owner
    loop.close()
    gc.collect()
    assert ref() is None
