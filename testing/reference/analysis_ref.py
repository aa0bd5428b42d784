"""PyTorch reference of the analysis networks and the analyzer runner, written from the
network definitions with plain torch operations: the observability U-Net (encoder
stages, bottleneck, frequency projection) and the audio-insight CRNN (segments,
frame encoder, GRU), both ending in two attention-pooling heads.

The runner turns complex frames into magnitudes sqrt(im^2 + re^2) and runs the network
over [1, 1, T, bins]; fewer frames than the U-Net's stages can pool are followed by
zero frames up to that number.

Command line (used by the C++ tests and the benchmark):

  analysis_ref.py run DIR --frames N1,N2,... -- FAMILY key=value ... [--metadata KIND --meta k=v ...]
      DIR/frames.npy [N, bins, 2] (real, imaginary). Writes DIR/model.qormodel (from the
      test writer) and, for the k-th count of --frames, the analysis of the first N_k
      frames: DIR/h1_k.npy and DIR/h2_k.npy (the two heads' whole outputs).
  analysis_ref.py time DIR --frames N [--bins B] [--repeat R] -- FAMILY ...
      The same model and input (seeded random frames of B bins when DIR/frames.npy is
      absent); writes the milliseconds of one analysis of N frames on one thread (best of
      R runs) to DIR/ms.txt.
"""

import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

if __package__ in (None, ""):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from testing.qormodel_writer import make_model as writer_cli  # noqa: E402
from testing.qormodel_writer import model as qm  # noqa: E402
from testing.reference.dfn_ref import _t, apply_act, batch_norm, linear  # noqa: E402


def conv(x, p, cin, cout, kernel, padding):
    kh, kw = kernel
    w = _t(p["weight"]).reshape(cout, cin, kh, kw)
    b = _t(p["bias"]) if p.get("bias") is not None else None
    return F.conv2d(x, w, b, padding=padding)


def attention_pool(x, p, head):
    """x [B, T, D] -> [B, outputs]."""
    d = x.shape[-1]
    w = _t(p["norm_weight"]) if p["norm_weight"] is not None else None
    b = _t(p["norm_bias"]) if p["norm_bias"] is not None else None
    h = torch.nn.functional.layer_norm(x, (d,), w, b, eps=1e-5)
    s = linear(h, p["attention"])[..., 0] / torch.tensor(head["temperature"], dtype=torch.float32)
    a = torch.softmax(s, dim=-1)
    pooled = (h * a[..., None]).sum(dim=1)  # the normalised frames, weighted
    for k, size in enumerate(head["hidden_sizes"]):
        if size is None:
            break
        pooled = apply_act(linear(pooled, p["hidden"][k]), head["hidden_activation"])
    return apply_act(linear(pooled, p["output"]), head["output_activation"])


# ---------------------------------------------------------------- observability U-Net

