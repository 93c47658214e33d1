"""Post-processing configuration forms, category sync, the paths of post-processing
and the four layouts of the status record."""
import json
import logging

import pytest

from inference_kit import LOGGER, FrameCache, finish_without_suspending, make_interface, run
from taloma_inference.deploy.utils.insight_rules.core.config import AlertConfig, BaseConfig

RAW = {"predictions": [{"category": "person", "confidence": 0.9}, {"category": "car", "confidence": 0.6},
                       {"category": "person", "confidence": 0.2}]}


def records(caplog, level=None):
    return [(r.levelname, r.getMessage()) for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelname == level)]


# --- configuration forms ------------------------------------------------------------

@pytest.mark.parametrize("config, app_name, usecase, category, logged", [
    (None, None, None, None, []),
    (None, "", None, None, []),
    ({}, None, None, None, []),
    (0, None, None, None, []),
    ([], None, None, None, []),
    ({}, "vehicle_monitoring_app", "vehicle_monitoring", "traffic", []),
    (None, "people_counting_app", "people_counting", "general", []),
    ({"usecase": "people_counting"}, None, "people_counting", "general", []),
    ({"usecase": "ppe_compliance", "category": "site", "confidence_threshold": 0.7}, None, "ppe_compliance",
     "site", []),
    ("people_counting", None, "people_counting", "general", []),
    (json.dumps({"usecase": "vehicle_monitoring", "category": "roads"}), None, "vehicle_monitoring", "roads", []),
    ({"category": "x"}, None, None, None,
     [("ERROR", "Failed to parse post-processing config: Configuration dict must contain 'usecase' key")]),
    ({"usecase": None}, None, None, None,
     [("ERROR", "Failed to parse post-processing config: Configuration dict must contain 'usecase' key")]),
    ({"usecase": "unknown_case"}, None, None, None,
     [("ERROR", "Failed to parse post-processing config: Unknown use case: unknown_case")]),
    ({"usecase": "people_counting", "no_such_field": 1}, None, None, None,
     [("ERROR", "Failed to parse post-processing config: Unknown configuration keys: no_such_field")]),
    ("no such template", None, None, None,
     [("ERROR", "Failed to parse post-processing config: Unknown configuration template: no such template")]),
    (5, None, None, None, [("WARNING", "Unsupported config type: int")]),
    ([1], None, None, None, [("WARNING", "Unsupported config type: list")]),
    (None, "unknown_app", None, None, [("WARNING", "No usecase or category found for app: unknown_app"),
                                       ("WARNING", "No config found for app: unknown_app"),
                                       ("WARNING", "Unsupported config type: NoneType")]),
])
def test_configuration_forms(caplog, config, app_name, usecase, category, logged):
    iface, _ = make_interface()
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    caplog.clear()
    given = json.loads(json.dumps(config)) if isinstance(config, dict) else config
    parsed = iface._parse_post_processing_config(given, app_name)
    if usecase is None:
        assert parsed is None
    else:
        assert isinstance(parsed, BaseConfig) and (parsed.usecase, parsed.category) == (usecase, category)
    assert records(caplog) == logged
    if isinstance(config, dict):
        assert given == config  # the caller's map is not changed


def test_map_extras_become_keyword_parameters():
    iface, _ = make_interface()
    calls = []

    class Recorder:
        def create_config(self, usecase, category, **kwargs):
            calls.append((usecase, category, kwargs))
            return BaseConfig(usecase=usecase)

    iface.post_processor = Recorder()
    iface._parse_post_processing_config({"usecase": "u"})
    iface._parse_post_processing_config({"usecase": "u", "category": "c", "k": 1})
    iface._parse_post_processing_config({"usecase": "u", "category": None})
    assert calls == [("u", "general", {}), ("u", "c", {"k": 1}), ("u", None, {})]


