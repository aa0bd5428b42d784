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
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F


def read_params(case):
    params = {}
    with open(os.path.join(case, "params.txt")) as f:
        for line in f:
            line = line.strip()
            if line:
                key, value = line.split("=", 1)
                params[key] = value
    return params


def ints(text):
    return tuple(int(v) for v in text.split(","))


def load(case, name):
    return torch.from_numpy(np.load(os.path.join(case, name)).astype(np.float32))


def run_case(case):
    p = read_params(case)
    dims = int(p["dims"])
    groups = int(p["groups"])
    kernel = ints(p["kernel"])
    stride, padding, dilation = ints(p["stride"]), ints(p["padding"]), ints(p["dilation"])
    x = load(case, "x.npy")
    w = load(case, "w.npy")
    channels = x.shape[-dims - 1]
    w = w.reshape(w.shape[0], channels // groups, *kernel)
    b_path = os.path.join(case, "b.npy")
    b = load(case, "b.npy").reshape(-1) if os.path.exists(b_path) else None
    conv = F.conv1d if dims == 1 else F.conv2d
    with torch.no_grad():
        y = conv(x, w, b, stride=stride, padding=padding, dilation=dilation, groups=groups)
    np.save(os.path.join(case, "y.npy"), y.numpy().astype(np.float32))


def main():
    torch.set_num_threads(1)
    root = sys.argv[1]
    for name in sorted(os.listdir(root)):
        case = os.path.join(root, name)
        if os.path.isdir(case):
            run_case(case)


if __name__ == "__main__":
    main()
