"""Reference for the layers whose order of operations is part of the result: batch
normalisation and the GRU's gate arithmetic, computed in float32 one operation at a
time, with the C library's single-precision expf and tanhf for the gate functions.

Usage: layers_exact_order_ref.py <dir>. Subdirectories of <dir>:
  batch_norm/  x.npy [N, C, H, W]; weight, bias, mean, var .npy [C]; params.txt eps=<f32 bits>
               writes y.npy
  gru/         x.npy [T, B, I]; h0.npy [B, H]; w_ih [I, 3H], w_hh [H, 3H] with at most one
               non-zero value per column (so every product value is one rounded product,
               whatever the summation order); b_ih, b_hh [3H]
               writes hn.npy, the state after the T steps
  gru_single/  the same for one sequence (B = 1), which the engine runs over packed weights
Every result must equal the engine's bit for bit.
"""
import ctypes
import ctypes.util
import os
import sys

import numpy as np

f32 = np.float32
_libm = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("expf", "tanhf"):
    getattr(_libm, _name).restype = ctypes.c_float
    getattr(_libm, _name).argtypes = [ctypes.c_float]


def _load(case, name):
    return np.load(os.path.join(case, name + ".npy")).astype(np.float32)


def _elementwise(fn, a):
    out = np.empty_like(a)
    flat, dst = a.reshape(-1), out.reshape(-1)
    for i in range(flat.size):
        dst[i] = fn(float(flat[i]))
    return out


def sigmoid(v):
    e = _elementwise(_libm.expf, -v)
    return f32(1.0) / (f32(1.0) + e)


def tanh(v):
    return _elementwise(_libm.tanhf, v)


def batch_norm(case):
    x = _load(case, "x")
    weight, bias, mean, var = (_load(case, n) for n in ("weight", "bias", "mean", "var"))
    with open(os.path.join(case, "params.txt")) as f:
        eps = np.array([int(f.read().split("=")[1])], dtype=np.uint32).view(np.float32)[0]
    # scale = (1 / sqrt(var + eps)) * weight; shift = bias - mean * scale; x * scale + shift
    root = np.sqrt(var + eps)
    scale = (f32(1.0) / root) * weight
    shift = bias - mean * scale
    y = x * scale[None, :, None, None]
    y = y + shift[None, :, None, None]
    np.save(os.path.join(case, "y.npy"), y.astype(np.float32))


def single_products(x, w):
    """x @ w where every column of w has at most one non-zero value: no sums to order."""
    out = np.zeros((x.shape[0], w.shape[1]), dtype=np.float32)
    for j in range(w.shape[1]):
        rows = np.nonzero(w[:, j])[0]
        assert rows.size <= 1
        if rows.size:
            out[:, j] = x[:, rows[0]] * w[rows[0], j]
    return out


def gru(case):
    x, h = _load(case, "x"), _load(case, "h0")
    w_ih, w_hh, b_ih, b_hh = (_load(case, n) for n in ("w_ih", "w_hh", "b_ih", "b_hh"))
    hs = h.shape[1]
    r_, z_, n_ = slice(0, hs), slice(hs, 2 * hs), slice(2 * hs, 3 * hs)
    for t in range(x.shape[0]):
        gi = single_products(x[t], w_ih)
        gh = single_products(h, w_hh)
        r = sigmoid((gi[:, r_] + b_ih[r_]) + (gh[:, r_] + b_hh[r_]))
        n = tanh(r * (gh[:, n_] + b_hh[n_]) + (gi[:, n_] + b_ih[n_]))
        z = sigmoid((gi[:, z_] + b_ih[z_]) + (gh[:, z_] + b_hh[z_]))
        h = z * h + (f32(1.0) - z) * n
    np.save(os.path.join(case, "hn.npy"), h.astype(np.float32))


if __name__ == "__main__":
    root = sys.argv[1]
    batch_norm(os.path.join(root, "batch_norm"))
    gru(os.path.join(root, "gru"))
    gru(os.path.join(root, "gru_single"))
