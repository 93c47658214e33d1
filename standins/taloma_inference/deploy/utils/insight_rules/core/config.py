"""Stand-in for the post-processing library's configuration classes.

Plain records: a `BaseConfig` holds the use case and category, the class map and the
target categories the inference interface syncs with its own, a confidence threshold and
the optional alerting, counting and tracking sections.
"""
from __future__ import annotations

from dataclasses import asdict, dataclass, field, fields
from typing import Any, Dict, List, Optional


@dataclass
class AlertConfig:
    enable_alerting: bool = False
    category_threshold: Dict[str, float] = field(default_factory=dict)
    category_triggers: List[str] = field(default_factory=list)
    category_count_threshold: Dict[str, int] = field(default_factory=dict)


@dataclass
class TrackingConfig:
    enable_tracking: bool = False
    tracking_zones: Dict[str, List[List[int]]] = field(default_factory=dict)
    crossing_lines: Dict[str, List[List[int]]] = field(default_factory=dict)


@dataclass
class ZoneConfig:
    enable_counting: bool = False
    identification_keys: List[str] = field(default_factory=lambda: ["category"])


_SECTIONS = {"alerting": AlertConfig, "tracking": TrackingConfig, "counting": ZoneConfig}


@dataclass
class BaseConfig:
    usecase: str = ""
    category: str = "general"
    confidence_threshold: float = 0.5
    index_to_category: Optional[Dict[Any, str]] = None
    target_categories: Optional[List[str]] = None
    map_index_to_category: bool = False
    alerting: Optional[AlertConfig] = None
    counting: Optional[ZoneConfig] = None
    tracking: Optional[TrackingConfig] = None

    def to_dict(self) -> Dict[str, Any]:
        return asdict(self)

    @classmethod
    def from_dict(cls, data: Dict[str, Any]) -> "BaseConfig":
        if not isinstance(data, dict):
            raise ValueError("Input data must be a dictionary")
        known = {f.name for f in fields(cls)}
        unknown = sorted(set(data) - known)
        if unknown:
            raise ValueError(f"Unknown configuration keys: {', '.join(map(str, unknown))}")
        values = dict(data)
        for key, section in _SECTIONS.items():
            if isinstance(values.get(key), dict):
                values[key] = section(**values[key])
        return cls(**values)
