"""Reference of the runners: the rolling spectrum window and the network calls around it.

A runner keeps the last O frames of the spectrum per bin (real plane, then imaginary
plane, oldest frame first), shifts each new frame in and runs its network over the
window. This script does the same with NumPy and the PyTorch reference networks of
dfn_ref.py, frame by frame, and writes the model file it ran (from the test writer), so
the C++ test runs the very same weights.

Command line (used by the C++ tests; DIR holds the inputs and receives the outputs):

  runner_ref.py enhance DIR [--reset-at N] [--speaker] -- FAMILY key=value ... [--metadata KIND --meta k=v ...]
      DIR/frames.npy [N, bins, 2] (real, imaginary); with --speaker DIR/speaker.npy [1, E].
      Writes DIR/model.qormodel, DIR/out.npy [N, bins, 2] (the enhanced frames) and, when
      the network has a VAD head, DIR/vad.npy [N] (the first speech probability per frame).
  runner_ref.py vad DIR [--reset-at N] -- FAMILY key=value ... [--metadata KIND --meta k=v ...]
      DIR/frames.npy as above; writes DIR/model.qormodel and DIR/prob.npy [N].

--reset-at N resets the window and the recurrent state before frame N.
"""

import os
import sys

import numpy as np
import torch

if __package__ in (None, ""):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from testing.qormodel_writer import make_model as writer_cli  # noqa: E402
from testing.qormodel_writer import model as qm  # noqa: E402
from testing.reference import dfn_ref  # noqa: E402


class RollingWindow:
    """[1, 2, bins, frames], the newest frame last on the frame axis."""

    def __init__(self, bins, frames):
        self.w = np.zeros((1, 2, bins, frames), dtype=np.float32)

    def reset(self):
        self.w[:] = 0.0

    def push(self, frame):
        """frame [bins, 2] (real, imaginary)."""
        self.w[..., :-1] = self.w[..., 1:].copy()
        self.w[0, 0, :, -1] = frame[:, 0]
        self.w[0, 1, :, -1] = frame[:, 1]


def _write_model(directory, writer_args):
    """Builds the model the writer's command line describes, writes DIR/model.qormodel."""
    family, rest = writer_args[0], writer_args[1:]
    settings, metadata, meta = [], None, []
    i = 0
    while i < len(rest):
        if rest[i] == "--metadata":
            metadata = rest[i + 1]
            i += 2
        elif rest[i] == "--meta":
            meta.append(rest[i + 1])
            i += 2
        else:
            settings.append(rest[i])
            i += 1
    model = qm.make(family, **writer_cli._pairs(settings))
    if metadata:
        model.metadata = qm.METADATA[metadata](**writer_cli._pairs(meta))
    model.write(os.path.join(directory, "model.qormodel"))
    return model


def enhance(directory, writer_args, reset_at=None, speaker=False):
    model = _write_model(directory, writer_args)
    cfg, p = model.network["config"], model.network["params"]
    net = dfn_ref.DfnReference(cfg, p)
    frames = np.load(os.path.join(directory, "frames.npy")).astype(np.float32)
    emb = np.load(os.path.join(directory, "speaker.npy")) if speaker else None
    window = RollingWindow(frames.shape[1], cfg["filter_order"])
    outs, vads = [], []
    for n in range(frames.shape[0]):
        if reset_at is not None and n == reset_at:
            window.reset()
            net.reset()
        window.push(frames[n])
        out, v = net.forward(window.w, emb)
        outs.append(out[0, :, :, 0].numpy().T)  # [bins, 2]
        if v is not None:
            vads.append(float(v.reshape(-1)[0]))
    np.save(os.path.join(directory, "out.npy"), np.stack(outs).astype(np.float32))
    if vads:
        np.save(os.path.join(directory, "vad.npy"), np.asarray(vads, dtype=np.float32))


def detect(directory, writer_args, reset_at=None):
    model = _write_model(directory, writer_args)
    cfg, p = model.network["config"], model.network["params"]
    net = dfn_ref.DfnVadReference(cfg, p)
    W, La, K = cfg["filter_order"], cfg["filter_lookahead"], cfg["conv_lookahead"]
    kt = cfg["input_kernel"][0]
    end = W - La + K
    start = end - kt
    scale = np.float32(2 * cfg["hop_size"]) / np.float32(cfg["fft_size"]) ** 2
    frames = np.load(os.path.join(directory, "frames.npy")).astype(np.float32)
    window = RollingWindow(frames.shape[1], W)
    probs = []
    for n in range(frames.shape[0]):
        if reset_at is not None and n == reset_at:
            window.reset()
            net.reset()
        window.push(frames[n])
        x = torch.as_tensor(window.w * scale)
        xs = x[..., start:end]
        erb = dfn_ref.erb_features(xs, p["erb_matrix"])
        spectrum = xs.permute(0, 1, 3, 2)[..., :cfg["df_bins"]]
        v = net.forward(erb.numpy(), spectrum.numpy())
        probs.append(float(v.reshape(-1)[0]))
    np.save(os.path.join(directory, "prob.npy"), np.asarray(probs, dtype=np.float32))


def main(argv):
    torch.set_num_threads(1)
    torch.set_grad_enabled(False)
    split = argv.index("--")
    head, writer_args = argv[:split], argv[split + 1:]
    command, directory, options = head[0], head[1], head[2:]
    reset_at, speaker = None, False
    i = 0
    while i < len(options):
        if options[i] == "--reset-at":
            reset_at = int(options[i + 1])
            i += 2
        elif options[i] == "--speaker":
            speaker = True
            i += 1
        else:
            raise SystemExit(f"unknown option {options[i]}")
    if command == "enhance":
        enhance(directory, writer_args, reset_at, speaker)
    elif command == "vad":
        detect(directory, writer_args, reset_at)
    else:
        raise SystemExit(f"unknown command {command}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
