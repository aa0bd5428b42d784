"""Network descriptions -> records with seeded random weights.

Every builder takes the sizes of one network family as keyword arguments (all have
small defaults that build a consistent network) and returns the `ModelNetwork` value:
{"kind": name, "config": {...}, "params": {...}} with NumPy float32 arrays as tensors.
The same dicts are what a PyTorch reference reads: e.g.
net["params"]["encoder"]["erb_input_conv"]["conv"]["weight"].

Weight layouts (as the layers read them):
  Linear     weight [in, out], bias [out]
  Conv2d     weight [out, (in / groups) * kt * kf], bias [out]
  Conv1d     weight [out, (in / groups) * k], bias [out]
  GRU layer  weight_ih [in, 3H], weight_hh [H, 3H], biases [3H]; gates r, z, n
  BatchNorm  weight, bias, running_mean, running_var (positive), one value per channel
"""

from __future__ import annotations

import math

import numpy as np


class Weights:
    """Seeded random parameters."""

    def __init__(self, seed: int, conv_bias: bool = False, linear_bias: bool = True):
        self.rng = np.random.default_rng(seed)
        self.conv_bias = conv_bias
        self.linear_bias = linear_bias

    def normal(self, shape, scale=1.0):
        return (self.rng.standard_normal(shape) * scale).astype(np.float32)

    def uniform(self, shape, low, high):
        return self.rng.uniform(low, high, shape).astype(np.float32)

    def linear(self, n_in, n_out, bias=None):
        bias = self.linear_bias if bias is None else bias
        return {"weight": self.normal((n_in, n_out), 1.0 / math.sqrt(max(n_in, 1))),
                "bias": self.normal((n_out,), 0.1) if bias else None}

    def conv2d(self, n_in, n_out, kt, kf, groups=1, bias=None):
        bias = self.conv_bias if bias is None else bias
        fan = max(n_in // groups * kt * kf, 1)
        return {"weight": self.normal((n_out, n_in // groups * kt * kf), 1.0 / math.sqrt(fan)),
                "bias": self.normal((n_out,), 0.1) if bias else None}

    def conv1d(self, n_in, n_out, k, groups=1, bias=None):
        bias = self.conv_bias if bias is None else bias
        fan = max(n_in // groups * k, 1)
        return {"weight": self.normal((n_out, n_in // groups * k), 1.0 / math.sqrt(fan)),
                "bias": self.normal((n_out,), 0.1) if bias else None}

    def batchnorm(self, channels):
        return {"weight": self.uniform((channels,), 0.5, 1.5),
                "bias": self.normal((channels,), 0.1),
                "running_mean": self.normal((channels,), 0.1),
                "running_var": self.uniform((channels,), 0.5, 1.5)}

    def gru_layer(self, n_in, hidden, bias=True):
        s = 1.0 / math.sqrt(max(hidden, 1))
        return {"weight_ih": self.normal((n_in, 3 * hidden), s),
                "weight_hh": self.normal((hidden, 3 * hidden), s),
                "bias_ih": self.normal((3 * hidden,), s) if bias else None,
                "bias_hh": self.normal((3 * hidden,), s) if bias else None}

    def gru(self, n_in, hidden, layers, bias=True):
        entries = [self.gru_layer(n_in if i == 0 else hidden, hidden, bias) if i < layers
                   else None for i in range(4)]
        return {"count": layers, "layers": entries}

    def conv_block(self, n_in, n_out, kt, kf, separable=False, norm=True):
        """A Conv2dNormAct record: the grouping follows the block's construction."""
        groups = math.gcd(n_in, n_out) if separable else 1
        pointwise = None
        if groups > 1 and (kt, kf) != (1, 1):
            pointwise = self.conv2d(n_out, n_out, 1, 1)
        return {"conv": self.conv2d(n_in, n_out, kt, kf, groups if groups > 1 else 1),
                "pointwise": pointwise,
                "norm": self.batchnorm(n_out) if norm else None}

    def grouped_linear(self, n_in, n_out, groups):
        used = min(groups, 8)
        return {"group_count": groups,
                "groups": [self.linear(n_in // groups, n_out // groups) if g < used else None
                           for g in range(8)]}

    def squeezed_gru(self, n_in, hidden, layers, groups, output=None):
        return {"input_linear": self.grouped_linear(n_in, hidden, groups),
                "gru": self.gru(hidden, hidden, layers),
                "output_linear": self.grouped_linear(hidden, output, groups)
                if output is not None else None}


def _pair(v):
    return (int(v[0]), int(v[1])) if isinstance(v, (tuple, list)) else (int(v), int(v))


def bypass():
    return {"kind": "Bypass"}


def _erb_matrices(w: Weights, bins: int, bands: int):
    """A banded, non-negative filter bank [F, E] and its spreading matrix [E, F]."""
    edges = np.linspace(0, bins, bands + 1)
    m = np.zeros((bins, bands), np.float32)
    for b in range(bands):
        lo, hi = int(edges[b]), max(int(edges[b + 1]), int(edges[b]) + 1)
        m[lo:min(hi, bins), b] = 1.0
    m *= w.uniform(m.shape, 0.5, 1.0)
    inv = (m > 0).astype(np.float32).T.copy()
    return m, inv


def _vad_config(vad: dict | bool):
    cfg = {"aux_size": 0, "channels": 4, "kernel": (1, 3), "extra_blocks": 1, "lookahead": 0}
    if isinstance(vad, dict):
        cfg.update(vad)
    cfg["kernel"] = _pair(cfg["kernel"])
    return cfg


def _vad_decoder(w: Weights, vad: dict, hidden: int):
    ch, (kt, kf) = vad["channels"], vad["kernel"]
    used = min(vad["extra_blocks"], 4)
    return {"input_conv": w.conv_block(1, ch, kt, kf),
            "embedding_linear": w.linear(hidden, 1),
            "feature_linear": w.linear(ch, 1),
            "block_count": vad["extra_blocks"],
            "blocks": [w.conv_block(ch, ch, kt, kf) if i < used else None for i in range(4)]}


def _encoder(w: Weights, c: dict):
    C, E, Fd, G, H = (c["conv_channels"], c["erb_bands"], c["df_bins"], c["linear_groups"],
                      c["hidden_size"])
    sep = bool(c["separable"])
    ki, kc = c["input_kernel"], c["conv_kernel"]
    emb_in, emb_out = C * Fd // 2, C * E // 4
    return {
        "erb_input_conv": w.conv_block(1, C, *ki, separable=sep),
        "erb_stage_1": w.conv_block(C, C, *kc, separable=sep),
        "erb_stage_2": w.conv_block(C, C, *kc, separable=sep),
        "erb_stage_3": w.conv_block(C, C, *kc, separable=sep),
        "complex_input_conv": w.conv_block(2, C, *ki, separable=sep),
        "complex_stage_1": w.conv_block(C, C, *kc, separable=sep),
        "embedding_linear": w.grouped_linear(emb_in, emb_out, G),
        "embedding_gru": w.squeezed_gru(2 * emb_out, H, c["encoder_gru_layers"], G),
    }


def _upsampler(w: Weights, C: int, kt: int, kf: int, separable: bool):
    if separable:
        return {"conv": w.conv2d(C, C, kt, kf, groups=C), "pointwise": w.conv2d(C, 2 * C, 1, 1),
                "norm": w.batchnorm(2 * C)}
    return {"conv": w.conv2d(C, 2 * C, kt, kf), "pointwise": None, "norm": w.batchnorm(2 * C)}


DFN_DEFAULTS = dict(
    fft_size=32, hop_size=16, erb_bands=8, df_bins=4, filter_order=3, filter_lookahead=1,
    conv_lookahead=1, input_kernel=(3, 3), conv_kernel=(1, 3), conv_channels=4,
    separable=True, upsampling=0, hidden_size=16, encoder_gru_layers=1, erb_gru_layers=2,
    df_gru_layers=2, linear_groups=2, erb_activation=None, df_activation=None)


def dfn(seed: int = 1, vad=False, film=False, conv_bias=False, **sizes):
    """The DeepFilterNet enhancer. vad: False, True or a dict of VAD head settings
    (aux_size, channels, kernel, extra_blocks, lookahead). film: False, True or a dict
    (feature_size, embedding_size, film_hidden_size); feature_size defaults to hidden_size."""
    c = dict(DFN_DEFAULTS)
    unknown = set(sizes) - set(c)
    if unknown:
        raise TypeError(f"unknown DeepFilterNet settings: {sorted(unknown)}")
    c.update(sizes)
    c["input_kernel"], c["conv_kernel"] = _pair(c["input_kernel"]), _pair(c["conv_kernel"])
    c["vad"] = _vad_config(vad) if vad else None
    if film:
        fusion = {"feature_size": c["hidden_size"], "embedding_size": 8, "film_hidden_size": None}
        if isinstance(film, dict):
            fusion.update(film)
        c["speaker_fusion"] = fusion
    else:
        c["speaker_fusion"] = None

    w = Weights(seed, conv_bias=conv_bias)
    C, E, Fd, G, H, O = (c["conv_channels"], c["erb_bands"], c["df_bins"], c["linear_groups"],
                         c["hidden_size"], c["filter_order"])
    sep = bool(c["separable"])
    kt, kf = c["conv_kernel"]
    bins = c["fft_size"] // 2 + 1
    erb, inv = _erb_matrices(w, bins, E)
    params = {
        "erb_matrix": erb,
        "encoder": _encoder(w, c),
        "erb_decoder": {
            "gru": w.squeezed_gru(H, H, c["erb_gru_layers"], G, output=C * E // 4),
            "skip_3": w.conv_block(C, C, 1, 1, separable=sep),
            "deep_conv": w.conv_block(C, C, kt, kf, separable=sep),
            "skip_2": w.conv_block(C, C, 1, 1, separable=sep),
            "upsample_2": _upsampler(w, C, kt, kf, sep),
            "skip_1": w.conv_block(C, C, 1, 1, separable=sep),
            "upsample_1": _upsampler(w, C, kt, kf, sep),
            "skip_0": w.conv_block(C, C, 1, 1, separable=sep),
            "output_conv": w.conv_block(C, 1, kt, kf, separable=sep),
        },
        "df_decoder": {
            "gru": w.squeezed_gru(H, H, c["df_gru_layers"], G),
            "skip_conv": w.conv_block(C, 2 * O, 1, 1, separable=sep),
            "output_linear": w.grouped_linear(H, 2 * O * Fd, G),
        },
        "vad_decoder": _vad_decoder(w, c["vad"], H) if c["vad"] else None,
        "film": None,
        "inverse_erb_matrix": inv,
    }
    if c["speaker_fusion"]:
        f = c["speaker_fusion"]
        h = f["film_hidden_size"] if f["film_hidden_size"] is not None else f["embedding_size"]
        params["film"] = {"hidden_linear": w.linear(f["embedding_size"], h),
                          "output_linear": w.linear(h, 2 * f["feature_size"])}
    return {"kind": "Dfn", "config": c, "params": params}


DFN_VAD_DEFAULTS = dict(
    fft_size=32, hop_size=16, erb_bands=8, df_bins=4, filter_order=3, filter_lookahead=1,
    conv_lookahead=1, input_kernel=(3, 3), conv_kernel=(1, 3), conv_channels=4,
    separable=True, hidden_size=16, encoder_gru_layers=1, linear_groups=2)


def dfn_vad(seed: int = 1, vad=None, conv_bias=False, **sizes):
    """The detector network: ERB features, the encoder and the VAD head."""
    c = dict(DFN_VAD_DEFAULTS)
    unknown = set(sizes) - set(c)
    if unknown:
        raise TypeError(f"unknown detector settings: {sorted(unknown)}")
    c.update(sizes)
    c["input_kernel"], c["conv_kernel"] = _pair(c["input_kernel"]), _pair(c["conv_kernel"])
    c["vad"] = _vad_config(vad if vad is not None else True)
    w = Weights(seed, conv_bias=conv_bias)
    erb, _ = _erb_matrices(w, c["fft_size"] // 2 + 1, c["erb_bands"])
    params = {"erb_matrix": erb, "encoder": _encoder(w, c),
              "vad_decoder": _vad_decoder(w, c["vad"], c["hidden_size"])}
    return {"kind": "DfnVad", "config": c, "params": params}


FAST_ENHANCER_DEFAULTS = dict(
    fft_size=32, conv_channels=4, input_kernel_freq=3, freq_stride=2, decoder_kernel_freq=3,
    decoder_layers=2, encoder_kernel_freq=3, lookahead=1, encoder_stages=2,
    lookahead_stages=1, filter_order=3, rnnformer_blocks=2, rnnformer_channels=4,
    rnnformer_freqs=4, ffn_hidden=8, activation=4)


def fast_enhancer(seed: int = 1, conv_bias=False, output_bias=True, **sizes):
    c = dict(FAST_ENHANCER_DEFAULTS)
    unknown = set(sizes) - set(c)
    if unknown:
        raise TypeError(f"unknown FastEnhancer settings: {sorted(unknown)}")
    c.update(sizes)
    w = Weights(seed, conv_bias=conv_bias)
    C, s, Q, M = c["conv_channels"], c["freq_stride"], c["filter_order"], c["lookahead"]
    Cr, Fr, Hf = c["rnnformer_channels"], c["rnnformer_freqs"], c["ffn_hidden"]
    F1 = (c["fft_size"] // 2) // s if s else 0
    n_stages, n_blocks, n_layers = (min(c["encoder_stages"], 8), min(c["rnnformer_blocks"], 8),
                                    min(c["decoder_layers"], 8))
    stages = [w.conv_block(C, C, M + 1 if i < c["lookahead_stages"] else 1,
                           c["encoder_kernel_freq"]) if i < n_stages else None for i in range(8)]
    blocks = [{"gru": w.gru(Cr, Cr, 1), "gru_linear": w.linear(Cr, Cr),
               "freq_up": w.linear(Fr, Hf), "freq_down": w.linear(Hf, Fr),
               "channel_linear": w.linear(Cr, Cr)} if j < n_blocks else None for j in range(8)]
    layers = [{"merge_conv": w.conv_block(2 * C, C, 1, 1),
               "layer_conv": w.conv_block(C, C, 1, c["decoder_kernel_freq"])}
              if j < n_layers else None for j in range(8)]
    params = {
        "encoder": {"stage_count": c["encoder_stages"],
                    "input_conv": w.conv_block(2, C, 1, c["input_kernel_freq"]),
                    "stages": stages},
        "rnn_former": {"freq_in_linear": w.linear(F1, Fr), "freq_out_linear": w.linear(Fr, F1),
                       "channel_in_conv": w.conv_block(C, Cr, 1, 1),
                       "channel_out_conv": w.conv_block(Cr, C, 1, 1),
                       "block_count": c["rnnformer_blocks"], "blocks": blocks},
        "decoder": {"layer_count": c["decoder_layers"],
                    "merge_conv": w.conv_block(2 * C, C, 1, 1),
                    "output_conv": {"conv": w.conv2d(C, 2 * Q * s, 1, c["input_kernel_freq"],
                                                     bias=output_bias),
                                    "pointwise": None, "norm": None},
                    "layers": layers},
    }
    return {"kind": "FastEnhancer", "config": c, "params": params}


# The built-in speaker encoder: (Cin, C, repeat, kernel, residual) per block.
TITANET_BLOCKS = [(80, 1024, 1, 3, False), (1024, 1024, 3, 7, True), (1024, 1024, 3, 11, True),
                  (1024, 1024, 3, 15, True), (1024, 3072, 1, 1, False)]


def titanet(seed: int = 1, bins: int = 257, channels: int | None = None, mels: int = 80,
            embedding: int = 192, attention: int = 128, conv_bias=True, absent=(), zero=()):
    """The speaker encoder. The real architecture is large (about 22 M values); pass
    `channels` (the width of blocks 0 to 3; block 4 gets 3 x channels) for a small model
    with the same record layout, for decoding tests. `absent` lists records to leave out
    and `zero` records whose tensors are all zeros, as dotted paths into the parameters
    ("encoder.blocks.2.residual", "embedding_conv")."""
    w = Weights(seed, conv_bias=conv_bias)
    table = TITANET_BLOCKS
    if channels is not None:
        table = [(mels if i == 0 else channels, 3 * channels if i == 4 else channels, r, k, res)
                 for i, (_, _, r, k, res) in enumerate(TITANET_BLOCKS)]
    else:
        table = [(mels if i == 0 else cin, c, r, k, res)
                 for i, (cin, c, r, k, res) in enumerate(TITANET_BLOCKS)]
    blocks = []
    for cin, c, repeat, k, residual in table:
        subs = []
        for i in range(3):
            cs = cin if i == 0 else c
            subs.append({"depthwise": w.conv1d(cs, cs, k, groups=cs),
                         "pointwise": w.conv1d(cs, c, 1),
                         "norm": w.batchnorm(c)} if i < repeat else None)
        blocks.append({"repeat_count": repeat, "conv_blocks": subs,
                       "excite_1": w.linear(c, c // 8), "excite_2": w.linear(c // 8, c),
                       "residual": {"conv": w.conv1d(cin, c, 1), "norm": w.batchnorm(c)}
                       if residual else None})
    out = table[-1][1]
    fb = np.abs(w.normal((1, mels, bins), 0.1))
    params = {"mel_filterbank": fb,
              "encoder": {"block_count": 5, "blocks": blocks},
              "attention_conv_1": w.conv1d(3 * out, attention, 1),
              "attention_norm": w.batchnorm(attention),
              "attention_conv_2": w.conv1d(attention, out, 1),
              "embedding_norm": w.batchnorm(2 * out),
              "embedding_conv": w.conv1d(2 * out, embedding, 1)}
    for path in zero:
        _titanet_zero(_titanet_record(params, path))
    for path in absent:
        parent, key = path.rsplit(".", 1) if "." in path else ("", path)
        record = _titanet_record(params, parent) if parent else params
        record[int(key) if isinstance(record, list) else key] = None
    return {"kind": "TitaNet", "params": params}


def _titanet_record(params, path):
    record = params
    for key in path.split("."):
        record = record[int(key)] if isinstance(record, list) else record[key]
    return record


def _titanet_zero(record):
    for key, value in record.items():
        if isinstance(value, np.ndarray):
            value[...] = 0.0
        elif isinstance(value, dict):
            _titanet_zero(value)


def head_config(hidden_sizes=(8, None, None), hidden_activation=0, output_activation=6,
                temperature=1.0):
    hs = list(hidden_sizes) + [None] * (3 - len(hidden_sizes))
    return {"hidden_sizes": hs, "hidden_activation": hidden_activation,
            "output_activation": output_activation, "temperature": float(temperature)}


def attention_pool(w: Weights, width: int, head: dict, outputs: int, norm=True):
    hidden, n_in = [], width
    for size in head["hidden_sizes"]:
        if size is None:
            hidden.append(None)
            continue
        hidden.append(w.linear(n_in, size))
        n_in = size
    return {"norm_weight": w.uniform((width,), 0.5, 1.5) if norm else None,
            "norm_bias": w.normal((width,), 0.1) if norm else None,
            "attention": w.linear(width, 1), "count": sum(h is not None for h in hidden),
            "hidden": hidden, "output": w.linear(n_in, outputs)}


def _head(head, default):
    """A head configuration given as a dict of head_config's arguments (the temperature
    may be text such as 'nan' or 'inf'), or the default."""
    return head_config(**head) if head else default


def _edit(network: dict, edits: dict | None) -> dict:
    """Applies edits {dotted path under params: None or a shape} to a network: None removes
    the entry, a shape puts a random tensor of that shape in its place (for models whose
    records disagree with their configuration)."""
    rng = np.random.default_rng(0)
    for path, value in (edits or {}).items():
        keys = [int(k) if k.isdigit() else k for k in path.split(".")]
        node = network["params"]
        for k in keys[:-1]:
            node = node[k]
        node[keys[-1]] = None if value is None else rng.standard_normal(value).astype(np.float32)
    return network


def observability_unet(seed: int = 1, n_fft=32, base_channels=2, kernel=(3, 3), num_stages=2,
                       head_1_outputs=3, head_2_outputs=7, head_1=None, head_2=None,
                       conv_bias=True, reserved_1=0, reserved_2=0, edit=None):
    """edit: see _edit."""
    w = Weights(seed, conv_bias=conv_bias)
    kh, kw = _pair(kernel)
    b = base_channels
    head_1 = _head(head_1, head_config())
    head_2 = _head(head_2, head_config(hidden_sizes=(None, None, None)))

    def block(cin, cout):
        return {"conv_1": w.conv2d(cin, cout, kh, kw), "norm_1": w.batchnorm(cout),
                "conv_2": w.conv2d(cout, cout, kh, kw), "norm_2": w.batchnorm(cout)}

    stages, cin = [], 1
    for i in range(3):
        if i < num_stages:
            cout = min(b * 2 ** i, 8 * b)
            stages.append(block(cin, cout))
            cin = cout
        else:
            stages.append(None)
    cb = min(b * 2 ** min(num_stages, 3), 8 * b)
    fp = (n_fft // 2 + 1) >> min(num_stages, 3)
    config = {"n_fft": n_fft, "reserved_1": reserved_1, "base_channels": b, "kernel": (kh, kw),
              "num_stages": num_stages, "head_1_outputs": head_1_outputs,
              "head_2_outputs": head_2_outputs, "head_1": head_1, "head_2": head_2}
    params = {"reserved_2": reserved_2, "stages": stages, "bottleneck": block(cin, cb),
              "projection": w.linear(fp, 1),
              "head_1_params": attention_pool(w, cb, head_1, head_1_outputs),
              "head_2_params": attention_pool(w, cb, head_2, head_2_outputs)}
    return _edit({"kind": "ObservabilityUnet", "config": config, "params": params}, edit)


def audio_insight_crnn(seed: int = 1, segment_frames=8, segment_hop=4, channels_1=2,
                       channels_2=3, channels=4, kernel=(3, 3), pool_1=(8, 8), pool_2=(8, 4),
                       pool_3=(4, 2), gru_layers=2, gru_hidden=6, head_1_outputs=3,
                       head_2_outputs=7, head_1=None, head_2=None, conv_bias=True, edit=None):
    """edit: see _edit."""
    w = Weights(seed, conv_bias=conv_bias)
    kh, kw = _pair(kernel)
    p3h, p3w = _pair(pool_3)
    head_1 = _head(head_1, head_config())
    head_2 = _head(head_2, head_config(hidden_sizes=(4, 4, None), hidden_activation=4,
                                       output_activation=3, temperature=2.0))
    widths = [(1, channels_1), (channels_1, channels_2), (channels_2, channels),
              (channels, channels), (channels, channels), (channels, channels)]
    frame = {"blocks": [{"conv": w.conv2d(cin, cout, kh, p3w if i == 5 else kw),
                         "norm": w.batchnorm(cout)} for i, (cin, cout) in enumerate(widths)]}
    config = {"segment_frames": segment_frames, "segment_hop": segment_hop,
              "channels_1": channels_1, "channels_2": channels_2, "channels": channels,
              "kernel": (kh, kw), "pool_1": _pair(pool_1), "pool_2": _pair(pool_2),
              "pool_3": (p3h, p3w), "gru_layers": gru_layers, "gru_hidden": gru_hidden,
              "head_1_outputs": head_1_outputs, "head_2_outputs": head_2_outputs,
              "head_1": head_1, "head_2": head_2}
    params = {"frame_encoder": frame, "gru": w.gru(channels * p3h, gru_hidden, gru_layers),
              "head_1_params": attention_pool(w, gru_hidden, head_1, head_1_outputs),
              "head_2_params": attention_pool(w, gru_hidden, head_2, head_2_outputs)}
    return _edit({"kind": "AudioInsightCrnn", "config": config, "params": params}, edit)


FAMILIES = {
    "bypass": bypass,
    "dfn": dfn,
    "dfn_vad": dfn_vad,
    "fast_enhancer": fast_enhancer,
    "titanet": titanet,
    "observability_unet": observability_unet,
    "audio_insight_crnn": audio_insight_crnn,
}
