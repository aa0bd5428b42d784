"""Reference for the recurrent layer: torch.nn.GRU on one thread.

Usage: layers_gru_ref.py <dir>. Every subdirectory of <dir> is one case:
  params.txt   key=value lines: layers, input, hidden, batch_first (0/1), bias (0/1)
  x.npy        [T, I], [T, B, I] (batch_first 0) or [B, T, I] (batch_first 1)
  w_ih_<l>.npy [I_l, 3H] and w_hh_<l>.npy [H, 3H]: the engine's layout (the transpose
               of torch's), gates r, z, n along the 3H axis
  b_ih_<l>.npy, b_hh_<l>.npy   3H values each, read when bias is 1
  h0.npy       optional initial state [L, H] or [L, B, H]; zeros when absent
Writes y.npy (the output sequence) and hn.npy (the final state) into the case.
"""
import torch

from testing.reference.ref_io import load, load_optional, read_params, run_all, save


def run_case(case):
    p = read_params(case)
    layers = int(p["layers"])
    hidden = int(p["hidden"])
    bias = p["bias"] == "1"
    batch_first = p["batch_first"] == "1"
    gru = torch.nn.GRU(int(p["input"]), hidden, num_layers=layers, bias=bias,
                       batch_first=batch_first)
    with torch.no_grad():
        for l in range(layers):
            getattr(gru, f"weight_ih_l{l}").copy_(load(case, f"w_ih_{l}").T)
            getattr(gru, f"weight_hh_l{l}").copy_(load(case, f"w_hh_{l}").T)
            if bias:
                getattr(gru, f"bias_ih_l{l}").copy_(load(case, f"b_ih_{l}").reshape(-1))
                getattr(gru, f"bias_hh_l{l}").copy_(load(case, f"b_hh_{l}").reshape(-1))
        y, hn = gru(load(case, "x"), load_optional(case, "h0"))
    save(case, "y", y)
    save(case, "hn", hn)


if __name__ == "__main__":
    run_all(run_case)
