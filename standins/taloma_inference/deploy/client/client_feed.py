"""Stand-in for the client stream utilities (`ClientStreamUtils`).

Here the streamed results come from an in-process queue: whoever plays the server puts
result records with `put_result`, and `consume_result` hands them out one at a time,
answering None when nothing arrived within its time-out. `fail_next` makes the next
calls raise, as a broken connection would.
"""
from __future__ import annotations

import queue
import threading
from typing import Any, Dict, Optional


class ClientStreamUtils:
    def __init__(self, session: Any = None, service_id: Optional[str] = None):
        self.session = session
        self.service_id = service_id
        self._results: "queue.Queue[Any]" = queue.Queue()
        self._failures: "list[BaseException]" = []
        self._lock = threading.Lock()
        self.calls = 0

    def put_result(self, record: Any) -> None:
        """Queues one streamed result (any value; None and {} stand for 'nothing')."""
        self._results.put(record)

    def fail_next(self, error: BaseException, times: int = 1) -> None:
        """The next `times` calls of `consume_result` raise `error`."""
        with self._lock:
            self._failures.extend([error] * times)

    def pending(self) -> int:
        return self._results.qsize()

    def consume_result(self, timeout: float = 60) -> Optional[Dict[str, Any]]:
        """The next streamed result, or None when none arrived within `timeout` seconds."""
        with self._lock:
            self.calls += 1
            failure = self._failures.pop(0) if self._failures else None
        if failure is not None:
            raise failure
        try:
            return self._results.get(timeout=timeout)
        except queue.Empty:
            return None
