"""PyTorch reference of the FastEnhancer network, written from its definition with plain
torch operations, the convolution-block helpers of dfn_ref.py and torch.nn.GRU.

The network: an encoder of convolution blocks over the newest lookahead + 1 frames of the
window, of whose levels only the feature frame of the oldest of those frames goes on; an
RNNFormer (frequency linear and 1x1 convolution in, blocks of a GRU along time and a
feed-forward along frequency, the mirror image out, a residual over all of it); a decoder
that concatenates each encoder level with its input and merges them, an output
convolution with a frequency pixel shuffle giving filter_order complex taps per bin; the
taps applied to the whole window, and a zero top bin.

Command line (used by the C++ tests; DIR holds the inputs and receives the outputs; the
words after -- are the writer's command line, whose model is written to DIR/model.qormodel):

  fast_enhancer_ref.py windows DIR [--reset-at N] -- fast_enhancer key=value ...
      DIR/windows.npy [N, 2, F, Q], one window per call, the state carried from call to
      call; writes DIR/out.npy [N, 2, F].
  fast_enhancer_ref.py enhance DIR [--reset-at N] -- fast_enhancer key=value ... [--metadata ...]
      DIR/frames.npy [N, bins, 2] shifted one by one into the runner's rolling window of
      Q frames; writes DIR/out.npy [N, bins, 2].
  fast_enhancer_ref.py time DIR FRAMES -- fast_enhancer key=value ...
      milliseconds per call on one thread, written to DIR/torch_ms.txt.

--reset-at N zeroes the window and the GRU states before call N.
"""

import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

if __package__ in (None, ""):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from testing.reference import dfn_ref  # noqa: E402
from testing.reference.dfn_ref import _t, conv_norm_act, linear  # noqa: E402
from testing.reference.runner_ref import RollingWindow, _write_model  # noqa: E402


class FastEnhancerReference:
    def __init__(self, cfg, p):
        self.cfg, self.p = cfg, p
        Cr = cfg["rnnformer_channels"]
        n = min(cfg["rnnformer_blocks"], 8)
        self.grus = [dfn_ref.gru_module(p["rnn_former"]["blocks"][j]["gru"], Cr, 1) for j in range(n)]
        self.states = [None] * n

    def reset(self):
        self.states = [None if s is None else torch.zeros_like(s) for s in self.states]

    def _block(self, j, z):
        """z [A, B, Fz, D] (time, batch, frequency, channels)."""
        bp = self.p["rnn_former"]["blocks"][j]
        A, B, Fz, D = z.shape
        g = z.reshape(A, B * Fz, D)
        if self.states[j] is None:
            self.states[j] = torch.zeros(1, B * Fz, D)
        # The module is batch-first: sequences along axis 0, time along axis 1.
        y, self.states[j] = self.grus[j](g.transpose(0, 1), self.states[j])
        y = y.transpose(0, 1).reshape(A, B, Fz, D)
        y = linear(y, bp["gru_linear"]) + z
        t = torch.relu(linear(y.permute(0, 1, 3, 2), bp["freq_up"]))
        t = linear(t, bp["freq_down"]).permute(0, 1, 3, 2)
        return linear(t, bp["channel_linear"]) + y

    def forward(self, window):
        """window [1, 2, F, Q] -> the enhanced frame [1, 2, F, 1]."""
        cfg, p = self.cfg, self.p
        C, s, Q, M = cfg["conv_channels"], cfg["freq_stride"], cfg["filter_order"], cfg["lookahead"]
        Cr, k_in, act = cfg["rnnformer_channels"], cfg["input_kernel_freq"], cfg["activation"]
        stages, layers = cfg["encoder_stages"], cfg["decoder_layers"]
        x = _t(window)
        bins = x.shape[2]
        a = x[:, :, :bins - 1, :]
        c = a.permute(0, 1, 3, 2)[:, :, Q - (M + 1):, :]  # [1, 2, M + 1, F - 1]

        enc = p["encoder"]
        skips = [conv_norm_act(c, enc["input_conv"], (1, k_in), 2, C, 0, s, act=act)]
        for i in range(stages):
            ahead = i < cfg["lookahead_stages"]
            skips.append(conv_norm_act(skips[-1], enc["stages"][i],
                                       (M + 1 if ahead else 1, cfg["encoder_kernel_freq"]), C, C,
                                       M if ahead else 0, 1, act=act))
        skips = [t[:, :, 0:1, :] for t in skips]  # the oldest encoder frame

        rp = p["rnn_former"]
        e = skips[-1]
        y = linear(e.permute(0, 2, 1, 3), rp["freq_in_linear"]).permute(0, 2, 1, 3)
        y = conv_norm_act(y, rp["channel_in_conv"], (1, 1), C, Cr, act=None)
        z = y.permute(2, 0, 3, 1)  # [1, N, Fr, Cr]
        for j in range(len(self.grus)):
            z = self._block(j, z)
        y = conv_norm_act(z.permute(1, 3, 0, 2), rp["channel_out_conv"], (1, 1), Cr, C, act=None)
        y = linear(y.permute(0, 2, 1, 3), rp["freq_out_linear"]).permute(0, 2, 1, 3) + e

        dp = p["decoder"]
        level = stages
        for j in range(layers):
            y = torch.cat([y, skips[level]], 1)
            level -= 1
            y = conv_norm_act(y, dp["layers"][j]["merge_conv"], (1, 1), 2 * C, C, act=act)
            y = conv_norm_act(y, dp["layers"][j]["layer_conv"], (1, cfg["decoder_kernel_freq"]), C, C,
                              act=act)
        y = conv_norm_act(torch.cat([y, skips[level]], 1), dp["merge_conv"], (1, 1), 2 * C, C, act=act)
        left = (k_in - 1) // 2
        y = F.pad(y, (left, k_in - 1 - left, 0, 0))
        y = dfn_ref.conv2d(y, dp["output_conv"]["conv"], C, 2 * Q * s, 1, (1, k_in))
        y = dfn_ref.pixel_shuffle_freq(y, s)  # [1, 2Q, 1, F - 1]
        w = y.reshape(1, 2, Q, bins - 1).permute(0, 1, 3, 2)  # [1, 2, F - 1, Q]
        out = dfn_ref.complex_filter(a, w)  # [1, 2, F - 1, 1]
        return F.pad(out, (0, 0, 0, 1))


