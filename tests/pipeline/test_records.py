"""The pipeline records and their backend form."""
import copy
import gc
import pickle
import weakref

import pytest

from taloma_inference.deployment import serving_pipeline as sp
from taloma_inference.deployment.serving_pipeline import Aggregator, ApplicationDeployment, InferencePipelineConfig

from pipeline_kit import app, config


def test_fields_in_order_by_position_or_keyword_and_value_equality():
    by_position = Aggregator("act", "agg", "running", True, "t1", "t2")
    by_keyword = Aggregator(updated_at="t2", created_at="t1", is_running=True, status="running", id="agg",
                            action_id="act")
    assert by_position == by_keyword
    assert [by_position.action_id, by_position.id, by_position.is_running] == ["act", "agg", True]
    assert by_position != Aggregator("act", "agg", "running", False, "t1", "t2")
    assert ApplicationDeployment("a", "1") == ApplicationDeployment("a", "1", None, None)
    # equality is per type: same values under another record type are not equal
    assert ApplicationDeployment("a", "1") != Aggregator("a", "1")
    with pytest.raises(TypeError):
        hash(ApplicationDeployment("a", "1"))  # mutable, compared by value
    with pytest.raises(TypeError):
        ApplicationDeployment("a")  # application_version is required
    cfg = InferencePipelineConfig("n", "d", [app()], None, "id1")
    cfg.status = 42  # every field is freely assignable
    assert cfg.status == 42 and cfg.id == "id1"
    assert cfg == InferencePipelineConfig("n", "d", [app()], [], "id1", status=42)
    assert repr(app()) == "ApplicationDeployment(application_id='app1', application_version='v1', " \
                          "deployment_id=None, status=None)"


def test_construction_normalises_only_missing_lists():
    cfg = InferencePipelineConfig("", "", None)
    assert cfg.applications == [] and cfg.aggregators == []
    other = InferencePipelineConfig("", "", None)
    assert cfg.applications is not other.applications  # a new list each time
    kept = [1, "x"]
    assert InferencePipelineConfig("n", "d", kept).applications is kept  # entries taken as given


@pytest.mark.parametrize("record, expected", [
    (ApplicationDeployment("a", "1"), {"_idApplication": "a", "applicationVersion": "1"}),
    (ApplicationDeployment(None, None, "", ""), {"_idApplication": None, "applicationVersion": None}),
    (ApplicationDeployment("a", "1", "d", "live"),
     {"_idApplication": "a", "applicationVersion": "1", "_idDeployment": "d", "status": "live"}),
    (Aggregator("act"), {"_idAction": "act"}),
    (Aggregator("act", is_running=False), {"_idAction": "act", "isRunning": False}),
    (Aggregator(None, "", "", None, "", ""), {"_idAction": None}),
    (Aggregator("act", "g", "on", True, "c", "u"),
     {"_idAction": "act", "_id": "g", "status": "on", "isRunning": True, "createdAt": "c", "updatedAt": "u"}),
])
def test_entry_to_dict(record, expected):
    out = record.to_dict()
    assert out == expected and list(out) == list(expected)


def test_config_to_dict_key_order_and_written_rules():
    cfg = InferencePipelineConfig("  spaced  ", None, [app("a", "1")], [Aggregator("act")], "pid", "proj", "user",
                                  "ready", "c", "u")
    out = cfg.to_dict()
    assert list(out) == ["name", "description", "applications", "aggregators", "_id", "_idProject", "status",
                         "createdAt", "updatedAt"]
    assert out["name"] == "  spaced  " and out["description"] == ""
    assert out["applications"] == [{"_idApplication": "a", "applicationVersion": "1"}]
    assert out["aggregators"] == [{"_idAction": "act"}]
    assert "_idUser" not in out
    bare = InferencePipelineConfig("n", "d", [app()], [], "", user_id="u").to_dict()
    assert list(bare) == ["name", "description", "applications"]
    cfg.aggregators = None
    assert "aggregators" not in cfg.to_dict()
    assert cfg.aggregators is None  # to_dict leaves the record as it was


@pytest.mark.parametrize("name, applications, message", [
    ("   ", [app()], "Pipeline name is required"),
    ("", [], "Pipeline name is required"),
    (None, None, "Pipeline name is required"),
    ("ok", [], "At least one application is required"),
    ("ok", None, "At least one application is required"),
])
def test_config_to_dict_refuses(name, applications, message):
    cfg = InferencePipelineConfig(name, "d", [])
    cfg.applications = applications
    with pytest.raises(ValueError) as err:
        cfg.to_dict()
    assert str(err.value) == message


@pytest.mark.parametrize("data, field, expected", [
    ({"id": "x"}, "id", "x"),
    ({"_id": "", "id": "x"}, "id", "x"),
    ({"_id": "a", "id": "x"}, "id", "a"),
    ({"_id": ""}, "id", None),
    ({"id": ""}, "id", ""),
    ({"_id": 12}, "id", "12"),
    ({"_idProject": 7}, "project_id", "7"),
    ({"_idProject": ""}, "project_id", ""),
    ({"_idProject": None}, "project_id", None),
    ({"_idUser": 5}, "user_id", "5"),
    ({}, "name", ""),
    ({"name": None}, "name", None),
    ({}, "description", ""),
    ({"status": 3}, "status", 3),
    ({"createdAt": "2024-01-01T00:00:00Z"}, "created_at", "2024-01-01T00:00:00Z"),
    ({"applications": {}}, "applications", []),
    ({"applications": ""}, "applications", []),
])
def test_config_from_dict_reads(data, field, expected):
    assert getattr(InferencePipelineConfig.from_dict(data), field) == expected


