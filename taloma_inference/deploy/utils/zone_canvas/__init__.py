from .zone_tool import EasyBoundaryTool, create_standalone_tool, get_usage_template, quick_boundary_tool

__all__ = ["EasyBoundaryTool", "quick_boundary_tool", "create_standalone_tool", "get_usage_template"]
