"""Block-level reference for the C++ tests of the DeepFilterNet building blocks.

  dfn_blocks_ref.py BLOCK DIR [key=value ...]
  dfn_blocks_ref.py batch LIST      one "BLOCK DIR key=value ..." call per line

DIR holds input.npy (and input2.npy where a block takes two inputs) and one .npy file
per parameter tensor, named by its record path with dots (conv.weight.npy,
groups.0.bias.npy, gru.layers.1.weight_hh.npy).  The result goes to DIR/expected.npy.
Blocks and their settings:
  conv_norm_act   kt kf cin cout lookahead fstride fdil act fpad tpad separable norm
  pixel_shuffle   kt kf channels separable
  complex_filter  (input = spectrum, input2 = coefficients)
  erb             log
  grouped_linear  fin fout groups
  squeezed_gru    input_size hidden layers groups output_size (-1: none) linear_relu
  vad_decoder     kt kf channels extra_blocks lookahead hidden
"""

import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dfn_ref  # noqa: E402


def load_params(d):
    root = {}
    for name in sorted(os.listdir(d)):
        if not name.endswith(".npy") or name in ("input.npy", "input2.npy", "expected.npy"):
            continue
        parts = name[:-4].split(".")
        node = root
        for i, p in enumerate(parts):
            last = i == len(parts) - 1
            key = int(p) if p.isdigit() else p
            if isinstance(node, list):
                while len(node) <= key:
                    node.append(None)
            if last:
                node[key] = np.load(os.path.join(d, name))
            else:
                nxt = parts[i + 1]
                if (node[key] if isinstance(node, list) else node.get(key)) is None:
                    node[key] = [] if nxt.isdigit() else {}
                node = node[key]
    return root


def _int(kw, k):
    return int(kw[k])


def main(argv):
    torch.set_num_threads(1)
    torch.set_grad_enabled(False)
    if argv[0] == "batch":
        with open(argv[1]) as f:
            for line in f:
                if line.strip():
                    run_one(line.split())
        return 0
    run_one(argv)
    return 0


def run_one(argv):
    block, d = argv[0], argv[1]
    kw = dict(a.split("=", 1) for a in argv[2:])
    p = load_params(d)
    x = torch.tensor(np.load(os.path.join(d, "input.npy")))
    if block == "conv_norm_act":
        act = kw["act"]
        y = dfn_ref.conv_norm_act(
            x, p, (_int(kw, "kt"), _int(kw, "kf")), _int(kw, "cin"), _int(kw, "cout"),
            _int(kw, "lookahead"), _int(kw, "fstride"), _int(kw, "fdil"),
            None if act == "none" else act, kw["fpad"] == "1", kw["tpad"] == "1",
            kw["separable"] == "1", kw["norm"] == "1")
    elif block == "pixel_shuffle":
        y = dfn_ref.conv_norm_act_pixel_shuffle(x, p, (_int(kw, "kt"), _int(kw, "kf")),
                                                _int(kw, "channels"), kw["separable"] == "1")
    elif block == "complex_filter":
        w = torch.tensor(np.load(os.path.join(d, "input2.npy")))
        y = dfn_ref.complex_filter(x, w)
    elif block == "erb":
        y = dfn_ref.erb_features(x, p["erb_matrix"], kw.get("log", "1") == "1")
    elif block == "grouped_linear":
        y = dfn_ref.grouped_linear(x, p, _int(kw, "fin"), _int(kw, "fout"), _int(kw, "groups"))
    elif block == "squeezed_gru":
        out = _int(kw, "output_size")
        g = dfn_ref.SqueezedGruRef(p, _int(kw, "input_size"), _int(kw, "hidden"), _int(kw, "layers"),
                                   _int(kw, "groups"), None if out < 0 else out,
                                   kw.get("linear_relu", "1") == "1")
        y = g(x)
    elif block == "vad_decoder":
        vad = {"kernel": (_int(kw, "kt"), _int(kw, "kf")), "channels": _int(kw, "channels"),
               "extra_blocks": _int(kw, "extra_blocks"), "lookahead": _int(kw, "lookahead")}
        y = dfn_ref.vad_decoder(x, p, vad, _int(kw, "hidden"))
    else:
        raise SystemExit(f"unknown block {block}")
    np.save(os.path.join(d, "expected.npy"), y.numpy().astype(np.float32))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
