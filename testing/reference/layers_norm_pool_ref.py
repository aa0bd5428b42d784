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
import torch
import torch.nn.functional as F

from testing.reference.ref_io import ints, load, load_optional, read_params, run_all, save


def flat(case, name):
    t = load_optional(case, name)
    return None if t is None else t.reshape(-1)


def run_case(case):
    p = read_params(case)
    op = p["op"]
    x = load(case, "x")
    with torch.no_grad():
        if op == "batch_norm":
            y = F.batch_norm(x, flat(case, "mean"), flat(case, "var"),
                             flat(case, "weight"), flat(case, "bias"),
                             training=False, eps=float(p["eps"]))
        elif op == "layer_norm":
            y = F.layer_norm(x, (int(p["size"]),), flat(case, "weight"),
                             flat(case, "bias"), eps=float(p["eps"]))
        elif op == "max_pool":
            y = F.max_pool2d(x, ints(p["kernel"]), ints(p["stride"]), ints(p["padding"]),
                             ints(p["dilation"]), ceil_mode=p["ceil"] == "1")
        elif op == "adaptive_max":
            y = F.adaptive_max_pool2d(x, ints(p["out"]))
        else:
            raise ValueError(f"unknown op {op}")
    save(case, "y", y)


if __name__ == "__main__":
    run_all(run_case)
