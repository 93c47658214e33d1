import pytest


@pytest.fixture
def calls(gs, monkeypatch):
    """Records every constructor call of the library classes, keywords in order."""
    seen = []
    for name in ("AlertingConfig", "TrackingConfig", "CountingConfig", "PostProcessingConfig"):
        cls = getattr(gs, name)
        original = cls.__init__

        def wrapped(self, *args, __name=name, __original=original, **kwargs):
            seen.append((__name, args, list(kwargs.items())))
            __original(self, *args, **kwargs)

        monkeypatch.setattr(cls, "__init__", wrapped)
    return seen


def test_module_binds_the_library_classes(gs):
    from taloma_inference.deploy.utils.insight_rules.core import config
    assert (gs.PostProcessingConfig, gs.AlertingConfig, gs.TrackingConfig, gs.CountingConfig) == (
        config.BaseConfig, config.AlertConfig, config.TrackingConfig, config.ZoneConfig)


def test_detection_preset_calls(gs, calls):
    result = gs.create_detection_post_processing_config()
    (a, c, p) = calls
    assert a == ("AlertingConfig", (), [("enable_alerting", True), ("category_threshold", {"all": 0.6}),
                                        ("category_triggers", None)])
    assert c == ("CountingConfig", (), [("enable_counting", True), ("identification_keys", ["category"])])
    assert p[0] == "PostProcessingConfig" and [k for k, _ in p[2]] == [
        "map_index_to_category", "index_to_category", "alerting", "counting"]
    assert dict(p[2])["map_index_to_category"] is False and dict(p[2])["index_to_category"] is None
    assert result.alerting.category_count_threshold == {}  # left as the library made it


def test_detection_preset_arguments(gs, calls):
    triggers = ["person"]
    r = gs.create_detection_post_processing_config(1, False, False, True, {0: "person"}, triggers, 5)
    kw = dict(calls[0][2])
    assert kw["category_threshold"] == {"all": 1.0} and type(kw["category_threshold"]["all"]) is float
    assert kw["enable_alerting"] is False and kw["category_triggers"] is triggers
    assert r.alerting.category_count_threshold == {"all": 5}
    assert dict(calls[1][2])["enable_counting"] is False
    assert r.map_index_to_category is True and r.index_to_category == {0: "person"}
    assert gs.create_detection_post_processing_config(count_threshold=0).alerting.category_count_threshold == {}
    assert gs.create_detection_post_processing_config(count_threshold=-2).alerting.category_count_threshold == {
        "all": -2}
    one, two = gs.create_detection_post_processing_config(), gs.create_detection_post_processing_config()
    one.alerting.category_threshold["all"] = 0.1
    one.counting.identification_keys.append("x")
    assert two.alerting.category_threshold == {"all": 0.6} and two.counting.identification_keys == ["category"]


def test_tracking_preset_calls(gs, calls):
    zones = {"door": [[0, 0], [5, 5]]}
    r = gs.create_tracking_post_processing_config(tracking_zones=zones)
    names = [c[0] for c in calls]
    assert names == ["AlertingConfig", "TrackingConfig", "CountingConfig", "PostProcessingConfig"]
    assert calls[1][2] == [("enable_tracking", True), ("tracking_zones", zones), ("crossing_lines", None)]
    assert calls[1][2][1][1] is zones
    assert calls[2][2] == [("enable_counting", True), ("identification_keys", ["track_id"])]
    assert [k for k, _ in calls[3][2]] == ["map_index_to_category", "index_to_category", "alerting", "tracking",
                                           "counting"]
    assert r.tracking.tracking_zones is zones


def test_security_preset_calls(gs, calls):
    lines = {"entry": [[0, 1], [2, 3]]}
    r = gs.create_security_post_processing_config(person_confidence_threshold=1, entrance_lines=lines)
    assert calls[0][2] == [("enable_alerting", True),
                           ("category_threshold", {"person": 1.0, "car": 0.7, "truck": 0.7, "all": 0.6}),
                           ("category_count_threshold", {"person": 5}), ("category_triggers", ["person"])]
    assert list(calls[0][2][1][1]) == ["person", "car", "truck", "all"]
    assert calls[1][2] == [("enable_tracking", True), ("tracking_zones", None), ("crossing_lines", lines)]
    assert calls[2][2] == [("enable_counting", True), ("identification_keys", ["track_id"])]
    assert [(k, v) for k, v in calls[3][2][:2]] == [
        ("map_index_to_category", True), ("index_to_category", {0: "person", 1: "car", 2: "truck", 3: "bus",
                                                                 4: "motorcycle"})]
    assert r.tracking.crossing_lines is lines
    calls.clear()
    gs.create_security_post_processing_config(vehicle_confidence_threshold=0.5, alert_on_person=False,
                                              max_person_count=0)
    kw = dict(calls[0][2])
    assert kw["category_threshold"] == {"person": 0.8, "car": 0.5, "truck": 0.5, "all": 0.6}
    assert kw["category_triggers"] == [] and kw["category_count_threshold"] == {"person": 0}


@pytest.mark.parametrize("call", [
    lambda gs: gs.create_detection_post_processing_config("0.5"),
    lambda gs: gs.create_detection_post_processing_config(count_threshold=True),
    lambda gs: gs.create_detection_post_processing_config(count_threshold=1.0),
    lambda gs: gs.create_tracking_post_processing_config(None),
    lambda gs: gs.create_security_post_processing_config(vehicle_confidence_threshold="x"),
    lambda gs: gs.create_security_post_processing_config(max_person_count=5.0),
    lambda gs: gs.create_detection_post_processing_config(bogus=1),
    lambda gs: gs.create_tracking_post_processing_config(0.5, True, True, True, None, None, False, None, None, 1),
])
def test_preset_argument_kinds_fail_before_any_call(gs, calls, call):
    with pytest.raises(TypeError):
        call(gs)
    assert calls == []


def test_library_failures_pass_through(gs, monkeypatch):
    def refuse(self, **kwargs):
        raise RuntimeError("tracking refused")

    monkeypatch.setattr(gs.TrackingConfig, "__init__", refuse)
    with pytest.raises(RuntimeError, match="tracking refused"):
        gs.create_tracking_post_processing_config()
