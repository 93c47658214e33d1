"""Stand-in for the post-processing library (`insight_rules`).

Small but working: for detection-style model output (a list of maps with a category and
a confidence, or a map holding such a list under "predictions") it keeps the detections
above the configuration's confidence threshold and among its target categories, counts
them per category and reports a summary, count alerts, metrics and an aggregated summary
per stream. Built without arguments it is handed a configuration on every `process`
call and answers a result object; built with a configuration it takes one value and
answers a map holding "processed_data".
"""
from __future__ import annotations

import json
import time
from typing import Any, Dict, List, Optional

from .core.config import AlertConfig, BaseConfig, TrackingConfig, ZoneConfig

# use case -> default category
USE_CASES = {
    "object_detection": "general",
    "people_counting": "general",
    "vehicle_monitoring": "traffic",
    "ppe_compliance": "safety",
}

TEMPLATES = {
    "people_counting": {"usecase": "people_counting", "category": "general",
                        "target_categories": ["person"]},
    "vehicle_monitoring": {"usecase": "vehicle_monitoring", "category": "traffic",
                           "target_categories": ["car", "truck", "bus", "motorcycle"]},
}


class ProcessingResult:
    """What `PostProcessor.process` answers when it is handed a configuration."""

    def __init__(self, success: bool, usecase: str = "", category: str = "", summary: str = "",
                 insights: Optional[List[str]] = None, metrics: Optional[Dict[str, Any]] = None,
                 predictions: Optional[List[Any]] = None, data: Any = None,
                 error_message: Optional[str] = None, error_type: Optional[str] = None,
                 processing_time: float = 0.0):
        self._success = success
        self.usecase = usecase
        self.category = category
        self.summary = summary
        self.insights = insights if insights is not None else []
        self.metrics = metrics if metrics is not None else {}
        self.predictions = predictions if predictions is not None else []
        self.data = data
        self.error_message = error_message
        self.error_type = error_type
        self.processing_time = processing_time

    def is_success(self) -> bool:
        return self._success


class _UseCase:
    def __init__(self, usecase: str, category: str):
        self.usecase = usecase
        self.category = category


def _detections(value: Any) -> Optional[List[Any]]:
    if isinstance(value, list):
        return value
    if isinstance(value, dict):
        for key in ("predictions", "model_result"):
            if key in value:
                return _detections(value[key])
    return None


class PostProcessor:
    def __init__(self, config: Optional[BaseConfig] = None, index_to_category: Optional[Dict[Any, str]] = None,
                 map_index_to_category: bool = False):
        self.config = config
        self.index_to_category = dict(index_to_category or {})
        self.map_index_to_category = bool(map_index_to_category)
        self._use_case_cache: Dict[tuple, _UseCase] = {}
        self._cache_hits = 0
        self._cache_misses = 0

    def create_config(self, usecase: str, category: str = "general", **kwargs: Any) -> BaseConfig:
        if usecase not in USE_CASES:
            raise ValueError(f"Unknown use case: {usecase}")
        return BaseConfig.from_dict({"usecase": usecase, "category": category, **kwargs})

    def get_cache_stats(self) -> Dict[str, int]:
        return {"cached_use_cases": len(self._use_case_cache), "cache_hits": self._cache_hits,
                "cache_misses": self._cache_misses}

    def clear_use_case_cache(self) -> None:
        self._use_case_cache.clear()

    def process(self, data: Any, config: Optional[BaseConfig] = None, input_bytes: Any = None,
                stream_key: Optional[str] = None, stream_info: Optional[Dict[str, Any]] = None):
        if config is not None:
            return self._run(data, config, stream_key, stream_info)
        if self.config is None:
            raise ValueError("PostProcessor was built without a configuration")
        result = self._run(data, self.config, stream_key, stream_info)
        if not result.is_success():
            return {"status": "failed", "error": result.error_message, "processed_data": data}
        return {"status": "success", "processed_data": {
            "summary": result.summary, "insights": result.insights, "metrics": result.metrics,
            "predictions": result.predictions, "agg_summary": result.data["agg_summary"]}}

    def _use_case(self, usecase: str, category: str) -> Optional[_UseCase]:
        key = (usecase, category)
        found = self._use_case_cache.get(key)
        if found is not None:
            self._cache_hits += 1
            return found
        self._cache_misses += 1
        if usecase not in USE_CASES:
            return None
        found = self._use_case_cache[key] = _UseCase(usecase, category)
        return found

    def _run(self, raw: Any, config: BaseConfig, stream_key: Optional[str],
             stream_info: Optional[Dict[str, Any]]) -> ProcessingResult:
        if not isinstance(config, BaseConfig):
            raise TypeError(f"config must be a BaseConfig, not {type(config).__name__}")
        start = time.perf_counter()
        use_case = self._use_case(config.usecase, config.category)
        if use_case is None:
            return ProcessingResult(False, config.usecase, config.category,
                                    error_message=f"Unknown use case: {config.usecase}",
                                    error_type="UseCaseNotFoundError",
                                    processing_time=time.perf_counter() - start)
        detections = _detections(raw)
        if detections is None:
            return ProcessingResult(False, config.usecase, config.category,
                                    error_message=f"Unsupported result format: {type(raw).__name__}",
                                    error_type="InvalidInputError",
                                    processing_time=time.perf_counter() - start)
        index_map = config.index_to_category or self.index_to_category
        mapping = config.map_index_to_category or self.map_index_to_category
        targets = set(config.target_categories or [])
        kept, counts = [], {}
        for det in detections:
            if not isinstance(det, dict):
                continue
            category = det.get("category")
            if mapping and index_map:
                category = index_map.get(category, index_map.get(str(category), category))
            if det.get("confidence", 0.0) < config.confidence_threshold:
                continue
            if targets and category not in targets:
                continue
            kept.append({**det, "category": category})
            counts[category] = counts.get(category, 0) + 1
        total = sum(counts.values())
        summary = ", ".join(f"{n} {c}" for c, n in counts.items()) or "No detections"
        insights = []
        alerting: Optional[AlertConfig] = config.alerting
        if alerting is not None and alerting.enable_alerting:
            for category, limit in alerting.category_count_threshold.items():
                seen = total if category == "all" else counts.get(category, 0)
                if seen >= limit:
                    insights.append(f"Alert: {category} count {seen} reached {limit}")
        key = stream_key or "default"
        agg = {key: {"total_count": total, "category_counts": dict(counts),
                     "input_settings": (stream_info or {}).get("input_settings")}}
        return ProcessingResult(True, config.usecase, config.category, summary, insights,
                                {"total_count": total, "category_counts": counts}, kept,
                                {"agg_summary": agg}, processing_time=time.perf_counter() - start)


def create_config_from_template(template: str) -> BaseConfig:
    """A template is a known template name or the JSON text of a configuration map."""
    text = template.strip()
    if text.startswith("{"):
        data = json.loads(text)
    elif text in TEMPLATES:
        data = dict(TEMPLATES[text])
    else:
        raise ValueError(f"Unknown configuration template: {template}")
    if data.get("usecase") not in USE_CASES:
        raise ValueError(f"Unknown use case: {data.get('usecase')}")
    return BaseConfig.from_dict(data)


__all__ = ["AlertConfig", "BaseConfig", "PostProcessor", "ProcessingResult", "TrackingConfig",
           "ZoneConfig", "create_config_from_template"]
