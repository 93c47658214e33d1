"""Stand-in for the platform's frame comparator (structural similarity of two frames).

Not part of the product. Scores two BGR frames with a single-scale SSIM on a
downscaled grey image; a verdict is similar when the score reaches the threshold.
"""

import cv2
import numpy as np

_C1 = (0.01 * 255) ** 2
_C2 = (0.03 * 255) ** 2
_MAX_SIDE = 320


def _grey(frame):
    img = np.asarray(frame)
    if img.ndim == 3 and img.shape[2] == 3:
        img = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)
    elif img.ndim == 3:
        img = img[:, :, 0]
    h, w = img.shape[:2]
    scale = _MAX_SIDE / max(h, w)
    if scale < 1.0:
        img = cv2.resize(img, (max(1, round(w * scale)), max(1, round(h * scale))),
                         interpolation=cv2.INTER_AREA)
    return img.astype(np.float64)


def ssim_score(reference, current):
    a = _grey(reference)
    b = _grey(current)
    if a.shape != b.shape:
        b = cv2.resize(b, (a.shape[1], a.shape[0]), interpolation=cv2.INTER_AREA)
    blur = lambda x: cv2.GaussianBlur(x, (7, 7), 1.5)
    mu_a, mu_b = blur(a), blur(b)
    var_a = blur(a * a) - mu_a * mu_a
    var_b = blur(b * b) - mu_b * mu_b
    cov = blur(a * b) - mu_a * mu_b
    num = (2 * mu_a * mu_b + _C1) * (2 * cov + _C2)
    den = (mu_a * mu_a + mu_b * mu_b + _C1) * (var_a + var_b + _C2)
    return float(np.mean(num / den))


class SSIMComparator:
    def __init__(self, threshold=0.95):
        self.threshold = float(threshold)

    def compare(self, reference, current, stream_key=None):
        """Answers (similar, score); the score is in [-1, 1], higher is more alike."""
        if reference is None or current is None:
            return False, 0.0
        score = ssim_score(reference, current)
        return score >= self.threshold, score
