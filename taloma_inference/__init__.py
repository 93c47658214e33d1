"""Runtime and client toolkit of the model-deployment service.

Its modules are C++ extension modules, imported by their dotted paths (for example
taloma_inference.deploy.server.inference.model_pool); each module's docstring says what
it is for. deploy holds the serving, streaming, client, aggregation and zone-drawing
modules; deployment holds the inference pipeline management.
"""
