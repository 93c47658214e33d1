"""StreamDebugLogger: wall-clock gate, summary, status line, snapshots, issue line."""
import datetime
import logging

import pytest

from manager_kit import PROBE, lines
from taloma_inference.deploy.server.stream.feed_probe import StreamDebugLogger


class Pipeline:
    """A manager double: answers the metrics it is given and counts the calls."""

    def __init__(self, metrics=None, error=None):
        self.metrics, self.error, self.calls = metrics, error, 0

    def get_metrics(self):
        self.calls += 1
        if self.error:
            raise self.error
        return self.metrics


def metrics(consumed=(120,), processed=(118,), output=(118,), produced=(117,), running=True, sizes=(0, 0),
            registered=None, dropped=0, dropped_output=0, failed=0):
    def kind(prefix, counter, values, extra):
        return {f"{prefix}_{i}": {"is_running": running, counter: v, **extra} for i, v in enumerate(values)}

    inference = kind("inference", "messages_processed", processed, {"messages_dropped_output": dropped_output})
    for record, out in zip(inference.values(), output):
        record["messages_output"] = out
    workers = {"consumers": kind("consumer", "messages_consumed", consumed, {"messages_dropped": dropped}),
               "inference": inference,
               "producers": kind("producer", "messages_produced", produced, {"messages_failed": failed})}
    counts = registered or {"consumers": len(consumed), "frame_runners": len(processed), "producers": len(produced)}
    return {"is_running": True, "worker_counts": counts,
            "queue_sizes": {"input_queue": sizes[0], "output_queue": sizes[1]}, "worker_metrics": workers}


def test_new_logger_summary_and_conversions(clock):
    d = StreamDebugLogger()
    clock.now += 2.5
    assert d.get_debug_summary() == {"enabled": False, "log_interval": 30.0, "log_count": 0,
                                     "runtime_seconds": 2.5, "snapshots_stored": 0, "last_log_time": 0}
    assert list(d.get_debug_summary()) == ["enabled", "log_interval", "log_count", "runtime_seconds",
                                           "snapshots_stored", "last_log_time"]
    assert d.logger.name == PROBE
    e = StreamDebugLogger(enabled=1, log_interval=10)
    assert (e.enabled, e.log_interval, type(e.log_interval)) == (1, 10.0, float)
    assert e.should_log() is True
    for bad in ("10", None, b"1"):
        with pytest.raises(TypeError, match="log_interval"):
            StreamDebugLogger(log_interval=bad)


def test_gate_follows_the_wall_clock(clock, log):
    d = StreamDebugLogger(enabled=False, log_interval=10.0)
    clock.now += 1000
    assert d.should_log() is False and d.last_log_time == 0  # disabled: nothing moves
    d.enable()
    start = clock.now
    assert d.should_log() is True and d.last_log_time == start  # first check grants at once
    assert d.should_log() is False
    clock.now = start + 9.999
    assert d.should_log() is False
    clock.now = start + 10.0  # equality grants
    assert d.should_log() is True and d.last_log_time == start + 10.0
    clock.now = start  # set back: nothing until the last grant plus the interval
    assert d.should_log() is False
    clock.now = start + 10.0 + 10.0
    assert d.should_log() is True
    d.log_interval = 0.0
    assert d.should_log() and d.should_log()
    d.log_interval = -5.0
    assert d.should_log()
    d.enable()
    d.disable()
    d.disable()
    assert lines(log, PROBE) == ["Stream debug logging ENABLED"] * 2 + ["Stream debug logging DISABLED"] * 2
    summary = d.get_debug_summary()
    assert summary["enabled"] is False and summary["log_count"] == 0
    assert summary["runtime_seconds"] == clock.now - start + 1000


