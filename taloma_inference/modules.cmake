# Every deliverable extension module, by its import path.
taloma_module(taloma_inference.deploy.server.inference.model_pool SOURCES taloma_inference/deploy/server/inference/model_pool.cpp)
taloma_module(taloma_inference.deploy.server.inference.batch_gate SOURCES taloma_inference/deploy/server/inference/batch_gate.cpp)
taloma_module(taloma_inference.deploy.optimize.memo_store SOURCES taloma_inference/deploy/optimize/memo_store.cpp)
taloma_module(taloma_inference.deploy.optimize.transmission SOURCES taloma_inference/deploy/optimize/transmission/common.cpp taloma_inference/deploy/optimize/transmission/server.cpp taloma_inference/deploy/optimize/transmission/client.cpp taloma_inference/deploy/optimize/transmission/module.cpp)
