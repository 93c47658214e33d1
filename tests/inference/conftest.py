import base64
import os
import sys

import cv2
import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="session")
def jpeg():
    rng = np.random.default_rng(7)
    img = rng.integers(0, 255, (16, 24, 3), dtype=np.uint8)
    ok, buf = cv2.imencode(".jpg", img)
    assert ok
    return buf.tobytes()


@pytest.fixture(scope="session")
def jpeg_b64(jpeg):
    return base64.b64encode(jpeg).decode("ascii")
