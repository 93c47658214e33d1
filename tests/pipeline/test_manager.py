"""The project-level pipeline manager."""
import types

import pytest

from taloma_common.session import Session
from taloma_inference.deployment.serving_pipeline import InferencePipeline, InferencePipelineManager

from pipeline_kit import KwRpc, app, config, ok, refused

LIST = "/v1/inference/list_serving_pipelines/"
MISSING_PROJECT = (None, "Project ID is required", "Missing project ID")


@pytest.mark.parametrize("session_attrs, argument, expected", [
    ({"project_id": "S"}, "M", "M"),
    ({"project_id": "S"}, "", "S"),
    ({"project_id": ""}, None, ""),
    ({}, None, None),
])
def test_project_id_resolution(session_attrs, argument, expected):
    rpc = KwRpc()
    session = types.SimpleNamespace(rpc=rpc, **session_attrs)
    m = InferencePipelineManager(session, argument)
    assert (m.session, m.rpc, m.project_id) == (session, rpc, expected)
    assert rpc.calls == []


def test_construction_refusals():
    with pytest.raises(AttributeError):
        InferencePipelineManager(types.SimpleNamespace(project_id="S"))
    with pytest.raises(TypeError, match="project_id"):
        InferencePipelineManager(Session(rpc=KwRpc()), project_id=7)


def test_project_read_once_at_construction():
    rpc = KwRpc()
    session = Session(rpc=rpc, project_id="S")
    m = InferencePipelineManager(session)
    session.project_id = "later"
    m.get_serving_pipelines()
    assert rpc.calls[0][2]["path"] == LIST + "S"


@pytest.mark.parametrize("cfg, expected", [
    (None, (False, "Pipeline configuration is missing")),
    (config(name="  ", apps=[]), (False, "Pipeline name is required")),
    (config(apps=[]), (False, "At least one application is required")),
    (config(apps=[app("a"), app("   "), app("")]), (False, "Application ID is required for all applications")),
    (config(apps=[app("a")]), (True, "Valid configuration")),
])
def test_validate(cfg, expected):
    if cfg is not None:
        cfg.description = ""
    assert InferencePipelineManager(Session(rpc=KwRpc()))._validate_pipeline_config(cfg) == expected


def test_create_in_the_managers_project(registries):
    rpc = KwRpc(ok({"_id": "N"}, "created"))
    m = InferencePipelineManager(Session(rpc=rpc, project_id="S"), "M")
    cfg = config(project_id="other")
    pipeline, error, message = m.create_serving_pipeline(cfg, project_id="")
    assert isinstance(pipeline, InferencePipeline) and (error, message) == (None,
                                                                             "Inference pipeline created successfully")
    assert pipeline.config is cfg and pipeline.id == "N" and cfg.id == "N"
    assert cfg.project_id == "M" and rpc.calls[0][2]["payload"]["_idProject"] == "M"
    m.create_serving_pipeline(config(), "given")
    assert rpc.calls[1][2]["payload"]["_idProject"] == "given"


@pytest.mark.parametrize("cfg, reply, expected", [
    (config(name=""), None, (None, "Pipeline name is required", "Invalid configuration")),
    (None, None, (None, "Pipeline configuration is missing", "Invalid configuration")),
    (config(), refused("duplicate"), (None, "duplicate", "Failed to create inference pipeline")),
    (config(), ConnectionError("peer down"), (None, "peer down", "Failed to save inference pipeline")),
])
def test_create_failures(cfg, reply, expected):
    rpc = KwRpc(*([reply] if reply is not None else []))
    m = InferencePipelineManager(Session(rpc=rpc, project_id="S"))
    assert m.create_serving_pipeline(cfg) == expected
    assert len(rpc.calls) == (0 if reply is None else 1)


def test_create_without_any_project():
    rpc = KwRpc()
    m = InferencePipelineManager(types.SimpleNamespace(rpc=rpc))
    assert m.create_serving_pipeline(config()) == MISSING_PROJECT
    assert rpc.calls == []


@pytest.mark.parametrize("reply, expected_message, loaded", [
    (ok({"_id": "P", "name": "n"}), "Pipeline loaded successfully", "n"),
    (ok(None), "Pipeline loaded successfully", None),
])
def test_load_by_id(reply, expected_message, loaded):
    rpc = KwRpc(reply)
    pipeline, error, message = InferencePipelineManager(Session(rpc=rpc)).get_serving_pipeline_by_id("P")
    assert (error, message) == (None, expected_message)
    assert pipeline.id == "P" and (pipeline.config.name if pipeline.config else None) == loaded
    assert rpc.calls == [("GET", (), {"path": "/v1/inference/get_serving_pipeline/P"})]