@pytest.mark.parametrize("data, expected", [
    ({}, ApplicationDeployment("", "")),
    ({"_idApplication": None}, ApplicationDeployment("None", "")),
    ({"_idApplication": 5, "_idDeployment": 6, "applicationVersion": None},
     ApplicationDeployment("5", None, "6")),
    ({"_idApplication": "a", "_idDeployment": "", "status": "up"}, ApplicationDeployment("a", "", "", "up")),
])
def test_application_from_dict(data, expected):
    assert ApplicationDeployment.from_dict(data) == expected


@pytest.mark.parametrize("data, expected", [
    ({}, Aggregator("")),
    ({"_idAction": None, "id": "ignored"}, Aggregator("None")),
    ({"_idAction": 1, "_id": 2, "isRunning": 0, "createdAt": 3}, Aggregator("1", "2", None, 0, 3)),
])
def test_aggregator_from_dict(data, expected):
    assert Aggregator.from_dict(data) == expected


def test_round_trip_through_the_backend_form():
    record = {"_id": None, "id": "p1", "name": "n", "description": None, "_idUser": "u", "extra": 1,
              "_idProject": "proj", "status": "ready", "createdAt": "c", "updatedAt": "u2",
              "applications": [{"_idApplication": "a", "applicationVersion": "1", "_idDeployment": "d",
                                "unknown": True}],
              "aggregators": [{"_idAction": "act", "_id": "g", "isRunning": False}]}
    before = repr(record)
    cfg = InferencePipelineConfig.from_dict(record)
    assert repr(record) == before  # the input is left unchanged
    assert cfg.to_dict() == {
        "name": "n", "description": "",
        "applications": [{"_idApplication": "a", "applicationVersion": "1", "_idDeployment": "d"}],
        "aggregators": [{"_idAction": "act", "_id": "g", "isRunning": False}],
        "_id": "p1", "_idProject": "proj", "status": "ready", "createdAt": "c", "updatedAt": "u2"}
    assert InferencePipelineConfig.from_dict(cfg.to_dict()) == InferencePipelineConfig(
        "n", "", cfg.applications, cfg.aggregators, "p1", "proj", None, "ready", "c", "u2")


@pytest.mark.parametrize("call, data", [
    (InferencePipelineConfig.from_dict, None),
    (InferencePipelineConfig.from_dict, [("name", "x")]),
    (ApplicationDeployment.from_dict, "text"),
    (Aggregator.from_dict, None),
])
def test_from_dict_refuses_anything_but_a_map(call, data):
    with pytest.raises(TypeError, match="data"):
        call(data)


@pytest.mark.parametrize("data", [
    {"applications": None},
    {"applications": 3},
    {"aggregators": True},
    {"aggregators": ["text"]},
    {"applications": [{"_idApplication": "a"}, 5]},
    {"applications": {"key": 1}},  # a map is gone through by its keys, which are not maps
])
def test_config_from_dict_refuses_unreadable_entries(data):
    with pytest.raises(TypeError):
        InferencePipelineConfig.from_dict(data)


def test_from_dict_is_called_on_the_type_and_builds_that_type():
    class Named(InferencePipelineConfig):
        pass

    assert type(Named.from_dict({"name": "x"})) is Named
    assert "from_dict" not in dir(sp)  # a factory on the types, not a module function


class Marker:
    pass


@pytest.mark.parametrize("make", [
    lambda m: ApplicationDeployment("a", "1", status=m),
    lambda m: Aggregator("act", status=m),
    lambda m: config(status=m),
])
def test_records_in_a_cycle_are_collected(make):
    marker = Marker()
    record = make(marker)
    marker.back = record  # record -> marker -> record
    probe = weakref.ref(marker)
    del record, marker
    gc.collect()
    assert probe() is None


def test_copies_and_pickles_are_equal_field_by_field():
    application = ApplicationDeployment("a", "1", "d", "live")
    aggregator = Aggregator("act", "g", None, False, "c", "u")
    cfg = InferencePipelineConfig("n", "d", [application], [aggregator], "id1", "p", "usr", "s", "c", "u")
    for record in (application, aggregator, cfg):
        clones = [copy.copy(record), copy.deepcopy(record)]
        clones += [pickle.loads(pickle.dumps(record, p)) for p in range(2, pickle.HIGHEST_PROTOCOL + 1)]
        for clone in clones:
            assert type(clone) is type(record) and clone is not record and clone == record
            assert repr(clone) == repr(record)
    shallow, deep = copy.copy(cfg), copy.deepcopy(cfg)
    assert shallow.applications is cfg.applications and shallow.aggregators is cfg.aggregators
    assert deep.applications is not cfg.applications and deep.aggregators is not cfg.aggregators
    assert deep.applications[0] is not application and deep.aggregators[0] is not aggregator
    deep.applications[0].status = "stopped"
    assert application.status == "live" and deep != cfg


def test_a_deep_copy_keeps_shared_and_cyclic_records_shared():
    cfg = config()
    cfg.aggregators = [cfg, cfg]
    for clone in (copy.deepcopy(cfg), pickle.loads(pickle.dumps(cfg))):
        assert clone.aggregators[0] is clone and clone.aggregators[1] is clone
        assert clone.applications == cfg.applications
