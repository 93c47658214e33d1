"""Fixtures for the Kafka stream workers (doubles in kafka_kit)."""
import asyncio
import logging
import os
import socket
import sys
import uuid

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kafka_kit import REAL_SLEEP, ScriptedClient  # noqa: E402


@pytest.fixture
def scripted(monkeypatch):
    """Both worker modules build ScriptedClient; returns the list of clients made."""
    from taloma_inference.deploy.server.stream import kafka_emitter, kafka_intake
    ScriptedClient.made = []
    monkeypatch.setattr(kafka_intake, "TalomaKafkaDeployment", ScriptedClient)
    monkeypatch.setattr(kafka_emitter, "TalomaKafkaDeployment", ScriptedClient)
    return ScriptedClient.made


@pytest.fixture
def sleeps(monkeypatch):
    """asyncio.sleep recorded; waits of `block_from` seconds or more block until cancelled."""

    class Recorder(list):
        block_from = None

    record = Recorder()

    async def fake_sleep(delay, result=None):
        record.append(delay)
        if record.block_from is not None and delay >= record.block_from:
            await asyncio.Event().wait()
        await REAL_SLEEP(0)
        return result

    monkeypatch.setattr(asyncio, "sleep", fake_sleep)
    return record


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger="taloma_inference")
    return caplog


@pytest.fixture
def unused_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def dep_id():
    return "dep" + uuid.uuid4().hex[:12]