def _reset_at(options):
    if not options:
        return None
    if options[0] != "--reset-at" or len(options) != 2:
        raise SystemExit(f"unknown options {options}")
    return int(options[1])


def main(argv):
    torch.set_num_threads(1)
    torch.set_grad_enabled(False)
    split = argv.index("--")
    head, writer_args = argv[:split], argv[split + 1:]
    command, directory = head[0], head[1]
    model = _write_model(directory, writer_args)
    net = FastEnhancerReference(model.network["config"], model.network["params"])
    Q = model.network["config"]["filter_order"]
    if command == "windows":
        reset_at = _reset_at(head[2:])
        ws = np.load(os.path.join(directory, "windows.npy")).astype(np.float32)
        outs = []
        for n in range(ws.shape[0]):
            if n == reset_at:
                net.reset()
            outs.append(net.forward(ws[n][None])[0, :, :, 0].numpy())
        np.save(os.path.join(directory, "out.npy"), np.stack(outs).astype(np.float32))
    elif command == "enhance":
        reset_at = _reset_at(head[2:])
        frames = np.load(os.path.join(directory, "frames.npy")).astype(np.float32)
        window = RollingWindow(frames.shape[1], Q)
        outs = []
        for n in range(frames.shape[0]):
            if n == reset_at:
                window.reset()
                net.reset()
            window.push(frames[n])
            outs.append(net.forward(window.w)[0, :, :, 0].numpy().T)  # [bins, 2]
        np.save(os.path.join(directory, "out.npy"), np.stack(outs).astype(np.float32))
    elif command == "time":
        calls = int(head[2])
        bins = model.network["config"]["fft_size"] // 2 + 1
        w = np.random.default_rng(1).standard_normal((1, 2, bins, Q)).astype(np.float32)
        for _ in range(5):
            net.forward(w)
        t0 = time.perf_counter()
        for _ in range(calls):
            net.forward(w)
        with open(os.path.join(directory, "torch_ms.txt"), "w") as f:
            f.write(f"{(time.perf_counter() - t0) / calls * 1e3:.6f}\n")
    else:
        raise SystemExit(f"unknown command {command}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
