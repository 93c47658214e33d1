"""Stand-in for the platform's Kafka deployment client, backed by confluent-kafka.

`TalomaKafkaDeployment` joins one stream worker or one side of the results aggregator to
the Kafka topics of one deployment (or serving pipeline) id:

- topics `<id>_requests` and `<id>_results`; a "server" client consumes the first and
  produces to the second, a "client" client the reverse;
- the broker address is the module attribute `BOOTSTRAP_SERVERS`, read when a client is
  constructed;
- values are JSON maps; keys are UTF-8 text;
- the consumer's group id goes to Kafka as given (offsets are committed under it); it
  reads every partition of its topic itself, so several workers each read the whole
  topic and a restarted client goes on where it stopped, without waiting for a
  rebalance.

Event-loop operations (`_ensure_async_*`, `async_*`) and blocking ones (`consume_message`,
`produce_message`, through `sync_kafka`) use separate connections. `close()` serves both
an awaiting caller and a plain thread; a closed client reopens on its next use.
"""
import asyncio
import json
import logging
import math
import os
import threading
import time

from confluent_kafka import OFFSET_STORED, Consumer, KafkaException, Producer, TopicPartition

BOOTSTRAP_SERVERS = os.environ.get("KAFKA_BOOTSTRAP_SERVERS", "127.0.0.1:9092")

# How long set-up waits for the broker to answer.
CONNECT_TIMEOUT = 10.0
# Slice of a consume: cancellation and close take effect within it.
_POLL_SLICE = 0.005
_BLOCKING_POLL_SLICE = 0.1
# librdkafka waits in whole milliseconds and takes less as no wait at all: the last
# fraction of a millisecond before a deadline is waited as a whole one, not spun.
_LEAST_POLL = 0.001

# librdkafka's own lines go to Python logging instead of stderr.
_LOG = logging.getLogger(__name__)

# While a broker is away librdkafka reports every failed connection attempt, several a
# second, at ERROR: each client passes on at most one of its warning-or-worse lines per
# LOG_INTERVAL seconds (read when the client is made), at WARNING, with the number held
# back since the last one.
LOG_INTERVAL = 5.0

# Captured at import: callers (and tests) may replace asyncio.sleep.
_sleep = asyncio.sleep


class _ClientLog:
    """The `logger` of one confluent-kafka client (it calls `log(level, fmt, *args)`)."""

    def __init__(self):
        interval = float(LOG_INTERVAL)
        if not (math.isfinite(interval) and interval >= 0):
            raise ValueError(f"LOG_INTERVAL must be a finite number of seconds >= 0, not {LOG_INTERVAL!r}")
        self._interval = interval
        self._lock = threading.Lock()  # the delivery thread and a flush may both serve logs
        self._quiet_until = None
        self._held = 0

    def log(self, level, msg, *args):
        if level < logging.WARNING:
            _LOG.log(level, msg, *args)
            return
        with self._lock:
            now = time.monotonic()
            if self._quiet_until is not None and now < self._quiet_until:
                self._held += 1
                return
            held, self._held = self._held, 0
            self._quiet_until = now + self._interval
        if held:
            msg, args = msg + " (%d more held back)", args + (held,)
        _LOG.warning(msg, *args)


def _decode(msg):
    """A confluent-kafka message as a KafkaMessage map; a value that is not JSON raises."""
    err = msg.error()
    if err is not None:
        raise KafkaException(err)
    key = msg.key()
    raw = msg.value()
    try:
        value = json.loads(raw) if raw is not None else None
    except ValueError as exc:
        raise ValueError(f"Kafka message at {msg.topic()}[{msg.partition()}]@{msg.offset()} "
                         f"is not JSON: {exc}") from None
    return {"key": key.decode("utf-8", "replace") if key is not None else None, "value": value}


def _encode(message, key):
    if not isinstance(message, dict):
        raise TypeError(f"message must be a dict, not {type(message).__name__}")
    if key is not None and not isinstance(key, str):
        raise TypeError(f"key must be str or None, not {type(key).__name__}")
    return json.dumps(message).encode(), (key.encode() if key is not None else None)


