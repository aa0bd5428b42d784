"""Reference for the convolution layers: torch's conv1d / conv2d on one thread.

Usage: layers_conv_ref.py <dir>. Every subdirectory of <dir> is one case:
  params.txt  key=value lines: dims (1 or 2), groups, and per axis (height then width
              for dims 2) kernel, stride, padding, dilation as comma-separated lists
  x.npy       [C, L] / [N, C, L] for dims 1, [C, H, W] / [N, C, H, W] for dims 2
  w.npy       the engine's two-axis weight [out, (C / groups) * taps], taps ordered
              channel, then kernel row, then kernel column
  b.npy       optional bias, out values
Writes y.npy into the case.
"""
import torch
import torch.nn.functional as F

from testing.reference.ref_io import ints, load, load_optional, read_params, run_all, save


def run_case(case):
    p = read_params(case)
    dims = int(p["dims"])
    groups = int(p["groups"])
    kernel = ints(p["kernel"])
    stride, padding, dilation = ints(p["stride"]), ints(p["padding"]), ints(p["dilation"])
    x = load(case, "x")
    w = load(case, "w")
    channels = x.shape[-dims - 1]
    w = w.reshape(w.shape[0], channels // groups, *kernel)
    b = load_optional(case, "b")
    if b is not None:
        b = b.reshape(-1)
    conv = F.conv1d if dims == 1 else F.conv2d
    with torch.no_grad():
        y = conv(x, w, b, stride=stride, padding=padding, dilation=dilation, groups=groups)
    save(case, "y", y)


if __name__ == "__main__":
    run_all(run_case)
