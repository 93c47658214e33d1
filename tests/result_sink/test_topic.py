"""The result topic on librdkafka's mock cluster, read back with a real Consumer."""
import datetime
import json
import logging
import re
import subprocess
import sys

import pytest
from confluent_kafka import Producer

from sink_kit import lines, read_topic

DEFAULTS = [("bootstrap.servers", "B"), ("acks", "all"), ("retries", 3), ("batch.size", 16384), ("linger.ms", 1),
            ("queue.buffering.max.kbytes", 32768)]


@pytest.fixture
def made(rs, monkeypatch):
    """The module's Producer, wrapped: records each property map it is given."""
    maps = []

    def wrapped(conf):
        maps.append(list(conf.items()))
        return Producer(conf)

    monkeypatch.setattr(rs, "Producer", wrapped)
    return maps


def kafka_handler(rs, gs, bootstraps, topic="t", service_id="svc", **kafka_kwargs):
    config = gs.OutputConfig(type=gs.OutputType.KAFKA,
                             kafka_config=gs.KafkaOutputConfig(topic=topic, bootstrap_servers=bootstraps,
                                                               **kafka_kwargs))
    return rs.StreamingResultsHandler(None, config, None, service_id)


@pytest.mark.parametrize("producer_config, expected", [
    (None, DEFAULTS),
    ({}, DEFAULTS),
    ({"acks": "1", "client.id": "me"}, [DEFAULTS[0], ("acks", "1")] + DEFAULTS[2:] + [("client.id", "me")]),
    ({"bootstrap.servers": "C", "buffer.memory": 1048576}, [("bootstrap.servers", "C")] + DEFAULTS[1:5] +
     [("queue.buffering.max.kbytes", 1024)]),
    ({"queue.buffering.max.kbytes": 64, "buffer.memory": 1048576}, DEFAULTS[:5] + [("queue.buffering.max.kbytes", 64)]),
])
def test_property_map(rs, gs, made, log, producer_config, expected):
    h = kafka_handler(rs, gs, "B", producer_config=producer_config)
    h._setup_kafka_producer()
    assert made == [expected] and isinstance(h.kafka_producer, Producer)
    assert lines(log) == ["Kafka producer initialized successfully"]


def test_refused_map_is_logged_and_raised(rs, gs, log):
    h = kafka_handler(rs, gs, "B", producer_config={"no.such.property": 1})
    with pytest.raises(Exception, match="no.such.property"):
        h._setup_output()
    assert h.kafka_producer is None
    errors = lines(log, logging.ERROR)
    assert errors[0].startswith("Failed to setup Kafka producer: ") and errors[1].startswith("Error setting up output: ")
    h.output_config = None
    with pytest.raises(AttributeError):
        h._setup_kafka_producer()


def test_messages_read_back(rs, gs, kafka_cluster, topic):
    h = kafka_handler(rs, gs, kafka_cluster.bootstraps, topic)
    h._setup_output()
    results = [
        {"value": {"stream_key": "nested"}, "key": "top", "frame_number": 0},  # no stream_key entry: no key
        {"stream_key": "cam-é", "n": float("nan"), "b": b"\x01", "dt": datetime.datetime(2024, 1, 2, 3, 4, 5),
         1: True, None: [1.5, (2,)]},
        {"stream_key": 12, "text": "\U0001f600"},
        {"stream_key": "", "x": 1},
    ]
    for r in results:
        h._send_result_to_kafka(r)
    h._stop_streaming.set()
    h._consume_results()  # flushes at stop
    got = read_topic(kafka_cluster.bootstraps, topic, len(results))
    assert [m.key() for m in got] == [None, "cam-é".encode(), b"12", None]
    for msg, result in zip(got, results):
        value = msg.value()
        assert value.isascii()
        stamp = json.loads(value)["timestamp"]
        assert datetime.datetime.fromisoformat(stamp).tzinfo is None
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?", stamp)
        assert value == json.dumps({"timestamp": stamp, "service_id": "svc", "result": result}, default=str).encode()


@pytest.mark.parametrize("key_field, result, key", [
    ("frame_number", {"frame_number": 0}, None),
    ("frame_number", {"frame_number": 12}, b"12"),
    ("frame_number", {"frame_number": []}, None),
    ("camera", {"camera": "c1", "key": "k"}, b"c1"),
    ("", {"camera": "c1", "key": "k"}, b"k"),
    (None, {"key": 3.5}, b"3.5"),
])
def test_message_keys(rs, gs, kafka_cluster, topic, key_field, result, key):
    h = kafka_handler(rs, gs, kafka_cluster.bootstraps, topic, key_field="x")
    h._setup_kafka_producer()
    h.output_config.kafka_config.key_field = key_field  # emptied after the record's own checks
    h._send_result_to_kafka(result)
    h.kafka_producer.flush(5)
    [msg] = read_topic(kafka_cluster.bootstraps, topic, 1)
    assert msg.key() == key


def test_unencodable_record_goes_out_as_text(rs, gs, kafka_cluster, topic, log):
    h = kafka_handler(rs, gs, kafka_cluster.bootstraps, topic, service_id=None)
    h._setup_kafka_producer()
    loop = {"stream_key": "s"}
    loop["me"] = loop
    pair = {"stream_key": "p", "m": {(1, 2): 3}}
    for r in (pair, loop):
        h._send_result_to_kafka(r)
    h.kafka_producer.flush(5)
    got = read_topic(kafka_cluster.bootstraps, topic, 2)
    assert [m.key() for m in got] == [b"p", b"s"]
    for msg, result, error in zip(got, (pair, loop), ("keys must be str, int, float, bool or None, not tuple",
                                                       "Circular reference detected")):
        doc = json.loads(msg.value())
        assert list(doc) == ["timestamp", "service_id", "result", "json_error"]
        assert doc["service_id"] == "None" and doc["result"] == str(result) and doc["json_error"] == error
    assert lines(log, logging.ERROR) == ["JSON serialization error for Kafka: " + e for e in (
        "keys must be str, int, float, bool or None, not tuple", "Circular reference detected")]


