"""The consumption loop: construction, output set-up, per-result order, failures and stop."""
import gc
import logging
import os
import threading
import time
import weakref

import pytest

from sink_kit import lines

START, STOP = "Starting result consumption thread", "Result consumption thread stopped"


def rec(n=0, **value):
    return {"value": {"input": b"raw", "stream_key": "cam", **value}, "frame_number": n, "key": "k"}


def test_construction_fields_and_stats(rs, gs):
    feed = object()
    h = rs.StreamingResultsHandler(feed, None, None)
    assert h.client_feed is feed and h.output_config is None and h.json_event_picker is None
    assert h.service_id is None and h.strip_input_from_result is True and h.result_callback is None
    assert type(h._state_lock) is type(threading.RLock()) and isinstance(h._stop_streaming, threading.Event)
    assert not h._stop_streaming.is_set() and h._file_counter == 0
    assert h.kafka_producer is None and h.post_processor is None
    assert type(h.stats) is dict and list(h.stats.items()) == [
        ("start_time", None), ("results_received", 0), ("results_post_processed", 0),
        ("insight_rules_errors", 0), ("errors", 0), ("last_error", None), ("last_error_time", None)]
    by_name = rs.StreamingResultsHandler(client_feed=feed, output_config=None, json_event_picker=None,
                                         service_id="s", strip_input_from_result=0, result_callback=print)
    assert (by_name.service_id, by_name.strip_input_from_result, by_name.result_callback) == ("s", 0, print)
    with pytest.raises(TypeError, match="service_id"):
        rs.StreamingResultsHandler(feed, None, None, 12)
    # Module-level names the owner and tests rely on.
    assert rs.OutputType is gs.OutputType and rs.OutputConfig is gs.OutputConfig
    assert rs._RealTimeJsonEventPicker is gs._RealTimeJsonEventPicker
    from confluent_kafka import Producer
    assert rs.Producer is Producer


def test_stop_already_set_consumes_nothing(rs, DrainingFeed, log):
    feed = DrainingFeed(rec())
    h = rs.StreamingResultsHandler(feed, None, None)
    h._stop_streaming.set()
    h._consume_results()
    h._consume_results(True)
    assert feed.call_args == [] and lines(log) == [START, STOP, START, STOP]


def test_no_configuration_strips_counts_and_calls_back(run, log):
    got = []
    records = [rec(0), None, {}, rec(1, extra=1), {"value": {"no_input": 1}}]
    h = run(records, result_callback=got.append)
    assert [r["value"] for r in got] == [{"stream_key": "cam"}, {"stream_key": "cam", "extra": 1}, {"no_input": 1}]
    assert got[0] is records[0]  # handled in place, not copied
    assert h.stats["results_received"] == 3 and h.stats["errors"] == 0
    assert h.client_feed.call_args[0] == ((), {"timeout": 5})
    assert lines(log) == [START, STOP]


def test_stripping_off_keeps_input(run):
    got = []
    run([rec()], strip_input_from_result=False, result_callback=got.append)
    assert got[0]["value"]["input"] == b"raw"


@pytest.mark.parametrize("kind, files, sent", [("FILE", 1, 0), ("KAFKA", 0, 1), ("BOTH", 1, 1)])
def test_output_types_call_their_outputs_in_order(run, gs, rs, tmp_path, monkeypatch, kind, files, sent):
    order = []
    sends = []

    class Recorder:
        def __init__(self, conf):
            self.conf = conf

        def produce(self, topic, key, value):
            order.append("kafka")
            sends.append((topic, key, value))

        def poll(self, timeout):
            pass

        def flush(self, timeout):
            return 0

    monkeypatch.setattr(rs, "Producer", Recorder)
    out = tmp_path / "out"
    config = gs.OutputConfig(type=getattr(gs.OutputType, kind),
                             file_config=gs.FileOutputConfig(directory=str(out)) if files else None,
                             kafka_config=gs.KafkaOutputConfig(topic="t", bootstrap_servers="b") if sent else None)
    h = run([rec()], config, result_callback=lambda r: order.append("callback" if not files or os.listdir(out) else "?"))
    assert len(os.listdir(out)) == files if files else not out.exists()
    assert len(sends) == sent
    assert order == ["kafka"] * sent + ["callback"]
    assert h.stats["errors"] == 0 and h.stats["results_received"] == 1


