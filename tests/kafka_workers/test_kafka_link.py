"""The stand-in Kafka deployment client against the mock cluster."""
import asyncio
import logging
import re
import threading
import time
import uuid

import pytest
from confluent_kafka import Producer

from taloma_inference.deploy.stream import kafka_link


def new_id():
    return "dep" + uuid.uuid4().hex[:12]


def test_topics_and_broker_follow_id_and_type(kafka_cluster):
    server = kafka_link.TalomaKafkaDeployment(None, "d1", "server", "g", "i", custom_request_service_id="p1")
    client = kafka_link.TalomaKafkaDeployment(None, "d1", type="client")
    assert (server.consuming_topic, server.producing_topic) == ("p1_requests", "p1_results")
    assert (client.consuming_topic, client.producing_topic) == ("d1_results", "d1_requests")
    assert server.bootstrap_server == kafka_cluster.bootstraps
    with pytest.raises(ValueError):
        kafka_link.TalomaKafkaDeployment(None, "d1", "neither")


def test_server_and_client_exchange_messages_both_ways(kafka_cluster):
    dep = new_id()
    client = kafka_link.TalomaKafkaDeployment(None, dep, type="client")
    server = kafka_link.TalomaKafkaDeployment(None, dep, "server", dep + "-consumer-w1", "inst")
    try:
        client.produce_message(message={"n": 1, "text": "ä"}, key="cam1")
        client.produce_message(message={"n": 2}, key=None)

        async def serve():
            assert await server._ensure_async_consumer() is True
            assert await server._ensure_async_producer() is True
            got = [await server.async_consume_message(timeout=5) for _ in range(2)]
            for m in got:
                await server.async_produce_message({"echo": m["value"]}, key=m["key"])
            nothing = await server.async_consume_message(timeout=0.2)
            await server.close()
            return got, nothing

        got, nothing = asyncio.run(serve())
        assert sorted(got, key=lambda m: m["value"]["n"]) == [
            {"key": "cam1", "value": {"n": 1, "text": "ä"}}, {"key": None, "value": {"n": 2}}]
        assert nothing is None
        back = [client.consume_message(5) for _ in range(2)]
        assert sorted(m["value"]["echo"]["n"] for m in back) == [1, 2]
        assert client.consume_message(0.2) is None
    finally:
        client.close()  # from a plain thread: done on return
        server.close()


def test_not_json_raises_once_then_next_message_and_restart_resumes(kafka_cluster):
    dep = new_id()
    raw = Producer({"bootstrap.servers": kafka_cluster.bootstraps})
    raw.produce(f"{dep}_requests", b"not json{", b"k")
    raw.produce(f"{dep}_requests", b'{"n": 1}', b"k")
    raw.produce(f"{dep}_requests", b'{"n": 2}', b"k")
    assert raw.flush(5) == 0
    server = kafka_link.TalomaKafkaDeployment(None, dep, "server", "grp-" + dep, "inst")

    async def first():
        with pytest.raises(ValueError, match="is not JSON"):
            await server.async_consume_message(timeout=5)
        assert (await server.async_consume_message(timeout=5))["value"] == {"n": 1}
        await server.close()

    async def again():
        # Reopened on next use, after the committed offset.
        assert (await server.async_consume_message(timeout=5))["value"] == {"n": 2}
        await server.close()

    asyncio.run(first())
    asyncio.run(again())


def test_cancelled_or_closed_consume_ends_at_once_and_takes_nothing(kafka_cluster):
    dep = new_id()
    server = kafka_link.TalomaKafkaDeployment(None, dep, "server", "grp-" + dep, "inst")
    client = kafka_link.TalomaKafkaDeployment(None, dep, type="client")

    async def scenario():
        await server._ensure_async_consumer()
        task = asyncio.create_task(server.async_consume_message(timeout=60))
        await asyncio.sleep(0.1)
        started = time.monotonic()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert time.monotonic() - started < 0.5
        # A close from another thread ends a waiting consume with nothing.
        task = asyncio.create_task(server.async_consume_message(timeout=60))
        await asyncio.sleep(0.1)
        threading.Thread(target=server.close).start()
        assert await asyncio.wait_for(task, 2) is None
        # Reopens, and the message produced now arrives once.
        await asyncio.to_thread(client.produce_message, message={"n": 7}, key="k")
        assert (await server.async_consume_message(timeout=5))["value"] == {"n": 7}
        await server.close()

    try:
        asyncio.run(scenario())
    finally:
        client.close()


