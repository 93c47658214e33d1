"""Recursive walks over host data end as their plain-Python equivalents do on a cyclic
value (RecursionError, or the host's own cycle report where it has one), never in a
crash; records nested to any depth are freed."""
import asyncio
import copy
import json
import os
import subprocess
import sys
import textwrap

import pytest

from taloma_inference.deploy.client.feed_gateway import gateway_setup as gs
from taloma_inference.deploy.client.feed_gateway import result_sink as rs
from taloma_inference.deploy.server.stream import kafka_emitter
from taloma_inference.deploy.stream import redis_link
from taloma_inference.deployment.serving_pipeline import InferencePipelineConfig


def looped_map():
    loop = {"value": {"stream_key": "s"}, "latency_stats": 1}
    loop["self"] = loop
    return loop


def looped_pipeline():
    config = InferencePipelineConfig("n", "d", [])
    config.applications.append(config)
    return config


def looped_output():
    config = gs.OutputConfig(gs.OutputType.FILE, file_config=gs.FileOutputConfig("d"))
    config.file_config = config
    return config


class NoClient:
    def __init__(self, *args, **kwargs):
        pass


def emitter(monkeypatch):
    monkeypatch.setattr(kafka_emitter, "TalomaKafkaDeployment", NoClient)
    return kafka_emitter.KafkaProducerWorker("w1", None, "d1", "i1", asyncio.Queue())


def saved_file(tmp_path, result):
    config = gs.OutputConfig(type=gs.OutputType.FILE, file_config=gs.FileOutputConfig(directory=str(tmp_path)))
    handler = rs.StreamingResultsHandler(None, config, None, "svc")
    handler._setup_output()
    handler._save_result_to_file(result)
    [name] = os.listdir(tmp_path)
    return json.loads((tmp_path / name).read_bytes())


# (walk, what it ends in): (exception type, text it holds), or a check of the answer.
CASES = {
    "pipeline to_dict": (lambda mp, tmp: looped_pipeline().to_dict(), (RecursionError, None)),
    "pipeline ==": (lambda mp, tmp: looped_pipeline() == looped_pipeline(), (RecursionError, None)),
    "pipeline repr": (lambda mp, tmp: repr(looped_pipeline()), lambda text: "applications=[...]" in text),
    "pipeline deepcopy": (lambda mp, tmp: copy.deepcopy(looped_pipeline()), lambda c: c.applications[0] is c),
    "output to_dict": (lambda mp, tmp: looped_output().to_dict(), (RecursionError, None)),
    "output ==": (lambda mp, tmp: looped_output() == looped_output(), (RecursionError, None)),
    "output repr": (lambda mp, tmp: repr(looped_output()), lambda text: "file_config=..." in text),
    "output deepcopy": (lambda mp, tmp: copy.deepcopy(looped_output()), lambda c: c.file_config is c),
    "kafka output to_dict": (
        lambda mp, tmp: gs.KafkaOutputConfig("t", "b", producer_config=looped_map()).to_dict()["producer_config"],
        lambda d: d["self"] is d),
    "emitter json-safe": (lambda mp, tmp: emitter(mp)._make_json_safe(looped_map()), (RecursionError, None)),
    "emitter latency strip": (lambda mp, tmp: emitter(mp)._clean_stream_result(looped_map()), (RecursionError, None)),
    "redis codec": (lambda mp, tmp: redis_link.RedisUtils()._serialize_value(looped_map()),
                    (ValueError, "Circular reference detected")),
    "result file": (lambda mp, tmp: saved_file(tmp, looped_map())["json_error"],
                    lambda error: error == "Circular reference detected"),
}


@pytest.mark.parametrize("walk, outcome", CASES.values(), ids=CASES.keys())
def test_cyclic_values(monkeypatch, tmp_path, walk, outcome):
    if isinstance(outcome, tuple):
        with pytest.raises(outcome[0], match=outcome[1]):
            walk(monkeypatch, tmp_path)
    else:
        assert outcome(walk(monkeypatch, tmp_path))


def test_long_chains_of_nested_records_are_freed(tmp_path):
    # A crash is what this proves absent, so it runs in a child process; its exit-time
    # leak report (on in the suite) shows any instance the release left behind.
    script = textwrap.dedent("""
        from taloma_inference.deployment.serving_pipeline import ApplicationDeployment
        from taloma_inference.deploy.client.feed_gateway import gateway_setup as gs
        for make in (lambda inner: ApplicationDeployment(inner, "1"),
                     lambda inner: gs.KafkaOutputConfig("t", "b", producer_config=inner)):
            chain = None
            for _ in range(200_000):
                chain = make(chain)
            del chain
        print("freed")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert (done.returncode, done.stdout) == (0, "freed\n"), done.stderr
    assert "leaked" not in done.stderr
