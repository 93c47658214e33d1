"""Doubles and helpers for the Kafka stream worker tests.

Scripted tests replace the module attribute `TalomaKafkaDeployment` with `ScriptedClient`
and `asyncio.sleep` with a recorder; end-to-end tests use the stand-in client against the
session's mock cluster (`kafka_cluster`, tests/conftest.py).
"""
import asyncio

REAL_SLEEP = asyncio.sleep


class ScriptedClient:
    """Stands in for the Kafka deployment client: records calls, answers a script.

    Consume script items: a value to return, an exception to raise, a function called
    for the item, or the string "block" to wait until cancelled. An empty script blocks too. Produce script items:
    an exception to raise, a number of seconds to take, or None (succeed at once).
    """

    made = []

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs
        self.bootstrap_server = "broker:9092"
        self.producing_topic = "dep_results"
        self.ensure_result = True
        self.consume_script, self.consume_calls = [], []
        self.produce_script, self.produced = [], []
        self.close_calls = 0
        self.close_error = None
        ScriptedClient.made.append(self)

    async def _ensure(self):
        if isinstance(self.ensure_result, BaseException):
            raise self.ensure_result
        if isinstance(self.ensure_result, asyncio.Event):
            await self.ensure_result.wait()
            return True
        return self.ensure_result

    _ensure_async_consumer = _ensure
    _ensure_async_producer = _ensure

    async def async_consume_message(self, **kwargs):
        self.consume_calls.append(kwargs)
        item = self.consume_script.pop(0) if self.consume_script else "block"
        if callable(item):
            item = item()
        if isinstance(item, str) and item == "block":
            await asyncio.Event().wait()
        if isinstance(item, BaseException):
            raise item
        return item

    async def async_produce_message(self, message, key=None):
        item = self.produce_script.pop(0) if self.produce_script else None
        if isinstance(item, BaseException):
            raise item
        if item:
            await REAL_SLEEP(item)
        self.produced.append((message, key))

    async def close(self):
        self.close_calls += 1
        if self.close_error is not None:
            raise self.close_error


def lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name.startswith("taloma_inference.deploy.server.stream.") and (level is None or r.levelno == level)]


def run(coro):
    return asyncio.run(coro)


async def settle(predicate, timeout=5.0):
    """Yields to the loop until predicate() holds (real time bound)."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not predicate():
        if loop.time() > deadline:
            raise AssertionError("condition not reached")
        await REAL_SLEEP(0.001)