class _ConsumerConn:
    """One confluent-kafka Consumer reading every partition of one topic."""

    def __init__(self, servers, group_id, topic, timeout):
        self._consumer = Consumer({
            "bootstrap.servers": servers,
            "group.id": group_id,
            "auto.offset.reset": "earliest",
            "enable.auto.commit": True,
            "allow.auto.create.topics": True,
            "fetch.wait.max.ms": 20,
            "logger": _ClientLog(),
        })
        try:
            meta = self._consumer.list_topics(topic, timeout=timeout)
            info = meta.topics.get(topic)
            if info is None or info.error is not None or not info.partitions:
                raise KafkaException(info.error if info is not None else f"topic {topic} unavailable")
            self._consumer.assign([TopicPartition(topic, p, OFFSET_STORED) for p in sorted(info.partitions)])
        except BaseException:
            self._consumer.close()
            raise
        self._lock = threading.Lock()
        self._closed = False

    def poll(self, timeout):
        """One message or None; None too once closed."""
        with self._lock:
            if self._closed:
                return None
            return self._consumer.poll(timeout)

    @property
    def closed(self):
        return self._closed

    def mark_closed(self):
        with self._lock:
            self._closed = True

    def close(self):
        with self._lock:
            self._closed = True
            if self._consumer is None:
                return
            consumer, self._consumer = self._consumer, None
        consumer.close()


class _ProducerConn:
    """One confluent-kafka Producer with a thread serving its delivery reports."""

    def __init__(self, servers, timeout):
        self._producer = Producer({"bootstrap.servers": servers, "linger.ms": 0, "logger": _ClientLog()})
        self._producer.list_topics(timeout=timeout)  # the broker answered
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="kafka-link-delivery", daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stopping.is_set():
            self._producer.poll(0.05)

    def produce(self, topic, value, key, on_delivery):
        self._producer.produce(topic, value, key, on_delivery=on_delivery)

    def close(self, timeout=5.0):
        if self._stopping.is_set():
            return
        self._stopping.set()
        if threading.current_thread() is not self._thread:
            self._thread.join()
        self._producer.flush(timeout)


class _SyncKafka:
    """The blocking connection: consume_message / produce_message."""

    def __init__(self, owner):
        self._owner = owner
        self._lock = threading.Lock()
        self._consumer = None
        self._producer = None

    def _consumer_conn(self):
        with self._lock:
            if self._consumer is None:
                o = self._owner
                self._consumer = _ConsumerConn(o.bootstrap_server, o.consumer_group_id, o.consuming_topic,
                                               CONNECT_TIMEOUT)
            return self._consumer

    def _producer_handle(self):
        with self._lock:
            if self._producer is None:
                self._producer = Producer({"bootstrap.servers": self._owner.bootstrap_server, "linger.ms": 0,
                                           "logger": _ClientLog()})
            return self._producer

    def consume(self, timeout):
        conn = self._consumer_conn()
        deadline = time.monotonic() + max(0.0, float(timeout))
        while True:
            left = deadline - time.monotonic()
            msg = conn.poll(min(_BLOCKING_POLL_SLICE, max(_LEAST_POLL, left)) if left > 0 else 0)
            if msg is not None:
                return _decode(msg)
            if conn.closed or time.monotonic() >= deadline:
                return None

    def produce(self, topic, message, key, timeout=30.0):
        value, raw_key = _encode(message, key)
        producer = self._producer_handle()
        outcome = []
        producer.produce(topic, value, raw_key, on_delivery=lambda err, _msg: outcome.append(err))
        producer.flush(timeout)
        if not outcome:
            raise KafkaException(f"delivery to {topic} not confirmed within {timeout} s")
        if outcome[0] is not None:
            raise KafkaException(outcome[0])

    def close(self):
        with self._lock:
            consumer, self._consumer = self._consumer, None
            producer, self._producer = self._producer, None
        if consumer is not None:
            consumer.close()
        if producer is not None:
            producer.flush(5.0)


