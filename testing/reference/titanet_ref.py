"""Reference of the speaker encoder and of the enrollment runner around it, in PyTorch.

Command line (used by the C++ tests; DIR holds the inputs and receives the outputs):

  titanet_ref.py DIR -- titanet key=value ... [--metadata enrollment --meta k=v ...]
      Builds the model the writer's command line describes and writes DIR/model.qormodel.
      Then, for every subdirectory CASE of DIR holding CASE/frames.npy [T, bins, 2]
      (real, imaginary) with T >= 1, writes
        CASE/mel.npy        [80, T]   the normalised mel features
        CASE/pooled.npy     [6144]    the attentive pooling output
        CASE/embedding.npy  [192]     the network output before normalisation
        CASE/voiceprint.npy [192]     the embedding scaled to unit length in float64

  titanet_ref.py time FRAMES REPEATS OUT_FILE -- titanet key=value ...
      Writes to OUT_FILE the best of REPEATS timed runs, in milliseconds, of the network
      on one block of FRAMES random frames, on one thread (for the benchmark).

Straight from the network's definition: power spectrum, the filterbank product, natural
log with a 2^-24 guard, per-band normalisation with the unbiased variance; Jasper blocks
of depthwise and pointwise convolutions with batch norm (eps 1e-3), squeeze-excitation
and residual branches for blocks 1 to 3; attentive statistics pooling with population
variances floored at 1e-10; batch norm (eps 1e-5) and a 1x1 convolution.
"""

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

# (Cin, C, repeat, kernel, dilation, residual) of the five blocks.
BLOCKS = [(80, 1024, 1, 3, 1, False), (1024, 1024, 3, 7, 1, True), (1024, 1024, 3, 11, 1, True),
          (1024, 1024, 3, 15, 1, True), (1024, 3072, 1, 1, 1, False)]


def t(a):
    return None if a is None else torch.from_numpy(np.ascontiguousarray(a, dtype=np.float32))


def batch_norm(x, p, eps):
    return F.batch_norm(x, t(p["running_mean"]), t(p["running_var"]), t(p["weight"]),
                        t(p["bias"]), False, 0.0, eps)


def conv1d(x, p, groups=1, padding=0, dilation=1):
    w = t(p["weight"])
    k = w.shape[1] * groups // x.shape[1]
    w = w.reshape(w.shape[0], x.shape[1] // groups, k)
    return F.conv1d(x, w, t(p["bias"]), padding=padding, dilation=dilation, groups=groups)


def linear(x, p):
    y = x @ t(p["weight"])
    return y if p["bias"] is None else y + t(p["bias"])


def mel_features(filterbank, frames):
    """frames [T, bins, 2] -> [80, T]."""
    re = torch.from_numpy(frames[:, :, 0].T.copy())
    im = torch.from_numpy(frames[:, :, 1].T.copy())
    power = torch.sqrt(re * re + im * im) ** 2
    mel = t(filterbank)[0] @ power
    v = torch.log10(mel + 2.0 ** -24) * 2.3025851
    if v.shape[1] == 1:
        return (v - v) / 0.00001
    mean = v.mean(dim=1, keepdim=True)
    std = v.std(dim=1, unbiased=True, keepdim=True) + 0.00001
    return (v - mean) / std


def jasper_block(x, p, layout):
    cin, c, repeat, k, d, residual = layout
    y = x
    for i in range(repeat):
        sub = p["conv_blocks"][i]
        cs = cin if i == 0 else c
        y = conv1d(y, sub["depthwise"], groups=cs, padding=d * (k - 1) // 2, dilation=d)
        y = conv1d(y, sub["pointwise"])
        y = batch_norm(y, sub["norm"], 1e-3)
        if i < repeat - 1:
            y = torch.relu(y)
    s = y.mean(dim=2)
    g = torch.sigmoid(linear(torch.relu(linear(s, p["excite_1"])), p["excite_2"]))
    z = y * g[:, :, None]
    if residual:
        z = z + batch_norm(conv1d(x, p["residual"]["conv"]), p["residual"]["norm"], 1e-3)
    return torch.relu(z)


def attentive_pool(x, p):
    eps = 1e-10
    frames = x.shape[2]
    mean = x.mean(dim=2, keepdim=True)
    std = torch.sqrt(torch.clamp(x.var(dim=2, unbiased=False, keepdim=True), min=eps))
    a = torch.cat([x, mean.expand(-1, -1, frames), std.expand(-1, -1, frames)], dim=1)
    h = torch.relu(conv1d(a, p["attention_conv_1"]))
    h = torch.tanh(batch_norm(h, p["attention_norm"], 1e-5))
    w = torch.softmax(conv1d(h, p["attention_conv_2"]), dim=2)
    mu = (w * x).sum(dim=2)
    sigma = torch.sqrt(torch.clamp((w * (x - mu[:, :, None]) ** 2).sum(dim=2), min=eps))
    return torch.cat([mu, sigma], dim=1)


def titanet(p, frames):
    f = mel_features(p["mel_filterbank"], frames)
    x = f[None]
    for layout, block in zip(BLOCKS, p["encoder"]["blocks"]):
        x = jasper_block(x, block, layout)
    pooled = attentive_pool(x, p)
    q = batch_norm(pooled[:, :, None], p["embedding_norm"], 1e-5)
    o = conv1d(q, p["embedding_conv"])
    return f, pooled[0], o[0, :, 0]


def unit_length(e):
    e64 = e.astype(np.float64)
    n = np.sqrt(np.sum(e64 * e64))
    if n == 0.0 or not np.isfinite(n):
        return e
    return (e64 / n).astype(np.float32)


def network_params(writer_args):
    """The weights the writer's command line describes (its random seed included)."""
    settings = []
    for arg in writer_args[1:]:
        if arg.startswith("--"):
            break
        settings.append(arg)
    return qm.make(writer_args[0], **writer_cli._pairs(settings)).network["params"]


def time_network(frames, repeats, out_file, writer_args):
    p = network_params(writer_args)
    bins = p["mel_filterbank"].shape[-1]
    block = np.random.default_rng(1).standard_normal((frames, bins, 2)).astype(np.float32)
    best = float("inf")
    with torch.no_grad():
        titanet(p, block)
        for _ in range(repeats):
            t0 = time.perf_counter()
            titanet(p, block)
            best = min(best, time.perf_counter() - t0)
    with open(out_file, "w") as f:
        f.write(f"{best * 1e3:.6f}\n")


def main(argv):
    torch.set_num_threads(1)
    if argv[0] == "time":
        assert argv[4] == "--"
        time_network(int(argv[1]), int(argv[2]), argv[3], argv[5:])
        return 0
    directory, writer_args = argv[0], argv[2:]
    assert argv[1] == "--"
    # The writer's own command line writes the file; the same settings give the same
    # weights here.
    writer_cli.main([os.path.join(directory, "model.qormodel")] + writer_args)
    p = network_params(writer_args)
    for name in sorted(os.listdir(directory)):
        case = os.path.join(directory, name)
        if not os.path.isfile(os.path.join(case, "frames.npy")):
            continue
        frames = np.load(os.path.join(case, "frames.npy")).astype(np.float32)
        with torch.no_grad():
            f, pooled, e = titanet(p, frames)
        e = e.numpy()
        np.save(os.path.join(case, "mel.npy"), f.numpy())
        np.save(os.path.join(case, "pooled.npy"), pooled.numpy())
        np.save(os.path.join(case, "embedding.npy"), e)
        np.save(os.path.join(case, "voiceprint.npy"), unit_length(e))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
