"""Small helpers of the Triton tests, importable by name from any test module
(a module named "conftest" is ambiguous across test folders)."""
import io
import socket


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def image_bytes(color, size=(40, 30), mode="RGB", fmt="PNG"):
    buf = io.BytesIO()
    from PIL import Image
    Image.new(mode, size, color).save(buf, fmt)
    return buf.getvalue()
