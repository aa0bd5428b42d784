"""PyTorch reference of the DeepFilterNet network stack, written from the block
definitions: convolution blocks, frequency pixel shuffle, complex filter, ERB
features, grouped linear layers, squeezed GRUs, encoder, VAD head, FiLM and the
full enhancer.  Every step is computed with plain torch operations per call.

Weights are nested dicts of NumPy arrays laid out as the model records store
them (Linear weights [in, out], convolution weights [out, in/groups * kt * kf],
GRU weights [in, 3H] with gates r, z, n).  `load_model` reads a .qormodel file
made by the test writer into that form; `DfnReference` then runs it frame by
frame, carrying the three GRU states.

Command line (used by the C++ tests):
  dfn_ref.py run MODEL WINDOWS.npy OUT_DIR [--speaker EMB.npy] [--reset-at N]
        -- FAMILY [key=value ...]
    WINDOWS [frames, 2, F, O]; writes OUT_DIR/out.npy [frames, 2, F] and,
    with a VAD head, OUT_DIR/vad.npy [frames, T'].
  dfn_ref.py vad MODEL FEATS_ERB.npy FEATS_CPLX.npy OUT_DIR -- FAMILY [key=value ...]
    detector network (encoder + VAD head) over per-frame features.
  dfn_ref.py time MODEL FRAMES [OUT_FILE] -- FAMILY [key=value ...]
    milliseconds per frame on one thread, printed or written to OUT_FILE.
MODEL and the description after -- are the writer's file and the arguments it was
made with (family and settings, as given to the writer's command line).
"""

import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

ACTIVATIONS = ["ReLU", "LeakyReLU", "GELU", "Sigmoid", "SiLU", "Tanh", "Linear"]


def _t(a):
    return torch.as_tensor(np.ascontiguousarray(a, dtype=np.float32))


def act_name(a):
    if a is None:
        return None
    if isinstance(a, str):
        return a
    return ACTIVATIONS[int(a)]


def apply_act(x, a):
    a = act_name(a)
    if a is None or a == "Linear":
        return x
    if a == "ReLU":
        return torch.relu(x)
    if a == "LeakyReLU":
        return F.leaky_relu(x, 0.01)
    if a == "GELU":
        return F.gelu(x)
    if a == "Sigmoid":
        return torch.sigmoid(x)
    if a == "SiLU":
        return F.silu(x)
    if a == "Tanh":
        return torch.tanh(x)
    raise ValueError(a)


# ---------------------------------------------------------------- blocks

def batch_norm(x, p, eps=1e-5):
    w, b = _t(p["weight"]), _t(p["bias"])
    mean, var = _t(p["running_mean"]), _t(p["running_var"])
    return F.batch_norm(x, mean, var, w, b, training=False, eps=eps)