def test_both_with_failing_write_skips_kafka_and_still_calls_back(run, gs, rs, tmp_path, monkeypatch, log):
    sends = []

    class Recorder:
        def __init__(self, conf):
            pass

        def produce(self, **kwargs):
            sends.append(kwargs)

        def poll(self, timeout):
            pass

        def flush(self, timeout):
            return 0

    monkeypatch.setattr(rs, "Producer", Recorder)
    blocker = tmp_path / "blocker"
    blocker.write_text("a file where the folder should be")
    config = gs.OutputConfig(type=gs.OutputType.BOTH, file_config=gs.FileOutputConfig(directory=str(blocker / "x")),
                             kafka_config=gs.KafkaOutputConfig(topic="t", bootstrap_servers="b"))
    got = []
    h = run([rec(), rec(1)], config, setup=False, result_callback=got.append)
    h._setup_kafka_producer()
    assert len(got) == 2 and sends == []
    assert h.stats["errors"] == 2 and "Not a directory" in h.stats["last_error"]
    assert isinstance(h.stats["last_error_time"], float) and abs(h.stats["last_error_time"] - time.time()) < 60
    errors = lines(log, logging.ERROR)
    assert errors[0].startswith("Failed to save result to file: ") and errors[1] == "File save error details:"
    assert errors[2].startswith("Error processing output: [Errno 20] Not a directory")


def test_failures_are_logged_counted_and_the_loop_goes_on(run, log):
    got = []

    def callback(r):
        if r["frame_number"] == 1:
            raise RuntimeError("callback broke")
        got.append(r["frame_number"])

    started = time.monotonic()
    h = run([rec(0), rec(1), {"no_value": 1}, ConnectionError("feed down"), "not a map", rec(2)],
            result_callback=callback)
    assert got == [0, 2]
    assert h.stats["results_received"] == 3 and h.stats["errors"] == 4
    errors = lines(log, logging.ERROR)
    assert errors[:3] == ["Error in result callback: callback broke", "Error in result consumption: 'value'",
                          "Error in result consumption: feed down"]
    assert errors[3].startswith("Error in result consumption: string indices") and len(errors) == 4
    assert h.stats["last_error"] == errors[3][len("Error in result consumption: "):]
    assert time.monotonic() - started >= 0.3  # 0.1 s after each consumption failure


def test_post_processing_feeds_every_output_and_counts_before(run, gs, tmp_path):
    from taloma_inference.deploy.utils.insight_rules.core.config import BaseConfig
    config = gs.OutputConfig(type=gs.OutputType.FILE, file_config=gs.FileOutputConfig(directory=str(tmp_path)),
                             insight_rules_config=BaseConfig(usecase="object_detection"), apply_insight_rules=True)
    got = []
    record = {"value": {"stream_key": "s"}, "result": [{"category": "person", "confidence": 0.9}]}
    h = run([record], config, result_callback=got.append)
    assert got[0] is not record and got[0]["insight_rules_applied"] is True
    assert "insight_rules_applied" not in record
    [name] = os.listdir(tmp_path)
    import json
    assert json.loads((tmp_path / name).read_text())["result"]["insight_rules_applied"] is True
    assert h.stats["results_received"] == 1 and h.stats["results_post_processed"] == 1


def test_post_processor_construction_failure_leaves_results_unchanged(run, gs, rs, tmp_path, monkeypatch, log):
    from taloma_inference.deploy.utils.insight_rules.core.config import BaseConfig

    def broken(**kwargs):
        raise RuntimeError("no library today")

    monkeypatch.setattr(rs, "PostProcessor", broken)
    config = gs.OutputConfig(type=gs.OutputType.FILE, file_config=gs.FileOutputConfig(directory=str(tmp_path)),
                             insight_rules_config=BaseConfig(usecase="object_detection"), apply_insight_rules=True)
    got = []
    h = run([rec()], config, setup=False, result_callback=got.append)
    assert h.post_processor is None
    assert "insight_rules_applied" not in got[0] and h.stats["results_post_processed"] == 0
    assert lines(log, logging.ERROR)[0] == "Failed to initialize post-processor: no library today"


