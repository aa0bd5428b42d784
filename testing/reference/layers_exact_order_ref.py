"""Reference for the layers whose order of operations is part of the result: batch
normalisation and the GRU's gate arithmetic, computed in float32 one operation at a
time, with the gate functions' own exp and tanh, written here from their definition in
float32 operations.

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
import os
import sys

import numpy as np

f32 = np.float32
def _load(case, name):
    return np.load(os.path.join(case, name + ".npy")).astype(np.float32)


def gate_exp(x):
    """exp: x clamped to [-87, 88]; n = x log2(e) rounded to nearest by adding and removing
    1.5 * 2^23; r = x - n ln(2) with ln(2) in two parts; 1 + r + r^2 P(r) with P of degree 5
    (Horner); times 2^n built from its exponent bits. NaN stays NaN."""
    x = np.asarray(x, dtype=f32)
    with np.errstate(invalid="ignore"):
        c = np.where(x < f32(-87.0), f32(-87.0), np.where(x > f32(88.0), f32(88.0), x))
        c = np.where(np.isnan(c), f32(0.0), c).astype(f32)
        rnd = f32(12582912.0)
        n = (c * f32(1.44269504088896341) + rnd) - rnd
        r = c - n * f32(0.693359375)
        r = r - n * f32(-2.12194440e-4)
        p = np.full_like(r, f32(1.9875691500e-4))
        for k in (1.3981999507e-3, 8.3334519073e-3, 4.1665795894e-2, 1.6666665459e-1,
                  5.0000001201e-1):
            p = p * r + f32(k)
        y = p * (r * r) + r + f32(1.0)
        scale = ((n.astype(np.int32) + np.int32(127)) << np.int32(23)).view(np.float32)
        return np.where(np.isnan(x), x, y * scale).astype(f32)


def sigmoid(v):
    return f32(1.0) / (f32(1.0) + gate_exp(-v))


def tanh(v):
    """|v| < 0.625: a + (P(z) z) a with z = a^2 and P of degree 4; above: 1 - 2 / (exp(2a) + 1);
    the sign of v put back."""
    v = np.asarray(v, dtype=f32)
    a = np.abs(v)
    z = a * a
    p = np.full_like(z, f32(-5.70498872745e-3))
    for k in (2.06390887954e-2, -5.37397155531e-2, 1.33314422036e-1, -3.33332819422e-1):
        p = p * z + f32(k)
    small = (p * z) * a + a
    large = f32(1.0) - f32(2.0) / (gate_exp(f32(2.0) * a) + f32(1.0))
    return np.copysign(np.where(a < f32(0.625), small, large), v).astype(f32)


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
