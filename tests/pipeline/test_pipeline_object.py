"""The pipeline object: construction, load by id, save, validation and accessors."""
import gc
import types
import weakref

import pytest

from taloma_common.session import Session
from taloma_inference.deployment import serving_pipeline as sp
from taloma_inference.deployment.serving_pipeline import InferencePipeline, InferencePipelineConfig

from pipeline_kit import KwRpc, app, config, ok, refused

GET = "/v1/inference/get_serving_pipeline/"


def service_ids(registries):
    return [(name, kw["service_id"]) for name, _, kw in registries.built]


def test_session_alone_builds_an_empty_pipeline(session, rpc, registries):
    p = InferencePipeline(session)
    assert rpc.calls == []
    assert (p.id, p.name, p.description, p.status, p.config) == (None, "", "", None, None)
    assert p.applications == [] and p.aggregators == [] and p.deployment_ids == []
    p.applications.append(1)
    assert p.applications == []  # a fresh list each time, changing it changes nothing
    assert p.session is session and p.rpc is rpc
    assert registries.built == [("CameraManager", session, {"service_id": None}),
                                ("StreamingGatewayManager", session, {"service_id": None})]
    assert p.save() == (None, "No pipeline configuration to save", "Missing configuration")
    assert p._validate_pipeline_config() == (False, "Pipeline configuration is missing")


def test_ids_given_at_construction(session, rpc, registries):
    assert InferencePipeline(session, pipeline_id="").id == ""
    p = InferencePipeline(session, config=config(id=None), pipeline_id="P")
    assert rpc.calls == []  # a config with an id given: nothing is loaded
    assert p.id is None and p._pipeline_id == "P"
    assert service_ids(registries)[-2:] == [("CameraManager", None), ("StreamingGatewayManager", None)]


@pytest.mark.parametrize("bad", [3, True, type("Text", (str,), {})("P")])
def test_pipeline_id_kind_is_checked_first(session, rpc, bad):
    with pytest.raises(TypeError, match="pipeline_id"):
        InferencePipeline(session, pipeline_id=bad)
    assert rpc.calls == []


def test_session_without_rpc_fails_construction():
    with pytest.raises(AttributeError):
        InferencePipeline(object())


@pytest.mark.parametrize("reply, expect_id, expect_config, service", [
    (ok({"_id": "P", "name": "n", "status": "ready"}), "P", "n", "P"),
    (ok({"name": "n"}), None, "n", None),  # a record without ids: the config decides the id
    (ok({}), "P", None, "P"),
    (ok(None), "P", None, "P"),
])
def test_load_by_id(session, rpc, registries, reply, expect_id, expect_config, service):
    rpc.replies.append(reply)
    p = InferencePipeline(session, pipeline_id="P")
    assert rpc.calls == [("GET", (), {"path": GET + "P"})]
    assert p.id == expect_id and p._pipeline_id == "P"
    assert (p.config.name if p.config is not None else None) == expect_config
    assert service_ids(registries)[-1] == ("StreamingGatewayManager", service)


@pytest.mark.parametrize("reply, cause", [
    (refused("not found"), "Failed to load pipeline: not found"),
    (RuntimeError("peer down"), "peer down"),
    (ok({"applications": None}), "'NoneType' object is not iterable"),
])
def test_load_failures_raise_the_general_error(session, rpc, registries, reply, cause):
    rpc.replies.append(reply)
    with pytest.raises(Exception) as err:
        InferencePipeline(session, pipeline_id="P")
    assert type(err.value) is Exception
    assert str(err.value) == "Failed to load inference pipeline P: " + cause


def test_load_failure_from_handle_response_shape(session, rpc, monkeypatch):
    monkeypatch.setattr(sp, "handle_response", lambda *a: (None, None))
    with pytest.raises(Exception, match="^Failed to load inference pipeline P: not enough values to unpack"):
        InferencePipeline(session, pipeline_id="P")