def test_setup_output(rs, gs, tmp_path, log):
    # Nothing configured: nothing happens.
    rs.StreamingResultsHandler(None, None, None)._setup_output()
    deep = tmp_path / "a" / "b" / "c"
    h = rs.StreamingResultsHandler(None, gs.OutputConfig(type=gs.OutputType.FILE,
                                                         file_config=gs.FileOutputConfig(directory=str(deep))), None)
    h._setup_output()
    h._setup_output()  # an existing folder is fine
    assert deep.is_dir()
    # A folder that cannot be made: logged, raised, and for BOTH no producer.
    (tmp_path / "file").write_text("x")
    both = gs.OutputConfig(type=gs.OutputType.BOTH,
                           file_config=gs.FileOutputConfig(directory=str(tmp_path / "file" / "sub")),
                           kafka_config=gs.KafkaOutputConfig(topic="t", bootstrap_servers="127.0.0.1:1"))
    h = rs.StreamingResultsHandler(None, both, None)
    log.clear()
    with pytest.raises(OSError):
        h._setup_output()
    assert h.kafka_producer is None
    assert [m[:27] for m in lines(log)] == ["Error setting up output: [E"]


def test_setup_output_skips_missing_sub_configs(rs, gs, tmp_path):
    config = gs.OutputConfig(type=gs.OutputType.FILE, file_config=gs.FileOutputConfig(directory=str(tmp_path / "d")))
    config.file_config = None  # past the record's own checks
    h = rs.StreamingResultsHandler(None, config, None)
    h._setup_output()
    config.type = gs.OutputType.KAFKA
    h._setup_output()
    assert not (tmp_path / "d").exists() and h.kafka_producer is None


def test_runs_on_the_owners_thread_until_stopped(rs, file_output, tmp_path):
    from taloma_inference.deploy.client.client_feed import ClientStreamUtils
    feed = ClientStreamUtils()
    h = rs.StreamingResultsHandler(feed, file_output(), None)
    h._setup_output()
    seen = []
    h.result_callback = lambda r: seen.append(threading.current_thread().name)
    owner = threading.Thread(target=h._consume_results, name="owner-thread")
    owner.start()
    for n in range(5):
        feed.put_result(rec(n))
    deadline = time.monotonic() + 10
    while len(seen) < 5 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert seen == ["owner-thread"] * 5
    # Other threads read the statistics under the lock while the loop runs.
    with h._state_lock:
        assert h.stats["results_received"] == 5
    h._stop_streaming.set()
    owner.join(7)  # the stand-in's wait of up to 5 s, then the loop notices the stop
    assert not owner.is_alive()
    assert len(os.listdir(tmp_path / "out")) == 5


def test_handler_cycles_are_collected(rs):
    class Feed:
        pass

    feed = Feed()
    h = rs.StreamingResultsHandler(feed, None, None)
    feed.handler = h
    h.result_callback = feed
    ref = weakref.ref(h)
    del h, feed
    gc.collect()
    assert ref() is None


def test_nothing_leaks_at_exit(tmp_path):
    import subprocess
    import sys
    script = f"""
from taloma_inference.deploy.client.feed_gateway import gateway_setup as gs, result_sink as rs
from taloma_inference.deploy.client.client_feed import ClientStreamUtils
config = gs.OutputConfig(type=gs.OutputType.FILE, file_config=gs.FileOutputConfig(directory={str(tmp_path)!r}))
h = rs.StreamingResultsHandler(ClientStreamUtils(), config, gs._RealTimeJsonEventPicker(), "svc")
h.result_callback = h  # a cycle through the handler, left for the exit
h._save_result_to_file({{"value": {{}}, "frame_number": 1}})
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, cwd=tmp_path,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    assert "leak" not in done.stderr and len(os.listdir(tmp_path)) == 1
