"""Client-side post-processing: the merged copy, the failure copy and the counters."""
import logging

import pytest

from sink_kit import lines


@pytest.fixture
def rules():
    from taloma_inference.deploy.utils.insight_rules.core.config import BaseConfig
    return BaseConfig(usecase="object_detection", index_to_category={0: "person"}, map_index_to_category=True)


def handler(rs, gs, rules, save_original=True, processor=None):
    config = gs.OutputConfig(type=gs.OutputType.FILE, file_config=gs.FileOutputConfig(directory="unused"),
                             insight_rules_config=rules, apply_insight_rules=True,
                             save_original_results=save_original)
    h = rs.StreamingResultsHandler(None, config, None)
    if processor is not None:
        h.post_processor = processor
    return h


class Answering:
    def __init__(self, answer=None, error=None):
        self.answer, self.error, self.seen = answer, error, []

    def process(self, data):
        self.seen.append(data)
        if self.error:
            raise self.error
        return self.answer


DETECTIONS = [{"category": 0, "confidence": 0.9}, {"category": 0, "confidence": 0.1}]


def test_real_post_processor_is_built_from_the_configuration(rs, gs, rules):
    h = handler(rs, gs, rules)
    assert h.post_processor.config is rules and h.post_processor.index_to_category == {0: "person"}
    assert h.post_processor.map_index_to_category is True
    record = {"value": {}, "result": DETECTIONS, "z": 1}
    out = h._apply_insight_rules(record)
    assert list(out) == ["value", "result", "z", "insight_rules_applied", "insight_rules_result", "original_result"]
    assert out["result"] is DETECTIONS and out["original_result"] is DETECTIONS and out["value"] is record["value"]
    assert out["insight_rules_result"]["processed_data"]["metrics"]["category_counts"] == {"person": 1}
    assert list(record) == ["value", "result", "z"]
    assert h.stats["results_post_processed"] == 1 and h.stats["insight_rules_errors"] == 0


@pytest.mark.parametrize("save_original, record, answer, expected_tail, seen", [
    # processed_data replaces result in its place
    (False, {"result": [1], "z": 0}, {"processed_data": "P"},
     [("result", "P"), ("z", 0), ("insight_rules_applied", True), ("insight_rules_result", {"processed_data": "P"})],
     [1]),
    # no processed_data: the model output stays
    (False, {"result": [1]}, {"other": 1},
     [("result", [1]), ("insight_rules_applied", True), ("insight_rules_result", {"other": 1})], [1]),
    # no result entry: the whole record is processed and kept
    (True, {"v": 1}, "A", [("v", 1), ("insight_rules_applied", True), ("insight_rules_result", "A"),
                           ("original_result", {"v": 1})], {"v": 1}),
    (False, {"v": 1}, {}, [("v", 1), ("insight_rules_applied", True), ("insight_rules_result", {}),
                           ("result", {"v": 1})], {"v": 1}),
    # a null result is handed over as null
    (True, {"result": None}, "A", [("result", None), ("insight_rules_applied", True), ("insight_rules_result", "A"),
                                   ("original_result", None)], None),
])
def test_merged_copies(rs, gs, rules, save_original, record, answer, expected_tail, seen):
    processor = Answering(answer)
    h = handler(rs, gs, rules, save_original, processor)
    before = dict(record)
    out = h._apply_insight_rules(record)
    assert list(out.items()) == expected_tail and processor.seen == [seen]
    assert record == before and out is not record


@pytest.mark.parametrize("save_original, processor, text, processed", [
    (True, Answering(error=RuntimeError("rules broke")), "rules broke", 0),
    (False, Answering(answer=["not", "a", "map"]), "post-processing answer must be a dict, not list", 1),
])
def test_failures_become_marked_copies(rs, gs, rules, log, save_original, processor, text, processed):
    h = handler(rs, gs, rules, save_original, processor)
    record = {"value": {}, "result": [1]}
    out = h._apply_insight_rules(record)
    assert list(out.items()) == [("value", {}), ("result", [1]), ("insight_rules_applied", False),
                                 ("insight_rules_error", text)]
    assert record == {"value": {}, "result": [1]}
    assert lines(log, logging.ERROR) == ["Post-processing failed: " + text]
    assert h.stats["insight_rules_errors"] == 1 and h.stats["results_post_processed"] == processed
    assert h.stats["errors"] == 0 and h.stats["last_error"] == "Post-processing error: " + text
    assert h.stats["last_error_time"] > 0


def test_reading_the_configuration_failing_is_a_post_processing_failure(rs, gs, rules):
    h = handler(rs, gs, rules, processor=Answering("A"))

    class Broken:
        def __getattr__(self, name):
            raise LookupError("config gone")

    h.output_config = Broken()
    out = h._apply_insight_rules({"result": 1})
    assert out["insight_rules_error"] == "config gone" and h.stats["insight_rules_errors"] == 1


def test_without_post_processor_the_record_passes_unchanged(rs, log):
    h = rs.StreamingResultsHandler(None, None, None)
    record = {"result": 1}
    assert h._apply_insight_rules(record) is record and lines(log) == [] and h.stats["results_post_processed"] == 0
    with pytest.raises(TypeError, match="result"):
        h._apply_insight_rules([1])


def test_the_loop_hands_on_failure_copies(rs, gs, rules):
    config = gs.OutputConfig(type=gs.OutputType.FILE, file_config=gs.FileOutputConfig(directory="unused"),
                             insight_rules_config=rules, apply_insight_rules=True)
    config.type = None  # neither file nor topic: only the callback sees the outcome
    got = []
    from taloma_inference.deploy.client.client_feed import ClientStreamUtils

    class Draining(ClientStreamUtils):
        def consume_result(self, timeout):
            if not self.pending():
                h._stop_streaming.set()
                return None
            return super().consume_result(timeout=0)

    feed = Draining()
    feed.put_result({"value": {}, "result": 5})
    h = rs.StreamingResultsHandler(feed, config, None, result_callback=got.append)
    h.post_processor = Answering(error=ValueError("bad"))
    h._consume_results()
    assert got == [{"value": {}, "result": 5, "insight_rules_applied": False, "insight_rules_error": "bad"}]
    assert h.stats["results_received"] == 1 and h.stats["errors"] == 0


def test_setup_insight_rules(rs, gs, rules, monkeypatch, log):
    h = handler(rs, gs, rules)
    first = h.post_processor
    h._setup_insight_rules()
    assert h.post_processor is not first and h.post_processor.config is rules
    assert lines(log) == ["Post-processing initialized successfully"]
    # Without a configuration: the value error alone, and the processor stays.
    kept = h.post_processor
    h.output_config.insight_rules_config = None
    log.clear()
    with pytest.raises(ValueError, match="^Post-processing configuration is required when apply_insight_rules is True$"):
        h._setup_insight_rules()
    assert h.post_processor is kept and lines(log) == []
    # A failing build: logged, raised, the processor stays.
    h.output_config.insight_rules_config = rules

    def broken(**kwargs):
        raise RuntimeError("cannot build")

    monkeypatch.setattr(rs, "PostProcessor", broken)
    with pytest.raises(RuntimeError, match="cannot build"):
        h._setup_insight_rules()
    assert h.post_processor is kept and lines(log) == ["Failed to setup post-processing: cannot build"]
