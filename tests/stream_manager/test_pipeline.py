"""The whole stream pipeline on librdkafka's mock cluster: client payloads on the input
topic, a StreamManager over the real inference interface and model manager, result
documents read back from the output topic."""
import asyncio
import json
import logging
import threading
import uuid

import numpy as np
import pytest

from manager_kit import PROBE, lines
from stream_e2e_kit import (POISON, Camera, Topics, by_order, model_output, moving_scene, noise, produced,
                          real_interface, until)
from taloma_inference.deploy.optimize.transmission import ServerTransmissionHandler
from taloma_inference.deploy.server.stream import kafka_intake
from taloma_inference.deploy.server.stream.feed_director import StreamManager
from taloma_inference.deploy.stream import kafka_link


@pytest.fixture
def topics(kafka_cluster):
    t = Topics(kafka_cluster, "pipe" + uuid.uuid4().hex[:10])
    yield t
    t.close()


def manager(topics, consumers=1, runners=1, producers=1, **kwargs):
    return StreamManager(None, topics.dep, "inst-1", real_interface(), consumers, runners, producers,
                         app_name="colour", app_version="v1", **kwargs)


async def run_until_produced(m, count, bound=60.0):
    await m.start()
    try:
        await until(lambda: produced(m) >= count, bound)
    finally:
        await m.stop()


def test_three_cameras_every_frame_once_in_order_with_its_colour(topics, log):
    cameras = [Camera(f"cam{i}") for i in range(3)]
    sends = [moving_scene(c, seed=i + 1, steps=16) for i, c in enumerate(cameras)]
    for step in range(16):  # interleaved, as three cameras would send
        for cam, payloads in zip(cameras, sends):
            topics.send(cam.key, payloads[step])
    topics.flush()
    strategies = [s for c in cameras for _, s, _ in c.sent]
    assert {"full", "difference", "skip"} <= set(strategies)
    total = len(strategies)

    m = manager(topics, debug_logging_enabled=True, debug_log_interval=0.0)

    async def scenario():
        await m.start()
        await until(lambda: produced(m) >= total)
        # The next status lines show the flow totals meeting.
        want = f"| Flow: {total}→{total}→{total}→{total}"
        await until(lambda: any(line.endswith(want) for line in lines(log, PROBE)), 10)
        metrics = m.get_metrics()
        await m.stop()
        return metrics

    metrics = asyncio.run(scenario())
    results = by_order(topics.read(total))
    assert len(results) == total  # nothing lost, nothing doubled
    for cam in cameras:
        orders = [o for (k, o) in results if k == cam.key]
        assert orders == sorted(orders) == [o for o, _, _ in cam.sent]  # input order per key
        latest = None
        for order, strategy, img in cam.sent:
            value = results[(cam.key, order)]
            assert value["input_streams"][0]["transmission_strategy"] == strategy
            out = model_output(value)
            if strategy == "skip":
                assert out == latest  # the stream's latest result
                continue
            mean = img.reshape(-1, 3).mean(axis=0)
            assert np.abs(np.array(out["mean_colour"]) - mean).max() < 6, (cam.key, order, strategy)
            latest = out
    assert not any("ISSUES DETECTED" in line for line in lines(log, PROBE))
    assert not [r for r in log.records if r.levelno >= logging.ERROR]
    consumers = metrics["worker_metrics"]["consumers"].values()
    assert sum(c["messages_consumed"] for c in consumers) == total


@pytest.mark.parametrize("counts", [(1, 3, 2), (1, 2, 2)])
def test_several_workers_complete_set_of_full_frames(topics, log, counts):
    cameras = [Camera(f"cam{i}") for i in range(4)]
    for step in range(6):
        for i, cam in enumerate(cameras):
            topics.send(cam.key, cam.payload(noise(100 * i + step)))
    topics.flush()
    assert all(s == "full" for c in cameras for _, s, _ in c.sent)
    total = 24
    m = manager(topics, *counts)
    asyncio.run(run_until_produced(m, total))
    results = by_order(topics.read(total))
    assert set(results) == {(c.key, o) for c in cameras for o, _, _ in c.sent}
    producers = {v["processing_metadata"]["producer_worker_id"] for v in results.values()}
    runners = {v["processing_metadata"]["frame_runner_id"] for v in results.values()}
    assert all(p.startswith("producer_") for p in producers) and len(producers) <= counts[2]
    assert all(r.startswith("inference_") for r in runners) and len(runners) <= counts[1]


