"""The application result document and its conversion helpers."""
import asyncio
import collections
import copy
import datetime
import json
import re

import pytest

from taloma_inference.deploy.server.stream import kafka_emitter

UTC = datetime.timezone.utc


@pytest.fixture
def worker(scripted):
    return kafka_emitter.KafkaProducerWorker("w1", None, "d1", "i1", asyncio.Queue(),
                                             app_name="Shop Floor-Cam 2", app_version="1.2")


def full_message():
    when = datetime.datetime(2025, 3, 7, 14, 5, 9, 42517, tzinfo=UTC)
    return {
        "message_key": "cam1",
        "input_stream": {"content": "QUJD", "camera_info": {"camera_name": "cam1", "latency_stats": 1},
                         "stream_unit": "frame"},
        "camera_info": {"camera_name": "cam1", "camera_group": "g"},
        "model_result": [{"bbox": (1, 2, 3, 4), "category": "car", "latency_stats": {"t": 1}}],
        "insight_rules_result": {"status": "success", "agg_summary": {"count": 1, "latency_stats": [1]}},
        "inference_timestamp": when,
        "frame_runner_id": "runner-1",
        "original_timestamp": when.replace(microsecond=0),
        "consumer_worker_id": "consumer-1",
    }


def test_full_document_layout(worker):
    message = full_message()
    before = copy.deepcopy(message)
    doc = worker._construct_output_stream(message)
    assert message == before  # untouched, latency statistics included
    assert list(doc) == ["application_name", "application_key_name", "application_version", "ip_key_name",
                         "camera_info", "input_streams", "output_streams", "model_streams", "agg_summary",
                         "processing_metadata"]
    stream_time = doc["output_streams"][0]["output_stream"].pop("stream_time")
    produced = doc["processing_metadata"].pop("produce_timestamp")
    assert doc == {
        "application_name": "Shop Floor-Cam 2",
        "application_key_name": "Shop_Floor_Cam_2",
        "application_version": "1.2",
        "ip_key_name": "TODO",
        "camera_info": {"camera_name": "cam1", "camera_group": "g"},
        "input_streams": [{"content": "QUJD", "camera_info": {"camera_name": "cam1"}, "stream_unit": "frame"}],
        "output_streams": [{"output_name": "detection_0", "output_unit": "detection",
                            "output_stream": {"broker": "broker:9092", "topic": "dep_results"}}],
        "model_streams": [{"model_name": "detection_0", "mp_order": 0,
                           "model_stream": {"deployment_id": "d1", "deployment_instance": "i1",
                                            "model_outputs": [{"output_name": "detection_0",
                                                               "detections": [{"bbox": [1, 2, 3, 4],
                                                                               "category": "car"}]}]}}],
        "agg_summary": {"count": 1},
        "processing_metadata": {"consumer_worker_id": "consumer-1", "frame_runner_id": "runner-1",
                                "producer_worker_id": "w1", "original_timestamp": "2025-03-07T14:05:09+00:00",
                                "inference_timestamp": "2025-03-07T14:05:09.042517+00:00"},
    }
    assert list(doc["processing_metadata"]) == ["consumer_worker_id", "frame_runner_id", "producer_worker_id",
                                                "original_timestamp", "inference_timestamp"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\d-\d\d:\d\d:\d\d\.\d{6} UTC", stream_time)
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00", produced)
    as_time = datetime.datetime.strptime(stream_time, "%Y-%m-%d-%H:%M:%S.%f UTC").replace(tzinfo=UTC)
    assert as_time <= datetime.datetime.fromisoformat(produced)
    assert abs(datetime.datetime.now(UTC) - as_time) < datetime.timedelta(seconds=5)
    json.dumps(doc)
    # Every container is new.
    assert doc["input_streams"][0] is not message["input_stream"]
    assert doc["camera_info"] is not message["camera_info"]


@pytest.mark.parametrize("changes, path, expected", [
    ({"camera_info": None}, ("camera_info",), None),
    ({"camera_info": ...}, ("camera_info",), {}),
    ({"input_stream": ...}, ("input_streams",), [{}]),
    ({"model_result": ...}, ("model_streams", 0, "model_stream", "model_outputs", 0, "detections"), {}),
    ({"model_result": None}, ("model_streams", 0, "model_stream", "model_outputs", 0, "detections"), None),
    ({"model_result": {"a": 1, "latency_stats": 2, "b": 3}},
     ("model_streams", 0, "model_stream", "model_outputs", 0, "detections"), {"a": 1, "b": 3}),
    ({"insight_rules_result": None}, ("agg_summary",), {}),
    ({"insight_rules_result": ...}, ("agg_summary",), {}),
    ({"insight_rules_result": {}}, ("agg_summary",), {}),
    ({"insight_rules_result": ["agg_summary"]}, ("agg_summary",), {}),
    ({"insight_rules_result": {"status": "insight_rules_failed"}}, ("agg_summary",), {}),
    ({"insight_rules_result": {"agg_summary": None}}, ("agg_summary",), {}),
    ({"insight_rules_result": {"agg_summary": False}}, ("agg_summary",), {}),
    ({"insight_rules_result": {"agg_summary": 0}}, ("agg_summary",), {}),
    ({"insight_rules_result": {"agg_summary": ""}}, ("agg_summary",), {}),
    ({"insight_rules_result": {"agg_summary": []}}, ("agg_summary",), {}),
    ({"insight_rules_result": {"agg_summary": [{"n": 1, "latency_stats": 0}]}}, ("agg_summary",), [{"n": 1}]),
    ({"insight_rules_result": collections.OrderedDict(agg_summary={"n": 2})}, ("agg_summary",), {"n": 2}),
    ({"consumer_worker_id": ...}, ("processing_metadata", "consumer_worker_id"), None),
    ({"frame_runner_id": ...}, ("processing_metadata", "frame_runner_id"), None),
    ({"original_timestamp": ...}, ("processing_metadata", "original_timestamp"), None),
    ({"inference_timestamp": ...}, ("processing_metadata", "inference_timestamp"), None),
    ({"inference_timestamp": "2025-01-01"}, ("processing_metadata", "inference_timestamp"), "2025-01-01"),
])
def test_document_cases(worker, changes, path, expected):
    message = full_message()
    for key, value in changes.items():
        if value is ...:
            del message[key]
        else:
            message[key] = value
    doc = worker._construct_output_stream(message)
    for step in path:
        doc = doc[step]
    assert doc == expected


def test_empty_app_name(scripted):
    w = kafka_emitter.KafkaProducerWorker("w1", None, "d1", "i1", asyncio.Queue())
    doc = w._construct_output_stream({})
    assert (doc["application_name"], doc["application_key_name"], doc["application_version"]) == ("", "", "")


@pytest.mark.parametrize("message", [None, [], "text", collections.OrderedDict(), 5])
def test_only_plain_maps(worker, message):
    with pytest.raises(TypeError):
        worker._construct_output_stream(message)


class Thing:
    def __str__(self):
        return "thing!"


class Broken:
    def __str__(self):
        raise ValueError("no text")


class MyInt(int):
    pass


@pytest.mark.parametrize("value, expected", [
    ({1: "a", "1": "b"}, {"1": "b"}),
    ({"1": "a", 1: "b", "x": 0}, {"1": "b", "x": 0}),
    ({(1, 2): 1, None: 2, 2.5: 3}, {"(1, 2)": 1, "None": 2, "2.5": 3}),
    ((1, [2, (3,)]), [1, [2, [3]]]),
    ({4}, [4]),
    (frozenset(), "frozenset()"),
    (b"ab", "b'ab'"),
    (True, True),
    (None, None),
    (1.5, 1.5),
    (datetime.date(2025, 1, 2), "2025-01-02"),
    (datetime.datetime(2025, 1, 2, 3, 4, 5), "2025-01-02T03:04:05"),
    (datetime.datetime(2025, 1, 2, 3, 4, 5, 6, tzinfo=UTC), "2025-01-02T03:04:05.000006+00:00"),
    (Thing(), "thing!"),
    (collections.OrderedDict([("b", 1), ("a", (2,))]), {"b": 1, "a": [2]}),
    ({"latency_stats": 1}, {"latency_stats": 1}),  # conversion alone keeps it
])
def test_make_json_safe(worker, value, expected):
    out = worker._make_json_safe(value)
    assert out == expected
    assert type(out) is type(expected)
    if isinstance(value, dict):
        assert list(out) == list(expected)


def test_make_json_safe_keeps_order_bools_and_subtypes(worker):
    od = collections.OrderedDict([("a", 1), ("b", 2)])
    od.move_to_end("a")
    assert list(worker._make_json_safe(od)) == ["b", "a"]
    assert worker._make_json_safe([True, False]) == [True, False]
    assert all(type(v) is bool for v in worker._make_json_safe([True, False]))
    number = MyInt(3)
    assert worker._make_json_safe(number) is number  # subtypes of the plain kinds stay as they are


def test_conversion_failures_propagate(worker):
    with pytest.raises(ValueError, match="no text"):
        worker._make_json_safe({"a": [Broken()]})
    message = full_message()
    message["camera_info"] = {"x": Broken()}
    with pytest.raises(ValueError, match="no text"):
        worker._construct_output_stream(message)
    deep = []
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(RecursionError):
        worker._make_json_safe(deep)


def test_clean_stream_result(worker):
    data = {"a": {"latency_stats": 1, "b": [{"latency_stats": 2, "c": 3}, (4, {"latency_stats": 5})]},
            "latency_stats": 0, "d": collections.OrderedDict(latency_stats=1, e=2)}
    before = copy.deepcopy(data)
    out = worker._clean_stream_result(data)
    assert out == {"a": {"b": [{"c": 3}, (4, {"latency_stats": 5})]}, "d": {"e": 2}}
    assert type(out["d"]) is dict
    assert data == before
    assert out["a"]["b"][1] is data["a"]["b"][1]  # tuples are left as they are
    for bad in (None, [], collections.OrderedDict()):
        with pytest.raises(TypeError):
            worker._clean_stream_result(bad)


def test_high_precision_timestamp(worker):
    text = worker._get_high_precision_timestamp()
    stamp = datetime.datetime.strptime(text, "%Y-%m-%d-%H:%M:%S.%f UTC").replace(tzinfo=UTC)
    assert abs(datetime.datetime.now(UTC) - stamp) < datetime.timedelta(seconds=5)