def conv2d(x, p, cin, cout, groups, kernel, stride=(1, 1), dilation=(1, 1), padding=(0, 0)):
    kt, kf = kernel
    w = _t(p["weight"]).reshape(cout, cin // groups, kt, kf)
    b = _t(p["bias"]) if p.get("bias") is not None else None
    return F.conv2d(x, w, b, stride=stride, padding=padding, dilation=dilation, groups=groups)


def conv_norm_act(x, p, kernel, cin, cout, lookahead=0, fstride=1, fdil=1, act="ReLU",
                  freq_padding=True, time_padding=True, separable=False, norm=True):
    """Padding, convolution, optional pointwise convolution, batch norm, activation."""
    kt, kf = kernel
    fl = fr = 0
    if freq_padding:
        g = (kf - 1) * fdil
        fl, fr = g // 2, g - g // 2
    tb = ta = 0
    if time_padding:
        assert lookahead < kt
        tb, ta = kt - lookahead - 1, lookahead
    x = F.pad(x, (fl, fr, tb, ta))
    groups = math.gcd(cin, cout) if separable else 1
    x = conv2d(x, p["conv"], cin, cout, groups, kernel, stride=(1, fstride), dilation=(1, fdil))
    if groups > 1 and (kt, kf) != (1, 1):
        x = conv2d(x, p["pointwise"], cout, cout, 1, (1, 1))
    if norm:
        x = batch_norm(x, p["norm"])
    return apply_act(x, act)


def pixel_shuffle_freq(y, r):
    """[N, r*c, T, F] -> [N, c, T, F*r]: out channel j at frequency f*r + i is
    input channel i*c + j at frequency f."""
    n, rc, t, f = y.shape
    c = rc // r
    a = y.permute(0, 2, 3, 1).reshape(n, t, f * r, c)
    return a.permute(0, 3, 1, 2).contiguous()


def conv_norm_act_pixel_shuffle(x, p, kernel, channels, separable, factor=2):
    kt, kf = kernel
    fl = (kf - 1) // 2
    x = F.pad(x, (fl, kf - 1 - fl, kt - 1, 0))
    c = channels
    if separable:
        x = conv2d(x, p["conv"], c, c, c, kernel)
        x = conv2d(x, p["pointwise"], c, 2 * c, 1, (1, 1))
    else:
        x = conv2d(x, p["conv"], c, 2 * c, 1, kernel)
    x = batch_norm(x, p["norm"])
    x = torch.relu(x)
    return pixel_shuffle_freq(x, factor)


def complex_filter(x, w):
    """x, w [M, 2, F, K] -> [M, 2, F, 1]: sum over k of w_k * x_k (complex)."""
    re = (w[:, 0] * x[:, 0] - w[:, 1] * x[:, 1]).sum(-1)
    im = (w[:, 1] * x[:, 0] + w[:, 0] * x[:, 1]).sum(-1)
    return torch.stack([re, im], 1).unsqueeze(-1)


def erb_features(spectrum, erb_matrix, log=True):
    """spectrum [1, 2, F, T] -> [1, 1, T, E]."""
    re, im = spectrum[0, 0].T, spectrum[0, 1].T  # [T, F]
    p = im * im + re * re
    y = p @ _t(erb_matrix)
    if log:
        y = torch.log10(y + 1e-10) * 10 / 40
    return y[None, None]


def linear(x, p):
    y = x @ _t(p["weight"])
    if p.get("bias") is not None:
        y = y + _t(p["bias"])
    return y


def grouped_linear(x, p, fin, fout, groups):
    gi, go = fin // groups, fout // groups
    outs = [linear(x[..., g * gi:(g + 1) * gi], p["groups"][g]) for g in range(groups)]
    return torch.cat(outs, -1)


def gru_module(p, hidden, layers):
    g = torch.nn.GRU(hidden, hidden, num_layers=layers, bias=True, batch_first=True)
    with torch.no_grad():
        for l in range(layers):
            lp = p["layers"][l]
            getattr(g, f"weight_ih_l{l}").copy_(_t(lp["weight_ih"]).T)
            getattr(g, f"weight_hh_l{l}").copy_(_t(lp["weight_hh"]).T)
            getattr(g, f"bias_ih_l{l}").copy_(_t(lp["bias_ih"]))
            getattr(g, f"bias_hh_l{l}").copy_(_t(lp["bias_hh"]))
    return g


class SqueezedGruRef:
    def __init__(self, p, input_size, hidden, layers, groups, output_size=None, linear_relu=True):
        self.p, self.i, self.h, self.g = p, input_size, hidden, groups
        self.o, self.relu = output_size, linear_relu
        self.gru = gru_module(p["gru"], hidden, layers)
        self.layers = layers
        self.state = None

    def reset(self):
        if self.state is not None:
            self.state = torch.zeros_like(self.state)

    def __call__(self, x):
        x = grouped_linear(x, self.p["input_linear"], self.i, self.h, self.g)
        if self.relu:
            x = torch.relu(x)
        if self.state is None:
            self.state = torch.zeros(self.layers, x.shape[0], self.h)
        y, self.state = self.gru(x, self.state)
        if self.o is not None:
            y = grouped_linear(y, self.p["output_linear"], self.h, self.o, self.g)
            if self.relu:
                y = torch.relu(y)
        return y


class EncoderRef:
    def __init__(self, cfg, p):
        self.cfg, self.p = cfg, p
        C, E, Fd = cfg["conv_channels"], cfg["erb_bands"], cfg["df_bins"]
        self.emb_in = C * Fd // 2
        self.emb_out = C * E // 4
        self.gru = SqueezedGruRef(p["embedding_gru"], 2 * self.emb_out, cfg["hidden_size"],
                                  cfg["encoder_gru_layers"], cfg["linear_groups"])

    def __call__(self, feat_erb, feat_cplx):
        cfg, p = self.cfg, self.p
        C, sep = cfg["conv_channels"], bool(cfg["separable"])
        ik, ck = tuple(cfg["input_kernel"]), tuple(cfg["conv_kernel"])
        la = cfg["conv_lookahead"]
        e0 = conv_norm_act(feat_erb, p["erb_input_conv"], ik, 1, C, la, 1, time_padding=False, separable=sep)
        e1 = conv_norm_act(e0, p["erb_stage_1"], ck, C, C, 0, 2, separable=sep)
        e2 = conv_norm_act(e1, p["erb_stage_2"], ck, C, C, 0, 2, separable=sep)
        e3 = conv_norm_act(e2, p["erb_stage_3"], ck, C, C, 0, 1, separable=sep)
        c0 = conv_norm_act(feat_cplx, p["complex_input_conv"], ik, 2, C, la, 1, time_padding=False, separable=sep)
        c1 = conv_norm_act(c0, p["complex_stage_1"], ck, C, C, 0, 2, separable=sep)
        b, _, t, _ = c1.shape
        c = c1.permute(0, 2, 3, 1).reshape(b, t, -1)
        s = torch.relu(grouped_linear(c, p["embedding_linear"], self.emb_in, self.emb_out, cfg["linear_groups"]))
        q = e3.permute(0, 2, 3, 1).reshape(e3.shape[0], e3.shape[2], -1)
        emb = self.gru(torch.cat([q, s], -1))
        return e0, e1, e2, e3, emb, c0


def vad_decoder(x, p, vad, hidden):
    """x [B, 1, T, H] -> [B, T'] speech probabilities."""
    k, ch, la = tuple(vad["kernel"]), vad["channels"], vad["lookahead"]
    x = conv_norm_act(x, p["input_conv"], k, 1, ch, la, time_padding=False)
    for i in range(min(vad["extra_blocks"], 4)):
        x = conv_norm_act(x, p["blocks"][i], k, ch, ch, la, time_padding=False)
    y = linear(x, p["embedding_linear"])[..., 0]  # [B, ch, T']
    z = linear(y.permute(0, 2, 1), p["feature_linear"])[..., 0]
    return torch.sigmoid(z)


class DfnReference:
    def __init__(self, cfg, p):
        self.cfg, self.p = cfg, p
        C, E, H, G = cfg["conv_channels"], cfg["erb_bands"], cfg["hidden_size"], cfg["linear_groups"]
        self.encoder = EncoderRef(cfg, p["encoder"])
        self.erb_gru = SqueezedGruRef(p["erb_decoder"]["gru"], H, H, cfg["erb_gru_layers"], G, output_size=C * E // 4)
        self.df_gru = SqueezedGruRef(p["df_decoder"]["gru"], H, H, cfg["df_gru_layers"], G)
        O, L, K = cfg["filter_order"], cfg["filter_lookahead"], cfg["conv_lookahead"]
        kt_in = cfg["input_kernel"][0]
        self.enc_frames = (K + O - L - kt_in, K + O - L)
        self.out_frame = O - L - 1
        self.scale = np.float32(2 * cfg["hop_size"]) / np.float32(cfg["fft_size"]) ** 2

    def reset(self):
        for g in (self.encoder.gru, self.erb_gru, self.df_gru):
            g.reset()

    def forward(self, window, speaker=None):
        """window [1, 2, F, O] -> (frame [1, 2, F, 1], vad [B, T'] or None)."""
        cfg, p = self.cfg, self.p
        C, sep = cfg["conv_channels"], bool(cfg["separable"])
        ck = tuple(cfg["conv_kernel"])
        Fd, O = cfg["df_bins"], cfg["filter_order"]
        xs = _t(window) * float(self.scale)
        a, b = self.enc_frames
        xe = xs[..., a:b]
        feat_erb = erb_features(xe, p["erb_matrix"])
        feat_cplx = xe.permute(0, 1, 3, 2)[..., :Fd]
        e0, e1, e2, e3, emb, c0 = self.encoder(feat_erb, feat_cplx)
        v = None
        if cfg.get("vad") is not None:
            v = vad_decoder(emb.unsqueeze(1), p["vad_decoder"], cfg["vad"], cfg["hidden_size"])
        sf = cfg.get("speaker_fusion")
        if sf is not None and speaker is not None:
            D = sf["feature_size"]
            h = F.silu(linear(_t(speaker), p["film"]["hidden_linear"]))
            g = linear(h, p["film"]["output_linear"])  # [B, 2D]
            emb = (g[:, None, :D] + 1) * emb + g[:, None, D:2 * D]
        # ERB decoder
        ed = p["erb_decoder"]
        r = self.erb_gru(emb)
        bsz, t = r.shape[0], r.shape[1]
        f3 = e3.shape[3]
        r = r.reshape(bsz, t, f3, -1).permute(0, 3, 1, 2)
        skip = lambda name, x: conv_norm_act(x, ed[name], (1, 1), C, C, separable=sep)
        x = skip("skip_3", e3) + r
        x = conv_norm_act(x, ed["deep_conv"], ck, C, C, separable=sep)
        x = conv_norm_act_pixel_shuffle(skip("skip_2", e2) + x, ed["upsample_2"], ck, C, sep)
        x = conv_norm_act_pixel_shuffle(skip("skip_1", e1) + x, ed["upsample_1"], ck, C, sep)
        erb_act = cfg.get("erb_activation")
        m = conv_norm_act(skip("skip_0", e0) + x, ed["output_conv"], ck, C, 1,
                          act="Sigmoid" if erb_act is None else erb_act, separable=sep)
        # DF decoder
        dd = p["df_decoder"]
        c = self.df_gru(emb)
        pc = conv_norm_act(c0, dd["skip_conv"], (1, 1), C, 2 * O, separable=sep).permute(0, 2, 3, 1)
        d = grouped_linear(c, dd["output_linear"], cfg["hidden_size"], 2 * O * Fd, cfg["linear_groups"])
        dfa = act_name(cfg.get("df_activation")) or "Tanh"
        if dfa == "Tanh":
            d = torch.tanh(d)
        elif dfa != "Linear":
            raise ValueError(f"Unsupported activation {dfa} in DfDecoder")
        d = d.reshape(pc.shape) + pc  # [B, T, Fd, 2O]
        w = d[:, 0].reshape(bsz, Fd, O, 2).permute(0, 3, 1, 2)  # [B, 2, Fd, O]
        y = complex_filter(xs[:, :, :Fd, :], w)
        hb = xs[:, :, Fd:, self.out_frame:self.out_frame + 1]
        z = torch.cat([y, hb], 2).permute(0, 1, 3, 2)  # [1, 2, 1, F]
        mm = m[0, 0]
        mm = torch.where(mm < 1e-4, torch.full_like(mm, 1e-4), mm)
        gains = (mm @ _t(p["inverse_erb_matrix"]))[None, None]  # [1, 1, 1, F]
        q = z * gains
        out = q.permute(0, 1, 3, 2) / float(self.scale)
        return out, v


class DfnVadReference:
    """The detector network: encoder and VAD head over ready-made features."""

    def __init__(self, cfg, p):
        self.cfg, self.p = cfg, p
        self.encoder = EncoderRef(cfg, p["encoder"])

    def reset(self):
        self.encoder.gru.reset()

    def forward(self, feat_erb, feat_cplx):
        emb = self.encoder(_t(feat_erb), _t(feat_cplx))[4]
        return vad_decoder(emb.unsqueeze(1), self.p["vad_decoder"], self.cfg["vad"], self.cfg["hidden_size"])


# ---------------------------------------------------------------- model files

def _writer():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    if root not in sys.path:
        sys.path.insert(0, root)
    import testing.qormodel_writer as qw
    from testing.qormodel_writer import container
    return qw, container


def _literal(text):
    import ast
    try:
        return ast.literal_eval(text)
    except (ValueError, SyntaxError):
        return text


def _set_path(root, path, value):
    """Assigns value at a writer field path such as a.b.groups[3].weight."""
    parts = []
    for part in path.split("."):
        while "[" in part:
            head, _, rest = part.partition("[")
            if head:
                parts.append(head)
            idx, _, part = rest.partition("]")
            parts.append(int(idx))
        if part:
            parts.append(part)
    node = root
    for p in parts[:-1]:
        node = node[p]
    node[parts[-1]] = value


def load_model(path, family, settings):
    """(kind, config, params) of the model file at path, made by the writer from
    `family` and its key=value settings.  The description gives the configuration and
    the record layout; every tensor is then read back from the file itself (its byte
    range, shape and strides), so the reference runs exactly the file's weights."""
    qw, container = _writer()
    kw = {}
    for item in settings:
        k, sep, v = item.partition("=")
        kw[k] = _literal(v) if sep else True
    model = qw.make(family, **kw)
    model.encode()  # places the tensors: their paths and byte ranges
    buf = open(path, "rb").read()
    base = container.parse_file(buf)["data_start"]
    net = model.network
    for t in model.tensors:
        if not t.path.startswith("network."):
            continue
        shape = t.shape[4 - t.ndim:]
        strides = [s * 4 for s in t.strides[4 - t.ndim:]]
        raw = np.frombuffer(buf, dtype="<f4", count=(t.end - t.start) // 4, offset=base + t.start)
        arr = np.lib.stride_tricks.as_strided(raw, shape=shape, strides=strides).astype(np.float32)
        _set_path(net, t.path[len("network."):], arr)
    kind = {"Dfn": "dfn", "DfnVad": "dfn_vad"}[net["kind"]]
    return kind, net["config"], net["params"]


def _main(argv):
    torch.set_num_threads(1)
    torch.set_grad_enabled(False)
    if "--" not in argv:
        raise SystemExit("the model description must follow --")
    cut = argv.index("--")
    argv, family, settings = argv[:cut], argv[cut + 1], argv[cut + 2:]
    cmd = argv[0]
    if cmd == "run":
        model, windows, out_dir = argv[1:4]
        speaker, reset_at = None, None
        rest = argv[4:]
        while rest:
            if rest[0] == "--speaker":
                speaker = np.load(rest[1])
            elif rest[0] == "--reset-at":
                reset_at = int(rest[1])
            else:
                raise SystemExit(f"unknown option {rest[0]}")
            rest = rest[2:]
        kind, cfg, p = load_model(model, family, settings)
        assert kind == "dfn", kind
        net = DfnReference(cfg, p)
        ws = np.load(windows)
        outs, vads = [], []
        for i in range(ws.shape[0]):
            if reset_at is not None and i == reset_at:
                net.reset()
            out, v = net.forward(ws[i][None], speaker)
            outs.append(out[0, :, :, 0].numpy())
            if v is not None:
                vads.append(v[0].numpy())
        np.save(os.path.join(out_dir, "out.npy"), np.stack(outs).astype(np.float32))
        if vads:
            np.save(os.path.join(out_dir, "vad.npy"), np.stack(vads).astype(np.float32))
        return 0
    if cmd == "vad":
        model, fe, fc, out_dir = argv[1:5]
        kind, cfg, p = load_model(model, family, settings)
        assert kind == "dfn_vad", kind
        net = DfnVadReference(cfg, p)
        fe, fc = np.load(fe), np.load(fc)
        vs = [net.forward(fe[i][None], fc[i][None])[0].numpy() for i in range(fe.shape[0])]
        np.save(os.path.join(out_dir, "vad.npy"), np.stack(vs).astype(np.float32))
        return 0
    if cmd == "time":
        model, frames = argv[1], int(argv[2])
        out_file = argv[3] if len(argv) > 3 else None
        kind, cfg, p = load_model(model, family, settings)
        net = DfnReference(cfg, p)
        nb = p["erb_matrix"].shape[0]
        rng = np.random.default_rng(1)
        w = rng.standard_normal((1, 2, nb, cfg["filter_order"])).astype(np.float32)
        for _ in range(5):
            net.forward(w)
        t0 = time.perf_counter()
        for _ in range(frames):
            net.forward(w)
        ms = f"{(time.perf_counter() - t0) / frames * 1e3:.6f}"
        if out_file:
            with open(out_file, "w") as f:
                f.write(ms + "\n")
        else:
            print(ms)
        return 0
    raise SystemExit(f"unknown command {cmd}")


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