def test_segment_stream_gives_a_chunk_result(topics, log):
    seg = Camera("seg", unit="segment", fps=1)
    for i in range(5):  # five frames at 1 fps fill the default 5 s chunk
        topics.send(seg.key, seg.payload(noise(10 + i)))
    topics.flush()
    m = manager(topics)
    asyncio.run(run_until_produced(m, 1))
    (doc,) = topics.read(1)
    assert doc["key"] == "seg"
    out = model_output(doc["value"])
    assert out["chunk_bytes"] > 0
    assert doc["value"]["input_streams"][0]["frame_count"] == 5


def test_malformed_messages_and_a_failing_frame(topics, log):
    cam = Camera("cam")
    good = []
    for i in range(6):
        img = np.full((96, 128, 3), POISON, np.uint8) if i == 3 else noise(50 + i)
        good.append(cam.payload(img))
    for i, payload in enumerate(good):
        topics.send(cam.key, payload)
        if i == 1:
            topics.send_raw(cam.key, b"{not json")
            topics.send_raw(cam.key, json.dumps({"input_stream": {"content": "abc", "stream_unit": "frame"}}).encode())
            topics.send_raw(cam.key, json.dumps([1, 2]).encode())
    topics.flush()
    m = manager(topics)

    async def scenario():
        await m.start()
        await until(lambda: produced(m) >= 5)
        metrics = m.get_metrics()
        await m.stop()
        return metrics

    metrics = asyncio.run(scenario())
    results = by_order(topics.read(5))
    assert sorted(o for _, o in results) == [1, 2, 3, 5, 6]  # the poisoned 4th gave none
    (consumer,) = metrics["worker_metrics"]["consumers"].values()
    assert consumer["messages_consumed"] == 6 and consumer["messages_dropped"] == 2
    errors = [r.getMessage() for r in log.records if r.levelno >= logging.ERROR]
    assert sum("Model inference failed" in e for e in errors) == 1
    assert any(e.endswith("poisoned frame") for e in errors)


def test_items_queued_at_stop_are_kept_for_the_next_start(topics, log):
    cam = Camera("cam")
    payloads = [cam.payload(noise(200 + i)) for i in range(6)]
    m = manager(topics)
    server = ServerTransmissionHandler()
    records = [server.process_input_message({"input_stream": p}, cam.key, "consumer_x") for p in payloads]

    async def scenario():
        await m.start()
        for r in records:
            m.input_queue.put_nowait(r)
        await m.stop()  # before the workers could take them all
        kept = m.input_queue.qsize() + m.output_queue.qsize()
        await m.start()
        await until(lambda: produced(m) >= kept)
        await m.stop()
        return kept

    kept = asyncio.run(scenario())
    assert kept >= 5
    results = by_order(topics.read(6))
    assert len(results) == 6  # the one taken before the stop was finished, the rest after the restart


def test_start_with_no_producer_leaves_nothing_open(topics, log, monkeypatch):
    clients = []

    class Recorded(kafka_link.TalomaKafkaDeployment):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            clients.append(self)

    monkeypatch.setattr(kafka_intake, "TalomaKafkaDeployment", Recorded)
    before = {t.ident for t in threading.enumerate()}
    m = manager(topics, producers=0)

    async def scenario():
        with pytest.raises(RuntimeError, match="^No producer workers started successfully$"):
            await m.start()

    asyncio.run(scenario())
    (client,) = clients
    assert client._consumer is None and client._producer is None  # closed by the guard's stop
    left = [t for t in threading.enumerate() if t.ident not in before and t.is_alive()]
    assert not [t for t in left if t.name == "kafka-link-delivery"]
    assert (m.consumer_workers, m.frame_runners, m.producer_workers) == ({}, {}, {})
