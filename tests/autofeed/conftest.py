"""Fixtures for the auto-streaming tests: a small fake backend answering the registry
requests through the recording `rpc`, and the stand-in engine's steering."""
import logging
from urllib.parse import unquote

import pytest

from taloma_common.session import RecordingRpc, Session, failed, ok


class FakeBackend:
    """Gateways, camera groups and cameras of services, served to the registries."""

    def __init__(self):
        self.rpc = RecordingRpc()
        self.gateways = {}   # gateway id -> backend map, or an error text
        self.groups = {}     # service id -> list of group maps, or an error text
        self.cameras = {}    # (service id, group id) -> list of camera maps, or an error text
        self.rpc.script("GET", "/v1/inference/", self._answer)

    def gateway(self, gid, service, groups=("g1",), name=None):
        self.gateways[gid] = {"_id": gid, "name": name or "gw " + gid, "_idService": service,
                              "cameraGroupIds": list(groups)}

    def group(self, service, gid, name=None, **settings):
        self.groups.setdefault(service, []).append({"_id": gid, "name": name or "group " + gid,
                                                    "defaultStreamSettings": settings})

    def camera(self, service, group, name, url, **settings):
        self.cameras.setdefault((service, group), []).append(
            {"_id": "id-" + name, "cameraName": name, "streamUrl": url, "_idCameraGroup": group,
             "customStreamSettings": settings})

    def stream(self, gid, service, cameras=2):
        """A gateway of its own service with `cameras` RTSP cameras in one group."""
        self.gateway(gid, service, groups=[service + "-g"])
        self.group(service, service + "-g")
        for i in range(cameras):
            self.camera(service, service + "-g", f"{gid}-cam{i}", f"rtsp://10.0.0.1/{gid}/{i}")

    @staticmethod
    def _reply(value, data):
        return failed(value) if isinstance(value, str) else ok(data(value))

    def _answer(self, method, path, kwargs):
        parts = [unquote(p) for p in path.split("/")[3:]]
        params = kwargs.get("params") or {}
        if parts[0] == "streaming_gateways" and parts[1] == "service":
            items = [g for g in self.gateways.values() if isinstance(g, dict) and g["_idService"] == parts[2]]
            return ok({"items": items[:params.get("limit", 10)]})
        if parts[0] == "streaming_gateways":
            return self._reply(self.gateways.get(parts[1], "Gateway not found"), lambda g: g)
        if parts[0] == "camera_groups":
            return self._reply(self.groups.get(parts[2], []), lambda gs: {"items": gs[:params["limit"]]})
        if parts[0] == "cameras":
            found = self.cameras.get((parts[2], params.get("groupId")), [])
            return self._reply(found, lambda cs: {"items": cs[:params["limit"]]})
        return failed("unknown path " + path)


@pytest.fixture
def backend():
    return FakeBackend()


@pytest.fixture
def session(backend):
    return Session(rpc=backend.rpc)


@pytest.fixture(scope="session")
def af():
    from taloma_inference.deploy.client.autofeed import autofeed
    return autofeed


@pytest.fixture(scope="session")
def afs():
    from taloma_inference.deploy.client.autofeed import autofeed_support
    return autofeed_support


@pytest.fixture
def engine():
    """The stand-in streaming engine, its steering reset around each test."""
    from taloma_inference.deploy.client.feed_gateway import StreamingGateway
    StreamingGateway.behaviours.clear()
    StreamingGateway.release.clear()
    yield StreamingGateway
    StreamingGateway.release.set()
    StreamingGateway.behaviours.clear()


@pytest.fixture
def logged(caplog):
    caplog.set_level(logging.DEBUG)

    def lines(level=None):
        return [r.getMessage() for r in caplog.records if level is None or r.levelname == level]
    return lines
