"""Reference for the matrix product and the fully connected layer.

Usage: matmul_ref.py <dir>. Each subdirectory of <dir> is one case whose op.txt names it:
  matmul   a.npy [M, K], b.npy [K, N]            -> c.npy = a @ b
  linear   x.npy [..., in], w.npy [in, out],
           optional bias.npy [out]               -> y.npy = x @ w + bias
Products are formed in float64 so that the reference itself adds no rounding of note.
"""

import torch

from testing.reference.npy_cases import case_dirs, has, load, read_op, root_from_argv, save


def main():
    for case in case_dirs(root_from_argv()):
        op = read_op(case)[0]
        if op == "matmul":
            a = torch.from_numpy(load(case, "a")).double()
            b = torch.from_numpy(load(case, "b")).double()
            save(case, "c", torch.matmul(a, b).numpy())
        elif op == "linear":
            x = torch.from_numpy(load(case, "x")).double()
            w = torch.from_numpy(load(case, "w")).double()
            bias = torch.from_numpy(load(case, "bias")).double() if has(case, "bias") else None
            # torch's linear takes the weight as [out, in].
            save(case, "y", torch.nn.functional.linear(x, w.t(), bias).numpy())
        else:
            raise SystemExit("unknown op %r in %s" % (op, case))


if __name__ == "__main__":
    main()