class TalomaKafkaDeployment:
    def __init__(self, session, deployment_id, type="client", consumer_group_id=None,
                 consumer_group_instance_id=None, custom_request_service_id=None):
        if type not in ("server", "client"):
            raise ValueError(f"type must be 'server' or 'client', not {type!r}")
        self.session = session
        self.deployment_id = deployment_id
        self.type = type
        self.request_service_id = custom_request_service_id or deployment_id
        self.consumer_group_id = consumer_group_id or f"{self.request_service_id}-{type}"
        self.consumer_group_instance_id = consumer_group_instance_id
        self.bootstrap_server = BOOTSTRAP_SERVERS
        requests, results = f"{self.request_service_id}_requests", f"{self.request_service_id}_results"
        self.consuming_topic, self.producing_topic = (requests, results) if type == "server" else (results, requests)
        self._consumer = None
        self._producer = None
        self.sync_kafka = _SyncKafka(self)

    # -- event-loop side -------------------------------------------------------------

    async def _ensure_async_consumer(self):
        if self._consumer is None or self._consumer.closed:
            self._consumer = await asyncio.to_thread(
                _ConsumerConn, self.bootstrap_server, self.consumer_group_id, self.consuming_topic, CONNECT_TIMEOUT)
        return True

    async def _ensure_async_producer(self):
        if self._producer is None:
            self._producer = await asyncio.to_thread(_ProducerConn, self.bootstrap_server, CONNECT_TIMEOUT)
        return True

    async def async_consume_message(self, timeout=60):
        """The next KafkaMessage, or None when nothing came within `timeout` seconds."""
        if self._consumer is None or self._consumer.closed:
            await self._ensure_async_consumer()
        conn = self._consumer
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        # Yields before every poll, the first too: a backlog does not starve the loop's
        # other tasks, and a cancelled wait takes nothing.
        await _sleep(0)
        while True:
            msg = conn.poll(0)
            if msg is not None:
                return _decode(msg)
            if conn.closed or loop.time() >= deadline:
                return None
            await _sleep(_POLL_SLICE)

    async def async_produce_message(self, message, key=None):
        """Returns once the broker acknowledged the message; a failed delivery raises."""
        value, raw_key = _encode(message, key)
        if self._producer is None:
            await self._ensure_async_producer()
        conn = self._producer
        loop = asyncio.get_running_loop()
        done = loop.create_future()

        def settle(future, err):
            if not future.done():
                if err is None:
                    future.set_result(None)
                else:
                    future.set_exception(KafkaException(err))

        def on_delivery(err, _msg):
            try:
                loop.call_soon_threadsafe(settle, done, err)
            except RuntimeError:  # the loop is gone: nobody waits any more
                pass

        while True:
            try:
                conn.produce(self.producing_topic, value, raw_key, on_delivery)
                break
            except BufferError:  # local queue full: wait for room instead of failing
                await _sleep(0.005)
        await done

    # -- blocking side ---------------------------------------------------------------

    def consume_message(self, timeout=60):
        return self.sync_kafka.consume(timeout)

    def produce_message(self, message, key=None):
        self.sync_kafka.produce(self.producing_topic, message, key)

    # -- both ------------------------------------------------------------------------

    def _close_now(self, consumer, producer):
        errors = []
        for conn in (consumer, producer):
            if conn is not None:
                try:
                    conn.close()
                except Exception as exc:  # close the rest, then report
                    errors.append(exc)
        try:
            self.sync_kafka.close()
        except Exception as exc:
            errors.append(exc)
        if errors:
            raise errors[0]

    def close(self):
        """Closes every connection. Awaitable on an event loop; from a plain thread the
        work is done before it returns (the result may be ignored)."""
        consumer, self._consumer = self._consumer, None
        producer, self._producer = self._producer, None
        if consumer is not None:
            consumer.mark_closed()  # a consume in progress ends at its next slice, empty-handed
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            loop = None
        if loop is None:
            self._close_now(consumer, producer)
            return _Done()
        return loop.run_in_executor(None, self._close_now, consumer, producer)


class _Done:
    """What a close from a plain thread returns: awaitable, already complete."""

    def __await__(self):
        return iter(())