def unet_block(x, p, cin, cout, kernel):
    pad = (kernel[0] // 2, kernel[1] // 2)
    x = F.leaky_relu(batch_norm(conv(x, p["conv_1"], cin, cout, kernel, pad), p["norm_1"]), 0.01)
    return F.leaky_relu(batch_norm(conv(x, p["conv_2"], cout, cout, kernel, pad), p["norm_2"]),
                        0.01)


def unet_min_frames(cfg):
    """The fewest frames (at least 1) that every stage's pooling leaves a frame of."""
    kh = cfg["kernel"][0]

    def fits(t):
        for _ in range(cfg["num_stages"]):
            t = (t + 2 * (kh // 2) - kh + 1) + 2 * (kh // 2) - kh + 1  # two convolutions
            t //= 2
            if t < 1:
                return False
        return True

    t = 1
    while not fits(t):
        t += 1
    return t


def unet(spectrogram, cfg, p):
    b, n, kernel = cfg["base_channels"], cfg["num_stages"], tuple(cfg["kernel"])
    pool = torch.nn.MaxPool2d(kernel_size=2, stride=2)
    x, cin = spectrogram, 1
    for i in range(n):
        cout = min(b * 2 ** i, 8 * b)
        x = pool(unet_block(x, p["stages"][i], cin, cout, kernel))
        cin = cout
    cb = min(b * 2 ** n, 8 * b)
    y = unet_block(x, p["bottleneck"], cin, cb, kernel)  # [1, cb, Tp, Fp]
    z = linear(y, p["projection"])[..., 0].transpose(1, 2)  # [1, Tp, cb]
    return (attention_pool(z, p["head_1_params"], cfg["head_1"]),
            attention_pool(z, p["head_2_params"], cfg["head_2"]))


# ---------------------------------------------------------------- audio-insight CRNN

def segment_count(frames, s, h):
    return 1 if frames <= s else 1 + math.ceil((frames - s) / h)


def frame_encoder(seg, cfg, p):
    """seg [1, 1, F, S] -> C * P3h values, in (channel, height) order."""
    kh, kw = cfg["kernel"]
    p3w = cfg["pool_3"][1]
    c = [1, cfg["channels_1"], cfg["channels_2"]] + [cfg["channels"]] * 4
    pools = {0: cfg["pool_1"], 1: cfg["pool_2"], 3: cfg["pool_3"]}
    x = seg
    for k in range(6):
        block = p["blocks"][k]
        kernel, pad = ((kh, p3w), (kh // 2, 0)) if k == 5 else ((kh, kw), (kh // 2, kw // 2))
        x = torch.relu(batch_norm(conv(x, block["conv"], c[k], c[k + 1], kernel, pad), block["norm"]))
        if k in pools:
            x = torch.nn.AdaptiveMaxPool2d(tuple(pools[k]))(x)
    return x.reshape(-1)


def crnn(spectrogram, cfg, p):
    frames, bins = spectrogram.shape[2], spectrogram.shape[3]
    s, h = cfg["segment_frames"], cfg["segment_hop"]
    feats = []
    for i in range(segment_count(frames, s, h)):
        seg = torch.zeros(bins, s)
        part = spectrogram[0, 0, i * h:i * h + s, :]  # [frames of the segment, bins]
        seg[:, :part.shape[0]] = part.T  # frequency as height, time as width
        feats.append(frame_encoder(seg[None, None], cfg, p["frame_encoder"]))
    x = torch.stack(feats)[None]  # [1, n, E]
    layers, hidden = cfg["gru_layers"], cfg["gru_hidden"]
    gru = torch.nn.GRU(x.shape[-1], hidden, num_layers=layers, bias=True, batch_first=True)
    with torch.no_grad():
        for l in range(layers):
            lp = p["gru"]["layers"][l]
            getattr(gru, f"weight_ih_l{l}").copy_(_t(lp["weight_ih"]).T)
            getattr(gru, f"weight_hh_l{l}").copy_(_t(lp["weight_hh"]).T)
            getattr(gru, f"bias_ih_l{l}").copy_(_t(lp["bias_ih"]))
            getattr(gru, f"bias_hh_l{l}").copy_(_t(lp["bias_hh"]))
    y, _ = gru(x, torch.zeros(layers, 1, hidden))
    return (attention_pool(y, p["head_1_params"], cfg["head_1"]),
            attention_pool(y, p["head_2_params"], cfg["head_2"]))


# ---------------------------------------------------------------- the runner

def write_model(directory, writer_args):
    """Writes DIR/model.qormodel with the writer's command line; returns the network it
    holds (the same seeded weights)."""
    writer_cli.main([os.path.join(directory, "model.qormodel")] + writer_args)
    settings = []
    for a in writer_args[1:]:
        if a.startswith("--"):
            break
        settings.append(a)
    return qm.make(writer_args[0], **writer_cli._pairs(settings)).network


def analyse(network, frames):
    """frames [n, bins, 2] -> the two heads' outputs."""
    cfg, p = network["config"], network["params"]
    re, im = _t(frames[..., 0]), _t(frames[..., 1])
    mag = torch.sqrt(im * im + re * re)  # [n, bins]
    if network["kind"] == "ObservabilityUnet":
        short = unet_min_frames(cfg) - mag.shape[0]
        if short > 0:
            mag = torch.cat([mag, torch.zeros(short, mag.shape[1])])
        return unet(mag[None, None], cfg, p)
    return crnn(mag[None, None], cfg, p)


def main(argv):
    torch.set_num_threads(1)
    torch.set_grad_enabled(False)
    split = argv.index("--")
    head, writer_args = argv[:split], argv[split + 1:]
    command, directory, options = head[0], head[1], head[2:]
    counts, repeat, bins = [], 5, None
    i = 0
    while i < len(options):
        if options[i] == "--frames":
            counts = [int(v) for v in options[i + 1].split(",")]
        elif options[i] == "--bins":
            bins = int(options[i + 1])
        elif options[i] == "--repeat":
            repeat = int(options[i + 1])
        else:
            raise SystemExit(f"unknown option {options[i]}")
        i += 2
    network = write_model(directory, writer_args)
    path = os.path.join(directory, "frames.npy")
    if not os.path.exists(path) and bins is not None:
        np.save(path, np.random.default_rng(1).standard_normal((counts[0], bins, 2), np.float32))
    frames = np.load(path).astype(np.float32)
    if command == "run":
        for k, n in enumerate(counts):
            h1, h2 = analyse(network, frames[:n])
            np.save(os.path.join(directory, f"h1_{k}.npy"), h1.numpy().astype(np.float32))
            np.save(os.path.join(directory, f"h2_{k}.npy"), h2.numpy().astype(np.float32))
    elif command == "time":
        best = math.inf
        for _ in range(repeat):
            start = time.perf_counter()
            analyse(network, frames[:counts[0]])
            best = min(best, time.perf_counter() - start)
        with open(os.path.join(directory, "ms.txt"), "w") as f:
            f.write(f"{best * 1000.0}\n")
    else:
        raise SystemExit(f"unknown command {command}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
