"""Reference for data movement, activations, softmax and the element-wise sum.

Usage: tensor_ops_ref.py <dir>. Each subdirectory of <dir> is one case: op.txt holds the
operation and its integer arguments, x.npy (and y.npy for two operands) the inputs; the
result is written to out.npy.
  relu | leaky_relu | gelu | sigmoid | silu | tanh | softmax      x
  permute p0 p1 ...                     x
  transpose d1 d2                       x
  pad left right top bottom             x (zeros around the last two axes)
  concat axis                           x, y
  add                                   x, y  (out = y + x)
Activations are evaluated in float32, as the engine does, with torch's exact GELU (erf).
"""

import torch
import torch.nn.functional as F

from testing.reference.npy_cases import case_dirs, load, read_op, root_from_argv, save

UNARY = {
    "relu": torch.relu,
    "leaky_relu": lambda x: F.leaky_relu(x, 0.01),
    "gelu": lambda x: F.gelu(x, approximate="none"),
    "sigmoid": torch.sigmoid,
    "silu": F.silu,
    "tanh": torch.tanh,
    "softmax": lambda x: torch.softmax(x, dim=-1),
}


def run(op, args, case):
    x = torch.from_numpy(load(case, "x"))
    if op in UNARY:
        return UNARY[op](x)
    if op == "permute":
        return x.permute(*args)
    if op == "transpose":
        return x.transpose(args[0], args[1])
    if op == "pad":
        left, right, top, bottom = args
        if x.dim() == 1:
            return F.pad(x, (left, right))
        return F.pad(x, (left, right, top, bottom))
    if op == "concat":
        return torch.cat([x, torch.from_numpy(load(case, "y"))], dim=args[0])
    if op == "add":
        return torch.from_numpy(load(case, "y")) + x
    raise SystemExit("unknown op %r in %s" % (op, case))


def main():
    torch.set_num_threads(1)
    for case in case_dirs(root_from_argv()):
        words = read_op(case)
        save(case, "out", run(words[0], [int(w) for w in words[1:]], case).contiguous().numpy())


if __name__ == "__main__":
    main()
