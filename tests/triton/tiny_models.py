"""Tiny PyTorch models for the Triton tests (importable, so full pickles can load)."""
import torch


class ChannelMean(torch.nn.Module):
    """(N, 3, H, W) -> (N, 3): each channel's mean, times a learnable scale of 1."""

    def __init__(self):
        super().__init__()
        self.scale = torch.nn.Parameter(torch.ones(1))

    def forward(self, x):
        return x.mean(dim=(2, 3)) * self.scale


def torchscript_bytes(tmp_path):
    path = tmp_path / "scripted.pt"
    torch.jit.script(ChannelMean().eval()).save(str(path))
    return path.read_bytes()


def pickled_bytes(tmp_path):
    path = tmp_path / "pickled.pt"
    torch.save(ChannelMean(), str(path))
    return path.read_bytes()


def state_dict_bytes(tmp_path):
    path = tmp_path / "weights.pt"
    torch.save(ChannelMean().state_dict(), str(path))
    return path.read_bytes()
