"""Reference for the normalisation and pooling layers: torch.nn.functional on one thread.

Usage: layers_norm_pool_ref.py <dir>. Every subdirectory of <dir> is one case:
  params.txt  key=value lines; op is one of
                batch_norm   eps                      (inference statistics)
                layer_norm   eps, size                (over the last axis)
                max_pool     kernel, stride, padding, dilation (height,width), ceil (0/1)
                adaptive_max out (height,width)
  x.npy       the input
  weight.npy, bias.npy, mean.npy, var.npy   the parameters the op takes (optional for
              layer_norm)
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
    path = os.path.join(case, name)
    if not os.path.exists(path):
        return None
    return torch.from_numpy(np.load(path).astype(np.float32)).reshape(-1)


def run_case(case):
    p = read_params(case)
    op = p["op"]
    x = torch.from_numpy(np.load(os.path.join(case, "x.npy")).astype(np.float32))
    with torch.no_grad():
        if op == "batch_norm":
            y = F.batch_norm(x, load(case, "mean.npy"), load(case, "var.npy"),
                             load(case, "weight.npy"), load(case, "bias.npy"),
                             training=False, eps=float(p["eps"]))
        elif op == "layer_norm":
            y = F.layer_norm(x, (int(p["size"]),), load(case, "weight.npy"),
                             load(case, "bias.npy"), eps=float(p["eps"]))
        elif op == "max_pool":
            y = F.max_pool2d(x, ints(p["kernel"]), ints(p["stride"]), ints(p["padding"]),
                             ints(p["dilation"]), ceil_mode=p["ceil"] == "1")
        elif op == "adaptive_max":
            y = F.adaptive_max_pool2d(x, ints(p["out"]))
        else:
            raise ValueError(f"unknown op {op}")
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