def test_status_line_as_in_the_example(clock, log):
    d = StreamDebugLogger(enabled=True, log_interval=30.0)
    pipeline = Pipeline(metrics())
    d.log_count = 2
    clock.now += 90.06
    d.log_pipeline_status(pipeline)
    assert lines(log, PROBE) == ["🔄 PIPELINE STATUS #3 (T+90.1s) | Workers: C:1/1 I:1/1 P:1/1 | "
                                 "Queues: IN:0 OUT:0 | Flow: 120→118→118→117"]
    snap = d.metric_snapshots[-1]
    assert list(snap) == ["timestamp", "runtime", "total_consumed", "total_processed", "total_output",
                          "total_produced", "input_queue_size", "output_queue_size", "running_workers"]
    assert snap["timestamp"].tzinfo == datetime.timezone.utc
    assert snap["runtime"] == pytest.approx(90.06)
    assert (snap["total_consumed"], snap["total_processed"], snap["total_output"], snap["total_produced"]) == \
        (120, 118, 118, 117)
    assert snap["running_workers"] == {"consumers": 1, "inference": 1, "producers": 1}
    # Gate closed: no count, no metrics call, no line.
    d.log_pipeline_status(pipeline)
    assert pipeline.calls == 1 and d.log_count == 3 and len(lines(log, PROBE)) == 1


@pytest.mark.parametrize("runtime, shown", [(5.04, "5.0"), (59.96, "60.0"), (0.0, "0.0")])
def test_runtime_has_one_decimal(clock, log, runtime, shown):
    d = StreamDebugLogger(enabled=True)
    clock.now += runtime
    d.log_pipeline_status(Pipeline(metrics()))
    assert lines(log, PROBE)[0].startswith(f"🔄 PIPELINE STATUS #1 (T+{shown}s) | ")


def test_sums_running_counts_and_missing_entries(clock, log):
    d = StreamDebugLogger(enabled=True, log_interval=0.0)
    m = metrics(consumed=(3, 4), processed=(5,), output=(6,), produced=(2, 2, 2),
                registered={"consumers": 2, "frame_runners": 1, "producers": 3})
    m["worker_metrics"]["consumers"]["consumer_1"]["is_running"] = False
    del m["worker_metrics"]["producers"]["producer_0"]["is_running"]  # not counted as running, still summed
    d.log_pipeline_status(Pipeline(m))
    d.log_pipeline_status(Pipeline({}))
    status = [line for line in lines(log, PROBE, "INFO")]
    assert status[0].endswith("| Workers: C:1/2 I:1/1 P:2/3 | Queues: IN:0 OUT:0 | Flow: 7→5→6→6")
    assert status[1].endswith("| Workers: C:0/0 I:0/0 P:0/0 | Queues: IN:0 OUT:0 | Flow: 0→0→0→0")
    assert lines(log, PROBE, "WARNING")[-1] == "🚨 ISSUES DETECTED: ❌ NO CONSUMERS | ❌ NO INFERENCE | ❌ NO PRODUCERS"


def test_history_keeps_the_newest_fifty(clock):
    d = StreamDebugLogger(enabled=True, log_interval=0.0)
    pipeline = Pipeline(metrics())
    for i in range(51):
        clock.now += 1
        d.log_pipeline_status(pipeline)
    assert len(d.metric_snapshots) == 50 and d.log_count == 51
    assert d.metric_snapshots[0]["runtime"] == 2.0  # the 2nd report's
    assert d.get_debug_summary()["snapshots_stored"] == 50


def test_failures_become_one_error_line(clock, log, monkeypatch):
    d = StreamDebugLogger(enabled=True, log_interval=0.0)
    d.log_pipeline_status(Pipeline(error=RuntimeError("metrics gone")))
    assert lines(log, PROBE) == ["Error in debug logging: metrics gone"]
    assert d.log_count == 1 and d.metric_snapshots == [] and d.last_log_time == clock.now
    d.log_pipeline_status(Pipeline(metrics()))
    assert lines(log, PROBE)[-1].startswith("🔄 PIPELINE STATUS #2 ")
    bad = metrics()
    bad["worker_metrics"]["consumers"]["consumer_0"]["messages_consumed"] = "many"
    d.log_pipeline_status(Pipeline(bad))
    assert lines(log, PROBE)[-1].startswith("Error in debug logging: ")
    assert d.log_count == 3 and len(d.metric_snapshots) == 1
    # Issue detection failing: the line and the snapshot of that report stand.
    broken = metrics()
    broken["worker_metrics"]["producers"] = {"producer_0": {"messages_failed": "x", "messages_produced": 117}}
    d.log_pipeline_status(Pipeline(broken))
    assert lines(log, PROBE)[-2].startswith("🔄 PIPELINE STATUS #4 ")
    assert lines(log, PROBE)[-1].startswith("Error in debug logging: ")
    assert len(d.metric_snapshots) == 2


