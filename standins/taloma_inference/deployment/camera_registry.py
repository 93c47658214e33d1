"""Stand-in for the platform's camera registry: the cameras and camera groups of one
service, kept by the backend and reached through the session's `rpc`.

Building a `CameraManager` sends nothing; every operation is one backend request whose
reply `handle_response` turns into (result, error, message).
"""
from dataclasses import asdict, dataclass, field
from urllib.parse import quote

from taloma_common.utils import handle_response


def _segment(value):
    return quote(str(value), safe="")


@dataclass
class StreamSettings:
    """Stream settings of a camera or a group's defaults; 0 means not set."""
    fps: int = 0
    video_quality: int = 0
    width: int = 0
    height: int = 0

    @classmethod
    def from_dict(cls, data):
        data = data or {}
        return cls(**{k: data.get(k, 0) or 0 for k in ("fps", "video_quality", "width", "height")})


@dataclass
class CameraGroupConfig:
    """The host's description of a camera group to create."""
    name: str
    description: str = ""
    default_stream_settings: StreamSettings = field(default_factory=StreamSettings)

    def to_dict(self):
        return asdict(self)


@dataclass
class CameraConfig:
    """The host's description of a camera to create."""
    camera_name: str
    stream_url: str
    camera_group_id: str = None
    custom_stream_settings: StreamSettings = field(default_factory=StreamSettings)

    def to_dict(self):
        return asdict(self)


@dataclass
class CameraGroup:
    id: str
    name: str
    default_stream_settings: StreamSettings = field(default_factory=StreamSettings)
    description: str = ""

    @classmethod
    def from_dict(cls, data):
        return cls(id=data.get("_id") or data.get("id"), name=data.get("name", ""),
                   default_stream_settings=StreamSettings.from_dict(data.get("defaultStreamSettings")),
                   description=data.get("description", ""))


@dataclass
class Camera:
    id: str
    camera_name: str
    stream_url: str
    camera_group_id: str = None
    custom_stream_settings: StreamSettings = field(default_factory=StreamSettings)

    @classmethod
    def from_dict(cls, data):
        return cls(id=data.get("_id") or data.get("id"), camera_name=data.get("cameraName", ""),
                   stream_url=data.get("streamUrl"), camera_group_id=data.get("_idCameraGroup"),
                   custom_stream_settings=StreamSettings.from_dict(data.get("customStreamSettings")))

    def get_effective_stream_settings(self, group_defaults):
        """The camera's own settings where set (above 0), else the group's defaults."""
        own, base = self.custom_stream_settings, group_defaults or StreamSettings()
        return StreamSettings(**{k: getattr(own, k) if getattr(own, k) > 0 else getattr(base, k)
                                 for k in ("fps", "video_quality", "width", "height")})


def _settings_body(settings):
    return {"fps": settings.fps, "videoQuality": settings.video_quality,
            "width": settings.width, "height": settings.height}


class CameraManager:
    """Camera registry bound to one service (deployment) id, None for none."""

    def __init__(self, session, service_id=None):
        self.session = session
        self.rpc = session.rpc
        self.service_id = service_id

    def _answer(self, reply, success, failure, convert):
        result, error, message = handle_response(reply, success, failure)
        if error:
            return None, error, message
        return convert(result) if result is not None else None, None, message

    def _page(self, page, limit, search, **extra):
        params = {"page": page, "limit": limit, **{k: v for k, v in extra.items() if v}}
        if search:
            params["search"] = search
        return params

    def create_camera_group(self, group):
        body = {"name": group.name, "description": group.description, "_idService": self.service_id,
                "defaultStreamSettings": _settings_body(group.default_stream_settings)}
        reply = self.rpc.post(path="/v1/inference/camera_groups", payload=body)
        return self._answer(reply, "Camera group created", "Failed to create camera group", CameraGroup.from_dict)

    def get_camera_group_by_id(self, group_id):
        reply = self.rpc.get(path="/v1/inference/camera_groups/" + _segment(group_id))
        return self._answer(reply, "Camera group retrieved", "Failed to get camera group", CameraGroup.from_dict)

    def get_camera_groups(self, page=1, limit=10, search=None):
        reply = self.rpc.get(path="/v1/inference/camera_groups/service/" + _segment(self.service_id),
                             params=self._page(page, limit, search))
        return self._answer(reply, "Camera groups retrieved", "Failed to get camera groups",
                            lambda r: [CameraGroup.from_dict(g) for g in r.get("items", [])])

    def create_camera(self, camera_config):
        body = {"cameraName": camera_config.camera_name, "streamUrl": camera_config.stream_url,
                "_idCameraGroup": camera_config.camera_group_id, "_idService": self.service_id,
                "customStreamSettings": _settings_body(camera_config.custom_stream_settings)}
        reply = self.rpc.post(path="/v1/inference/cameras", payload=body)
        return self._answer(reply, "Camera created", "Failed to create camera", Camera.from_dict)

    def get_cameras(self, page=1, limit=10, search=None, group_id=None):
        reply = self.rpc.get(path="/v1/inference/cameras/service/" + _segment(self.service_id),
                             params=self._page(page, limit, search, groupId=group_id))
        return self._answer(reply, "Cameras retrieved", "Failed to get cameras",
                            lambda r: [Camera.from_dict(c) for c in r.get("items", [])])

    def add_cameras_to_group(self, group_id, camera_configs):
        added = []
        for config in camera_configs:
            config.camera_group_id = group_id
            camera, error, message = self.create_camera(config)
            if error:
                return None, error, message
            added.append(camera)
        return added, None, "Cameras added to group"
