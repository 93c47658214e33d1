import cv2
import numpy as np



def make_scene(seed, shift=0, size=(240, 320)):
    """A smooth synthetic frame with a few discs and a bright block moved by `shift`."""
    h, w = size
    y, x = np.mgrid[0:h, 0:w]
    img = np.empty((h, w, 3), np.uint8)
    img[..., 0] = x * 200 // w + 20
    img[..., 1] = y * 200 // h + 20
    img[..., 2] = (np.sin((x + seed * 30) / 23.0 + y / (9.0 + seed)) * 60 + 120).astype(np.uint8)
    if seed % 2 == 0:
        img = img[::-1, ::-1].copy()
    rng = np.random.default_rng(seed)
    for _ in range(6):
        c = (int(rng.integers(20, w - 20)), int(rng.integers(20, h - 20)))
        cv2.circle(img, c, int(rng.integers(10, 30)), tuple(int(v) for v in rng.integers(0, 255, 3)), -1)
    cv2.rectangle(img, (20 + shift, 50), (120 + shift, 190), (240, 240, 240), -1)
    return img


def jpeg(img, quality=90):
    ok, buf = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, quality])
    assert ok
    return buf.tobytes()


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


