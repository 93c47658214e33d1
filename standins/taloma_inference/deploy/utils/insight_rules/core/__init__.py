"""Stand-in for the post-processing library's core package."""
from .config import AlertConfig, BaseConfig, TrackingConfig, ZoneConfig

__all__ = ["AlertConfig", "BaseConfig", "TrackingConfig", "ZoneConfig"]