def test_no_producer_or_settings_sends_nothing(rs, gs, log):
    h = kafka_handler(rs, gs, "127.0.0.1:1")
    h._send_result_to_kafka({"a": 1})  # set-up never ran
    h.kafka_producer = object()  # would fail if used
    h.output_config.kafka_config = None
    h._send_result_to_kafka({"a": 1})
    with pytest.raises(TypeError, match="result"):
        h._send_result_to_kafka([1])
    assert lines(log) == []


def test_produce_failure_is_logged_counted_and_the_next_goes_on(rs, gs, run, log):
    # Nowhere to deliver and room for one message: the second produce fails at once.
    config = gs.OutputConfig(type=gs.OutputType.KAFKA, kafka_config=gs.KafkaOutputConfig(
        topic="t", bootstrap_servers="127.0.0.1:1",
        producer_config={"queue.buffering.max.messages": 1, "message.timeout.ms": 1000, "log_level": 0}))
    got = []
    h = run([{"value": {}, "n": 1}, {"value": {}, "n": 2}], config, result_callback=got.append)
    assert [r["n"] for r in got] == [1, 2]
    assert h.stats["errors"] == 1 and "Queue full" in h.stats["last_error"]
    errors = lines(log, logging.ERROR)
    assert errors[0].startswith("Failed to send result to Kafka: ") and "Queue full" in errors[0]
    assert errors[1] == "Kafka send error details:"
    assert errors[2].startswith("Error processing output: ") and len(errors) == 3
    details = [r for r in log.records if r.getMessage() == "Kafka send error details:"]
    assert details[0].exc_info is not None


def test_stop_flushes_a_lingering_producer(rs, gs, run, kafka_cluster, topic):
    config = gs.OutputConfig(type=gs.OutputType.KAFKA, kafka_config=gs.KafkaOutputConfig(
        topic=topic, bootstrap_servers=kafka_cluster.bootstraps, producer_config={"linger.ms": 60000}))
    records = [{"value": {}, "stream_key": f"s{n}", "n": n} for n in range(25)]
    h = run(records, config)
    assert len(h.kafka_producer) == 0  # nothing left queued once the loop returned
    got = read_topic(kafka_cluster.bootstraps, topic, 25)
    assert [json.loads(m.value())["result"]["n"] for m in got] == list(range(25))


def test_replaced_producer_is_flushed_first(rs, gs, log):
    flushed = []

    class Old:
        def flush(self, timeout):
            flushed.append(timeout)
            return 2

    h = kafka_handler(rs, gs, "127.0.0.1:1")
    h.kafka_producer = Old()
    h._setup_kafka_producer()
    assert flushed == [5.0] and isinstance(h.kafka_producer, Producer)
    assert lines(log, logging.WARNING) == ["Kafka producer flush timed out: 2 messages still queued"]


class Stuck:
    def flush(self, timeout):
        assert timeout == 5.0
        return 3


class Broken:
    def flush(self, timeout):
        raise RuntimeError("client gone")


@pytest.mark.parametrize("producer, warning", [
    (Stuck(), "Kafka producer flush timed out: 3 messages still queued"),
    (Broken(), "Kafka producer flush failed: client gone"),
])
def test_stop_warns_when_the_flush_falls_short(rs, DrainingFeed, log, producer, warning):
    feed = DrainingFeed()
    h = rs.StreamingResultsHandler(feed, None, None)
    feed.handler = h
    h.kafka_producer = producer
    h._consume_results()
    assert lines(log) == ["Starting result consumption thread", warning, "Result consumption thread stopped"]


def test_file_output_needs_no_kafka_client(tmp_path):
    # The client comes with the "kafka" extra: without it, file output works, and only setting a
    # Kafka output up fails, saying which extra brings it.
    code = r"""if True:
        import json, logging, os, sys
        sys.modules["confluent_kafka"] = None  # as if not installed
        from taloma_inference.deploy.client.feed_gateway import result_sink as rs, gateway_setup as gs
        logged = []
        class Recorder(logging.Handler):
            def emit(self, record):
                logged.append(record.getMessage())
        logging.getLogger().addHandler(Recorder())
        config = gs.OutputConfig(type=gs.OutputType.FILE, file_config=gs.FileOutputConfig(directory=sys.argv[1]))
        h = rs.StreamingResultsHandler(None, config, None)
        h._setup_output()
        h._save_result_to_file({"value": {"stream_key": "k"}})
        kafka = gs.OutputConfig(type=gs.OutputType.KAFKA,
                                kafka_config=gs.KafkaOutputConfig(topic="t", bootstrap_servers="b"))
        try:
            rs.StreamingResultsHandler(None, kafka, None)._setup_output()
            error = None
        except ImportError as e:
            error = str(e)
        print(json.dumps([os.listdir(sys.argv[1]), error, logged]))
    """
    done = subprocess.run([sys.executable, "-P", "-c", code, str(tmp_path)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    names, error, logged = json.loads(done.stdout)
    assert len(names) == 1 and names[0].startswith("result_0_k_") and names[0].endswith(".json")
    assert error == ("Kafka output needs the module 'confluent_kafka', which is not installed "
                     '(pip install "taloma_inference[kafka]")')
    assert logged == ["Failed to setup Kafka producer: " + error, "Error setting up output: " + error]