def test_short_consumes_wait_instead_of_spinning(kafka_cluster, monkeypatch):
    """librdkafka takes less than a millisecond as no wait: the last fraction of a
    millisecond before a consume's deadline is waited whole, not polled over and over."""
    client = kafka_link.TalomaKafkaDeployment(None, new_id(), type="client")
    polls = []
    poll = kafka_link._ConsumerConn.poll

    def counted(self, timeout):
        polls.append(timeout)
        return poll(self, timeout)

    try:
        assert client.consume_message(0.2) is None  # connected, nothing to read
        monkeypatch.setattr(kafka_link._ConsumerConn, "poll", counted)
        for _ in range(20):
            assert client.consume_message(0.0015) is None
        # Two polls of at least a millisecond each cover 1.5 ms; a spin makes dozens.
        assert 20 <= len(polls) <= 60
    finally:
        client.close()


def test_set_up_fails_when_nothing_listens(monkeypatch, unused_tcp_port):
    monkeypatch.setattr(kafka_link, "BOOTSTRAP_SERVERS", f"127.0.0.1:{unused_tcp_port}")
    monkeypatch.setattr(kafka_link, "CONNECT_TIMEOUT", 0.5)
    dep = new_id()
    link = kafka_link.TalomaKafkaDeployment(None, dep, "server", "g", "i")

    async def scenario():
        for ensure in (link._ensure_async_consumer, link._ensure_async_producer):
            with pytest.raises(Exception):
                await ensure()
        await link.close()

    asyncio.run(scenario())


def test_produce_waits_for_acknowledgement_and_fails_when_broker_down(kafka_cluster):
    dep = new_id()
    server = kafka_link.TalomaKafkaDeployment(None, dep, "server", "g", "i")

    async def scenario():
        await server._ensure_async_producer()
        await server.async_produce_message({"a": 1}, key="k")
        kafka_cluster.set_down(1)
        try:
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(server.async_produce_message({"a": 2}, key="k"), 0.5)
        finally:
            kafka_cluster.set_up(1)
        await server.close()

    asyncio.run(scenario())


def test_produce_waits_for_room_in_the_local_queue(kafka_cluster, monkeypatch):
    dep = new_id()
    server = kafka_link.TalomaKafkaDeployment(None, dep, "server", "g", "i")
    client = kafka_link.TalomaKafkaDeployment(None, dep, type="client")
    real_produce, refusals = kafka_link._ProducerConn.produce, []

    def full_twice(self, *args, **kwargs):
        if len(refusals) < 2:
            refusals.append(1)
            raise BufferError("Local: Queue full")
        return real_produce(self, *args, **kwargs)

    monkeypatch.setattr(kafka_link._ProducerConn, "produce", full_twice)

    async def scenario():
        await server._ensure_async_producer()
        await server.async_produce_message({"n": 1}, key="k")
        await server.close()

    try:
        asyncio.run(scenario())
        assert len(refusals) == 2
        got = client.consume_message(5)
        assert (got["key"], got["value"]) == ("k", {"n": 1})
    finally:
        client.close()


def test_outage_lines_are_warnings_at_most_one_per_interval(kafka_cluster, monkeypatch, caplog):
    # While the broker is down, librdkafka reports a failed connection every ~50 ms.
    monkeypatch.setattr(kafka_link, "LOG_INTERVAL", 0.4)
    caplog.set_level(logging.DEBUG, logger=kafka_link.__name__)
    dep = new_id()
    server = kafka_link.TalomaKafkaDeployment(None, dep, "server", "grp-" + dep, "inst")

    async def scenario():
        await server._ensure_async_consumer()
        started = time.monotonic()
        kafka_cluster.set_down(1)
        try:
            assert await server.async_consume_message(timeout=1.2) is None
        finally:
            kafka_cluster.set_up(1)
        await server.close()
        return time.monotonic() - started

    elapsed = asyncio.run(scenario())
    loud = [r for r in caplog.records if r.name == kafka_link.__name__ and r.levelno >= logging.WARNING]
    assert loud and {r.levelno for r in loud} == {logging.WARNING}
    # The first line may be an open connection's reset; the refusals follow it.
    assert any("Connection refused" in r.getMessage() for r in loud)
    assert len(loud) <= 1 + elapsed / 0.4
    held = [int(m.group(1)) for r in loud if (m := re.search(r" \((\d+) more held back\)$", r.getMessage()))]
    assert held and min(held) > 0


@pytest.mark.parametrize("interval", [float("nan"), float("inf"), -1.0])
def test_log_interval_refuses_values_that_are_no_interval(monkeypatch, interval):
    monkeypatch.setattr(kafka_link, "LOG_INTERVAL", interval)
    link = kafka_link.TalomaKafkaDeployment(None, new_id(), type="client")
    with pytest.raises(ValueError, match="LOG_INTERVAL"):
        link.produce_message({"n": 1})