def test_app_name_must_be_text():
    iface, _ = make_interface()
    with pytest.raises(TypeError, match="app_name"):
        iface._parse_post_processing_config({"usecase": "people_counting"}, 3)
    with pytest.raises(TypeError, match="app_name"):
        iface._load_config_from_app_name(None)


def test_category_sync_both_ways():
    iface, _ = make_interface()
    bare = BaseConfig(usecase="people_counting")
    assert iface._parse_post_processing_config(bare) is bare  # the caller's object, changed in place
    assert bare.index_to_category == {0: "person", 1: "car"} and bare.target_categories == ["person", "car"]

    own = BaseConfig(usecase="people_counting", index_to_category={5: "dog"})
    iface._parse_post_processing_config(own)
    assert iface.index_to_category == {5: "dog"}
    # Its own map, but the interface's (earlier) target categories.
    assert own.target_categories == ["person", "car"]

    later = iface._parse_post_processing_config({"usecase": "people_counting", "target_categories": ["dog"]})
    assert later.index_to_category == {5: "dog"} and iface.target_categories == ["dog"]

    by_app = iface._load_config_from_app_name("people_counting_app")
    assert by_app.index_to_category is None  # application defaults are returned without sync
    assert iface._parse_post_processing_config(None, "people_counting_app").index_to_category is None


