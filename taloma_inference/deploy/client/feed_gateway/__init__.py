"""Client-side streaming: the configuration records of ``gateway_setup``, offered here."""
from .gateway_setup import (
    FileOutputConfig,
    InputConfig,
    InputType,
    KafkaOutputConfig,
    ModelInputType,
    OutputConfig,
    OutputType,
)

__all__ = [
    "FileOutputConfig",
    "InputConfig",
    "InputType",
    "KafkaOutputConfig",
    "ModelInputType",
    "OutputConfig",
    "OutputType",
]
