# Every deliverable extension module, by its import path.
taloma_module(taloma_inference.deploy.server.inference.model_pool SOURCES taloma_inference/deploy/server/inference/model_pool.cpp)
taloma_module(taloma_inference.deploy.server.inference.batch_gate SOURCES taloma_inference/deploy/server/inference/batch_gate.cpp)