def snapshot(running=(1, 1, 1), consumed=0, processed=0, output=0, produced=0, sizes=(0, 0)):
    return {"timestamp": None, "runtime": 1.0, "total_consumed": consumed, "total_processed": processed,
            "total_output": output, "total_produced": produced, "input_queue_size": sizes[0],
            "output_queue_size": sizes[1],
            "running_workers": dict(zip(("consumers", "inference", "producers"), running))}


@pytest.mark.parametrize("snap, full, issues", [
    (snapshot(), {}, None),
    (snapshot(consumed=110, processed=100), {}, None),
    (snapshot(consumed=111, processed=100), {}, "⚠️ INPUT BACKLOG (11)"),
    (snapshot(output=20, produced=10), {}, None),
    (snapshot(output=21, produced=10), {}, "⚠️ OUTPUT BACKLOG (11)"),
    (snapshot(sizes=(100, 100)), {}, None),
    (snapshot(sizes=(101, 0)), {}, "⚠️ INPUT QUEUE LARGE (101)"),
    (snapshot(sizes=(0, 101)), {}, "⚠️ OUTPUT QUEUE LARGE (101)"),
    (snapshot(running=(1, 1, 0), output=14), {}, "❌ NO PRODUCERS | ⚠️ OUTPUT BACKLOG (14)"),
    (snapshot(), {"worker_metrics": {"consumers": {"a": {"messages_dropped": 2}, "b": {"messages_dropped": 3}},
                                     "inference": {"c": {"messages_dropped_output": 1, "messages_failed": 9}},
                                     "producers": {"d": {"messages_failed": 0, "messages_dropped": 4}}}},
     "⚠️ DROPPED (6)"),
    (snapshot(), {"worker_metrics": {"producers": {"d": {"messages_failed": 2}, "e": {}}}}, "⚠️ FAILED (2)"),
    (snapshot(running=(0, 0, 0), consumed=200, processed=100, output=300, produced=100, sizes=(500, 400)),
     {"worker_metrics": {"consumers": {"a": {"messages_dropped": 1}}, "producers": {"p": {"messages_failed": 1}}}},
     "❌ NO CONSUMERS | ❌ NO INFERENCE | ❌ NO PRODUCERS | ⚠️ INPUT BACKLOG (100) | ⚠️ OUTPUT BACKLOG (200) | "
     "⚠️ INPUT QUEUE LARGE (500) | ⚠️ OUTPUT QUEUE LARGE (400) | ⚠️ DROPPED (1) | ⚠️ FAILED (1)"),
])
def test_issue_rules(log, snap, full, issues):
    StreamDebugLogger()._detect_and_log_issues(snap, full)
    got = lines(log, PROBE)
    assert got == ([] if issues is None else ["🚨 ISSUES DETECTED: " + issues])
    if got:
        assert log.records[-1].levelno == logging.WARNING


def test_issue_detection_arguments():
    d = StreamDebugLogger()
    for args, name in [((None, {}), "snapshot"), (([], {}), "snapshot"), ((snapshot(), None), "full_metrics")]:
        with pytest.raises(TypeError, match=name):
            d._detect_and_log_issues(*args)
    with pytest.raises(KeyError):
        d._detect_and_log_issues({"running_workers": {"consumers": 1, "inference": 1, "producers": 1}}, {})
