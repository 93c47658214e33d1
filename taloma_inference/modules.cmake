# Every deliverable extension module, by its import path.
