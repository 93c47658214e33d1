"""Stand-in for the post-processing library's application-name look-ups."""
from __future__ import annotations

from typing import Optional

# application name -> (use case, category)
APP_DEFAULTS = {
    "people_counting_app": ("people_counting", "general"),
    "vehicle_monitoring_app": ("vehicle_monitoring", "traffic"),
    "ppe_compliance_app": ("ppe_compliance", "safety"),
}


def get_usecase_from_app_name(app_name: str) -> Optional[str]:
    entry = APP_DEFAULTS.get(app_name)
    return entry[0] if entry else None


def get_category_from_app_name(app_name: str) -> Optional[str]:
    entry = APP_DEFAULTS.get(app_name)
    return entry[1] if entry else None