def test_load_lets_an_interrupt_through(session, rpc):
    rpc.replies.append(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        InferencePipeline(session, pipeline_id="P")


def test_load_from_id_refuses_none(session):
    with pytest.raises(TypeError, match="pipeline_id"):
        InferencePipeline(session)._load_from_id(None)


def test_registries_rebuilt_at_exactly_the_four_points(session, rpc, registries):
    rpc.replies += [ok({"_id": "P"}), ok({"_id": "N"}), ok({"_id": "P", "status": "ready"})]
    p = InferencePipeline(session, pipeline_id="P")
    assert len(registries.built) == 4  # after the load, and at the end of construction
    p.config = config(project_id="proj")
    assert service_ids(registries)[-2:] == [("CameraManager", None), ("StreamingGatewayManager", None)]
    p.save()
    assert service_ids(registries)[-1] == ("StreamingGatewayManager", "N")
    count = len(registries.built)
    p.get_details()  # replaces the config without rebuilding
    assert p.id == "P" and len(registries.built) == count
    p.config = None
    assert p.id == "N"  # _pipeline_id again, from the save
    assert service_ids(registries)[-1] == ("StreamingGatewayManager", "N")


def test_save_sends_the_record_and_adopts_the_new_id(session, rpc, registries):
    cfg = config(project_id="proj")
    p = InferencePipeline(session, config=cfg)
    rpc.replies.append(ok({"_id": "N", "name": "pipe"}, "created"))
    assert p.save() == ({"_id": "N", "name": "pipe"}, None, "Inference pipeline created successfully")
    assert rpc.calls == [("POST", (), {
        "path": "/v1/inference/serving_pipeline", "headers": {"Content-Type": "application/json"},
        "payload": {"name": "pipe", "description": "desc",
                    "applications": [{"_idApplication": "app1", "applicationVersion": "v1"}],
                    "_idProject": "proj"}})]
    assert (cfg.id, p._pipeline_id, p.id) == ("N", "N", "N")
    assert service_ids(registries)[-2:] == [("CameraManager", "N"), ("StreamingGatewayManager", "N")]
    p.save()  # always creates: the second request carries the id
    assert rpc.calls[-1][2]["payload"]["_id"] == "N"


@pytest.mark.parametrize("reply", [ok({"name": "x"}), ok({"_id": ""}), ok(None), ok({})])
def test_save_without_an_id_in_the_reply(session, rpc, registries, reply):
    p = InferencePipeline(session, config=config(project_id="proj"))
    built = len(registries.built)
    rpc.replies.append(reply)
    result, error, message = p.save()
    assert (result, error, message) == (reply["data"], None, "Inference pipeline created successfully")
    assert p.id is None and len(registries.built) == built


@pytest.mark.parametrize("cfg, arg, session_project, expected", [
    (config(name="   "), None, "S", (None, "Pipeline name is required", "Invalid configuration")),
    (config(apps=[]), None, "S", (None, "At least one application is required", "Invalid configuration")),
    (config(apps=[app(), app("  ")]), None, "S",
     (None, "Application ID is required for all applications", "Invalid configuration")),
    (config(), "", None, (None, "Project ID is required", "Missing project ID")),
    (config(project_id=""), None, "", (None, "Project ID is required", "Missing project ID")),
])
def test_save_fixed_answers_send_nothing(rpc, cfg, arg, session_project, expected):
    p = InferencePipeline(Session(rpc=rpc, project_id=session_project), config=cfg)
    before = cfg.project_id
    assert p.save(arg) == expected
    assert rpc.calls == [] and cfg.project_id == before


@pytest.mark.parametrize("arg, cfg_project, session_project, expected", [
    ("A", "C", "S", "A"),
    (None, "C", "S", "C"),
    ("", "", "S", "S"),
    (None, None, "S", "S"),
])
def test_save_project_id_resolution(rpc, arg, cfg_project, session_project, expected):
    cfg = config(project_id=cfg_project)
    InferencePipeline(Session(rpc=rpc, project_id=session_project), config=cfg).save(project_id=arg)
    assert rpc.calls[0][2]["payload"]["_idProject"] == expected and cfg.project_id == expected


def test_save_with_a_session_that_has_no_project_member(rpc):
    p = InferencePipeline(types.SimpleNamespace(rpc=rpc), config=config())
    assert p.save() == (None, "Project ID is required", "Missing project ID")


@pytest.mark.parametrize("reply, expected", [
    (refused("duplicate name"), (None, "duplicate name", "Failed to create inference pipeline")),
    (ConnectionError("peer down"), (None, "peer down", "Failed to save inference pipeline")),
])
def test_save_failures_keep_the_project_id(rpc, reply, expected):
    cfg = config()
    p = InferencePipeline(Session(rpc=rpc, project_id="S"), config=cfg)
    rpc.replies.append(reply)
    assert p.save() == expected
    assert cfg.project_id == "S" and p.id is None


def test_save_refuses_a_non_text_project_id(session, rpc):
    with pytest.raises(TypeError, match="project_id"):
        InferencePipeline(session, config=config()).save(5)
    assert rpc.calls == []


def test_accessors_read_and_write_the_config(session, registries):
    cfg = config(apps=[app("a", deployment_id="D"), app("b"), app("c", deployment_id=""), app("d", deployment_id="D")],
                 status="ready")
    p = InferencePipeline(session, config=cfg)
    assert p.applications is cfg.applications and p.deployment_ids == ["D", "D"]
    assert p.status == "ready"
    p.name = "renamed"
    p.description = ""
    new_apps = [app("z")]
    p.applications = new_apps
    p.aggregators = []
    assert (cfg.name, cfg.description, cfg.applications, cfg.aggregators) == ("renamed", "", new_apps, [])
    assert p.applications is new_apps
    cfg.aggregators = None
    assert p.aggregators is None


@pytest.mark.parametrize("accessor, value", [
    ("name", None), ("name", 3), ("description", b"x"), ("applications", (1,)), ("aggregators", None),
])
def test_accessor_writes_check_kinds_also_without_config(session, accessor, value):
    for p in (InferencePipeline(session), InferencePipeline(session, config=config())):
        with pytest.raises(TypeError, match="value"):
            setattr(p, accessor, value)


def test_writes_without_config_are_ignored(session):
    p = InferencePipeline(session)
    p.name = "x"
    p.applications = [app()]
    assert (p.name, p.applications, p.config) == ("", [], None)


@pytest.mark.parametrize("field, value, accessor", [
    ("id", 5, "id"), ("name", 5, "name"), ("status", ["x"], "status"), ("applications", (1,), "applications"),
])
def test_reads_of_fields_of_another_kind_raise(session, field, value, accessor):
    cfg = config()
    p = InferencePipeline(session, config=cfg)
    setattr(cfg, field, value)
    with pytest.raises(TypeError):
        getattr(p, accessor)
    with pytest.raises(AttributeError):
        p.id = "x"  # not writable


def test_pipeline_in_a_cycle_is_collected():
    class Marker:
        pass

    marker = Marker()
    marker.pipeline = InferencePipeline(types.SimpleNamespace(rpc=KwRpc(), marker=marker))
    probe = weakref.ref(marker)
    del marker
    gc.collect()
    assert probe() is None