def test_constructor_parses_the_default(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    iface, _ = make_interface(post_processing_config={"usecase": "people_counting"})
    assert iface.post_processing_config.usecase == "people_counting"
    assert records(caplog) == [
        ("DEBUG", "Parsing post-processing config: {'usecase': 'people_counting'}"),
        ("INFO", "Successfully parsed post-processing config for usecase: people_counting")]
    caplog.clear()
    by_app, _ = make_interface(app_name="vehicle_monitoring_app")
    assert by_app.post_processing_config.usecase == "vehicle_monitoring"
    assert records(caplog)[0] == ("DEBUG", "Parsing post-processing config: None")
    caplog.clear()
    broken, _ = make_interface(post_processing_config={"no": "usecase"})
    assert broken.post_processing_config is None
    assert records(caplog)[-1] == ("WARNING", "Failed to parse post-processing config")


# --- paths of post-processing ---------------------------------------------------------

def custom(raw):
    return {"custom": raw}, {"meta": True}


# call's configuration, interface default, custom function, outcome
PATHS = [
    (None, None, custom, "custom"),
    (None, {"usecase": "people_counting"}, None, "default"),
    (None, None, None, "nothing"),
    ({"usecase": "vehicle_monitoring"}, {"usecase": "people_counting"}, custom, "call"),
    ({"usecase": "vehicle_monitoring"}, None, None, "call"),
    ({"usecase": None}, {"usecase": "people_counting"}, custom, "default"),
    ({}, None, custom, "configuration_error"),
    ("", None, custom, "configuration_error"),
    ({"usecase": None}, None, None, "nothing"),
]


@pytest.mark.parametrize("call_config, default, fn, outcome", PATHS)
def test_paths(call_config, default, fn, outcome):
    iface, _ = make_interface(post_processing_config=default, custom_post_processing_fn=fn)
    first, second = finish_without_suspending(iface._apply_post_processing(RAW, b"img", call_config, "cam"))
    if outcome == "custom":
        assert (first, second) == ({"custom": RAW}, {"meta": True})
        return
    assert first is RAW
    if outcome == "nothing":
        assert second is None
    elif outcome == "configuration_error":
        assert list(second.items()) == [("error", "Invalid post-processing configuration"),
                                        ("status", "configuration_error"), ("processed_data", RAW),
                                        ("stream_key", "cam")]
    else:
        assert second["status"] == "success"
        assert second["usecase"] == ("people_counting" if outcome == "default" else "vehicle_monitoring")


@pytest.mark.parametrize("returned, expected", [
    (("a", "b"), ("a", "b")),
    (("a", None), ("a", None)),
    (["a", "b"], (["a", "b"], {"processed_data": ["a", "b"]})),
    (("a", "b", "c"), (("a", "b", "c"), {"processed_data": ("a", "b", "c")})),
    (None, (None, {"processed_data": None})),
])
def test_custom_function_answers(returned, expected):
    iface, _ = make_interface(custom_post_processing_fn=lambda raw: returned)
    assert run(iface._apply_post_processing(RAW, b"img")) == expected


def test_success_record_layout_and_stream_keys():
    iface, _ = make_interface(post_processing_config={"usecase": "people_counting", "confidence_threshold": 0.5})
    seen = []
    process = iface.post_processor.process
    iface.post_processor.process = lambda *a, **kw: seen.append((a[1:], kw)) or process(*a, **kw)
    for key, shown in [(None, "default_stream"), ("", "default_stream"), ("cam-1", "cam-1")]:
        first, record = run(iface._apply_post_processing(RAW, b"img", None, key, {"input_settings": {"fps": 5}},
                                                         {"camera": "c"}))
        assert first is RAW
        assert list(record) == ["status", "processing_time", "usecase", "category", "summary", "insights",
                                "metrics", "predictions", "agg_summary", "stream_key"]
        assert record["stream_key"] == shown and record["summary"] == "1 person, 1 car"
        assert record["agg_summary"] == {key or "default": {"total_count": 2,
                                                            "category_counts": {"person": 1, "car": 1},
                                                            "input_settings": {"fps": 5}}}
    # process gets the key unchanged and never the camera information
    assert [kw["stream_key"] for _, kw in seen] == [None, "", "cam-1"]
    assert all(args == (iface.post_processing_config, b"img") and set(kw) == {"stream_key", "stream_info"}
               for args, kw in seen)


class Result:
    def __init__(self, ok=True, **members):
        self.ok = ok
        self.error_message = members.pop("error_message", None)
        self.error_type = members.pop("error_type", None)
        self.processing_time = 0.25
        for name in ("usecase", "category", "summary", "insights", "metrics", "predictions"):
            setattr(self, name, name)
        for k, v in members.items():
            setattr(self, k, v)

    def is_success(self):
        return self.ok


class Processor:
    def __init__(self, answer):
        self.answer = answer

    def process(self, raw, config, input1, stream_key=None, stream_info=None):
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


@pytest.mark.parametrize("answer, expected", [
    (Result(data={"agg_summary": {"cam": 3}}), {"agg_summary": {"cam": 3}}),
    (Result(), {"agg_summary": {}}),
    (Result(data=[("agg_summary", 1)]), {"agg_summary": {}}),
    (Result(data={"other": 1}), {"agg_summary": {}}),
    (Result(ok=False, error_message="bad frame", error_type="FrameError"),
     {"error": "bad frame", "error_type": "FrameError", "status": "insight_rules_failed", "processing_time": 0.25,
      "processed_data": RAW, "stream_key": "default_stream"}),
    (Result(ok=False), {"error": None, "error_type": None, "status": "insight_rules_failed",
                        "processing_time": 0.25, "processed_data": RAW, "stream_key": "default_stream"}),
    (ValueError("library broke"), {"error": "library broke", "status": "insight_rules_failed",
                                   "processed_data": RAW, "stream_key": "default_stream"}),
])
def test_record_layouts(caplog, answer, expected):
    iface, _ = make_interface(post_processing_config={"usecase": "people_counting"})
    iface.post_processor = Processor(answer)
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    first, record = run(iface._apply_post_processing(RAW, b"img"))
    assert first is RAW
    if "status" in expected:
        assert list(record.items()) == list(expected.items())
        errors = [r for r in caplog.records if r.levelname == "ERROR"]
        text = expected["error"]
        assert [r.getMessage() for r in errors] == [f"Post-processing failed for stream default_stream: {text}"]
        assert (errors[0].exc_info is not None) == isinstance(answer, Exception)
    else:
        assert record["status"] == "success" and record["agg_summary"] == expected["agg_summary"]
        assert record["processing_time"] == 0.25 and record["summary"] == "summary"


def test_post_processing_debug_lines(caplog):
    iface, _ = make_interface()
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    caplog.clear()
    assert run(iface._apply_post_processing(RAW, b"img", None, "")) == (RAW, None)
    assert records(caplog) == [
        ("DEBUG", "Post-processing config to use: None for stream: default_stream"),
        ("DEBUG", "No post-processing configuration or custom function provided for stream: default_stream")]


def test_custom_function_error_gives_raised_record():
    def broken(raw):
        raise KeyError("k")

    iface, _ = make_interface(custom_post_processing_fn=broken)
    first, record = run(iface._apply_insight_rules(RAW, b"img", None, "s"))
    assert first is RAW and record == {"error": "'k'", "status": "insight_rules_failed", "processed_data": RAW,
                                       "stream_key": "s"}


@pytest.mark.parametrize("kwargs, name", [
    ({"stream_key": 1}, "stream_key"), ({"stream_info": "x"}, "stream_info"), ({"camera_info": []}, "camera_info"),
])
def test_post_processing_refuses_wrong_kinds_at_the_call(kwargs, name):
    iface, _ = make_interface()
    with pytest.raises(TypeError, match=name):
        iface._apply_post_processing(RAW, b"img", **kwargs)


def test_call_configuration_object_identity_and_road_reuse():
    """The caller's configuration object comes back changed in place, and a central-cache
    hit is post-processed again with the call's own configuration."""
    iface, model = make_interface()
    config = BaseConfig(usecase="people_counting", confidence_threshold=0.95,
                        alerting=AlertConfig(enable_alerting=True, category_count_threshold={"all": 0}))
    for _ in range(2):
        raw, record = run(iface.inference(b"x", apply_post_processing=True, post_processing_config=config,
                                          stream_key="s", input_hash="h"))
        assert record["summary"] == "No detections" and record["insights"] == ["Alert: all count 0 reached 0"]
    assert len(model.calls) == 1 and config.index_to_category == {0: "person", 1: "car"}


def test_frame_cache_hit_is_post_processed_with_the_call_values():
    iface, model = make_interface(post_processing_config={"usecase": "people_counting"})
    stored = {"predictions": [{"category": "car", "confidence": 0.99}]}
    iface.intelligent_cache = FrameCache("use_cache", stored)
    import numpy as np
    frame = np.zeros((2, 2, 3), np.uint8)
    raw, record = run(iface.inference(frame, apply_post_processing=True, stream_key="s",
                                      stream_info={"input_settings": {"stream_unit": "frame"}}))
    assert raw is stored and record["summary"] == "1 car" and model.calls == []
    assert record["agg_summary"]["s"]["input_settings"] == {"stream_unit": "frame"}


def test_cache_statistics_and_clearing(caplog):
    iface, _ = make_interface(post_processing_config={"usecase": "people_counting"})
    run(iface.inference(b"x", apply_post_processing=True))
    run(iface.inference(b"x", apply_post_processing=True))
    assert iface.get_post_processing_cache_stats() == {"cached_use_cases": 1, "cache_hits": 1, "cache_misses": 1}
    caplog.set_level(logging.INFO, logger=LOGGER)
    assert iface.clear_post_processing_cache() is None
    assert iface.get_post_processing_cache_stats()["cached_use_cases"] == 0
    assert records(caplog) == [("INFO", "Cleared post-processing cache")]

    class Odd:
        def get_cache_stats(self):
            return [1]

        def clear_use_case_cache(self):
            raise RuntimeError("cannot clear")

    iface.post_processor = Odd()
    caplog.clear()
    with pytest.raises(TypeError):
        iface.get_post_processing_cache_stats()
    with pytest.raises(RuntimeError, match="cannot clear"):
        iface.clear_post_processing_cache()
    assert records(caplog) == []