@pytest.mark.parametrize("reply, error", [
    (refused("nope"), "Failed to load inference pipeline P: Failed to load pipeline: nope"),
    (OSError("down"), "Failed to load inference pipeline P: down"),
])
def test_load_failures(reply, error):
    m = InferencePipelineManager(Session(rpc=KwRpc(reply)))
    assert m.get_serving_pipeline_by_id("P") == (None, error, "Failed to load pipeline")


def test_load_refusals():
    rpc = KwRpc()
    m = InferencePipelineManager(Session(rpc=rpc))
    assert m.get_serving_pipeline_by_id("") == (None, "Pipeline ID is required", "Invalid pipeline ID")
    with pytest.raises(TypeError, match="pipeline_id"):
        m.get_serving_pipeline_by_id(None)
    assert rpc.calls == []


@pytest.mark.parametrize("args, params", [
    ({}, {"page": 1, "limit": 10}),
    ({"search": ""}, {"page": 1, "limit": 10}),
    ({"page": 0, "limit": -3, "search": "cam"}, {"page": 0, "limit": -3, "search": "cam"}),
])
def test_listing_query(args, params):
    rpc = KwRpc()
    InferencePipelineManager(Session(rpc=rpc, project_id="S")).get_serving_pipelines(**args)
    assert rpc.calls == [("GET", (), {"path": LIST + "S", "params": params})]
    assert list(rpc.calls[0][2]["params"]) == list(params)


def test_listing_project_ids():
    rpc = KwRpc()
    m = InferencePipelineManager(types.SimpleNamespace(rpc=rpc))
    assert m.get_serving_pipelines() == MISSING_PROJECT and rpc.calls == []
    m.get_serving_pipelines(project_id="given")
    assert rpc.calls[0][2]["path"] == LIST + "given"


@pytest.mark.parametrize("reply, expected", [
    (ok(None), ([], None, "No pipelines found")),
    (ok({}), ([], None, "No pipelines found")),
    (ok({"total": 0}), ([], None, "Inference pipelines retrieved successfully")),
    (ok({"items": []}), ([], None, "Inference pipelines retrieved successfully")),
    (refused("denied"), (None, "denied", "Failed to retrieve inference pipelines")),
    (ok({"items": None}), (None, "'NoneType' object is not iterable", "Failed to retrieve inference pipelines")),
    (ok(["not", "a", "map"]), (None, "'list' object has no attribute 'get'", "Failed to retrieve inference pipelines")),
    (ConnectionError("no connection"), (None, "no connection", "Failed to retrieve inference pipelines")),
])
def test_listing_answers(capsys, reply, expected):
    m = InferencePipelineManager(Session(rpc=KwRpc(reply), project_id="S"))
    assert m.get_serving_pipelines() == expected
    assert capsys.readouterr().out == ""


def test_listing_skips_a_bad_element_with_a_warning(capsys, registries):
    items = [{"_id": "A", "name": "first", "status": "ready"}, "bad", {"id": "B", "name": "second"},
             {"applications": None}]
    m = InferencePipelineManager(Session(rpc=KwRpc(ok({"items": items}, "m")), project_id="S"))
    pipelines, error, message = m.get_serving_pipelines()
    assert (error, message) == (None, "Inference pipelines retrieved successfully")
    assert [(p.id, p.name, p.status) for p in pipelines] == [("A", "first", "ready"), ("B", "second", None)]
    assert capsys.readouterr().out.splitlines() == [
        "Warning: Failed to parse pipeline data: data must be dict, not str",
        "Warning: Failed to parse pipeline data: 'NoneType' object is not iterable"]
    assert [kw["service_id"] for _, _, kw in registries.built] == ["A", "A", "B", "B"]


@pytest.mark.parametrize("kwargs, name", [
    ({"page": True}, "page"), ({"page": 1.0}, "page"), ({"limit": None}, "limit"),
    ({"search": 3}, "search"), ({"project_id": 5}, "project_id"),
])
def test_listing_argument_kinds(kwargs, name):
    rpc = KwRpc()
    with pytest.raises(TypeError, match=name):
        InferencePipelineManager(Session(rpc=rpc, project_id="S")).get_serving_pipelines(**kwargs)
    assert rpc.calls == []
