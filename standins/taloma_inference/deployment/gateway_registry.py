"""Stand-in for the platform's streaming-gateway registry: the backend's gateway
records and the registry of one service's gateways, reached through the session's `rpc`.

Building a `StreamingGatewayManager` or a `StreamingGateway` sends nothing; every
operation is one backend request whose reply `handle_response` turns into
(result, error, message).
"""
from dataclasses import dataclass, field
from urllib.parse import quote

from taloma_common.utils import handle_response

_BASE = "/v1/inference/streaming_gateways"


def _segment(value):
    return quote(str(value), safe="")


@dataclass
class StreamingGatewayConfig:
    """The host's description of a streaming gateway."""
    name: str
    description: str = ""
    camera_group_ids: list = field(default_factory=list)
    id_service: str = None

    def to_dict(self):
        return {"name": self.name, "description": self.description, "cameraGroupIds": list(self.camera_group_ids),
                "_idService": self.id_service}


def _answer(reply, success, failure):
    result, error, message = handle_response(reply, success, failure)
    return (None, error, message) if error else (result, None, message)


class StreamingGateway:
    """The backend record of one gateway, named by its id."""

    def __init__(self, session, gateway_id=None, data=None):
        self.session = session
        self.rpc = session.rpc
        self.id = gateway_id
        self.config = None
        self._adopt(data or {})

    def _adopt(self, data):
        self.id = data.get("_id", self.id)
        self.name = data.get("name")
        self.id_service = data.get("_idService")
        self.camera_group_ids = list(data.get("cameraGroupIds") or [])
        self.status = data.get("status")

    def _path(self, suffix=""):
        return f"{_BASE}/{_segment(self.id)}{suffix}"

    def update(self):
        body = self.config.to_dict() if self.config is not None else {}
        return _answer(self.rpc.put(path=self._path(), payload=body),
                       "Streaming gateway updated", "Failed to update streaming gateway")

    def delete(self, force=False):
        return _answer(self.rpc.put(path=self._path("/delete"), params={"force": "true" if force else "false"}),
                       "Streaming gateway deleted", "Failed to delete streaming gateway")

    def add_camera_groups(self, camera_group_ids):
        return _answer(self.rpc.put(path=self._path("/camera_groups/add"), payload={"cameraGroupIds": camera_group_ids}),
                       "Camera groups added", "Failed to add camera groups")

    def remove_camera_groups(self, camera_group_ids):
        return _answer(self.rpc.put(path=self._path("/camera_groups/remove"),
                                    payload={"cameraGroupIds": camera_group_ids}),
                       "Camera groups removed", "Failed to remove camera groups")


class StreamingGatewayManager:
    """The gateways of one service (deployment), None for none."""

    def __init__(self, session, service_id=None):
        self.session = session
        self.rpc = session.rpc
        self.service_id = service_id

    def _record(self, data):
        return StreamingGateway(self.session, gateway_id=data.get("_id"), data=data)

    def create_feed_gateway(self, gateway_config):
        body = gateway_config.to_dict()
        body["_idService"] = body.get("_idService") or self.service_id
        result, error, message = _answer(self.rpc.post(path=_BASE, payload=body),
                                         "Streaming gateway created", "Failed to create streaming gateway")
        return (self._record(result) if result else None), error, message

    def get_feed_gateway_by_id(self, gateway_id):
        result, error, message = _answer(self.rpc.get(path=f"{_BASE}/{_segment(gateway_id)}"),
                                         "Streaming gateway retrieved", "Failed to get streaming gateway")
        return (self._record(result) if result else None), error, message

    def get_streaming_gateways(self, page=1, limit=10, search=None):
        params = {"page": page, "limit": limit}
        if search:
            params["search"] = search
        result, error, message = _answer(
            self.rpc.get(path=f"{_BASE}/service/{_segment(self.service_id)}", params=params),
            "Streaming gateways retrieved", "Failed to get streaming gateways")
        if error:
            return None, error, message
        return [self._record(g) for g in (result or {}).get("items", [])], None, message
