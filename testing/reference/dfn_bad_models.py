"""DeepFilterNet-family models whose records disagree, made with the test writer by
editing one thing in a consistent description.  Used by the refusal tests:

  dfn_bad_models.py OUT CASE

writes the model of CASE to OUT.  `CASES` maps each case to (family, settings, edit) or
(family, settings, edit, metadata), the last replacing the model's default metadata.
"""

import os
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

import testing.qormodel_writer as qw  # noqa: E402


def _drop_col(a):
    return np.ascontiguousarray(a[..., :-1])


def _set(path, value):
    def edit(net):
        node = net
        for p in path[:-1]:
            node = node[p]
        node[path[-1]] = value(node[path[-1]]) if callable(value) else value
    return edit


def _cfg(key, value):
    return _set(["config", key], value)


def _par(*path):
    return lambda value: _set(["params", *path], value)


def _transposed(a):
    # The same values seen through swapped strides: not standard layout.
    a = np.ascontiguousarray(a)
    return qw.TensorRef(data=np.ascontiguousarray(a.T), ndim=2, shape=[1, 1, a.shape[0], a.shape[1]],
                        strides=[0, 0, 1, a.shape[0]])


def _reaching(a):
    # Strides that reach past the tensor's values.
    a = np.ascontiguousarray(a)
    return qw.TensorRef(data=a, ndim=2, shape=[1, 1, a.shape[0], a.shape[1]],
                        strides=[0, 0, a.shape[1] + 1, 1])


def _none(_):
    return None


def _holding(value, index=1):
    # The same tensor with one value replaced.
    def edit(a):
        a = np.array(a, dtype=np.float32, copy=True)
        a.reshape(-1)[index] = value
        return a
    return edit


def _enhancement_meta(fft_size=32, hop_size=16):
    return qw.enhancement(qw.stft(fft_size=fft_size, hop_size=hop_size))


def _vad_meta(fft_size=32, hop_size=16):
    return qw.vad(qw.stft(fft_size=fft_size, hop_size=hop_size))


SEP = ["separable=True"]
CASES = {
    # The refusals every model of the family must pass.
    "transposed_upsampling": ("dfn", [], _cfg("upsampling", 1)),
    "vad_without_decoder": ("dfn", ["vad=True"], _par("vad_decoder")(None)),
    "film_without_params": ("dfn", ["film=True"], _par("film")(None)),
    "upsampler_without_norm": ("dfn", [], _par("erb_decoder", "upsample_1", "norm")(None)),
    "upsampler_without_pointwise": ("dfn", SEP, _par("erb_decoder", "upsample_2", "pointwise")(None)),
    "block_without_norm": ("dfn", [], _par("encoder", "erb_stage_1", "norm")(None)),
    "block_without_pointwise": ("dfn", SEP, _par("encoder", "erb_stage_1", "pointwise")(None)),
    "group_missing": ("dfn", [], _par("encoder", "embedding_linear", "groups", 1)(None)),
    "gru_layer_missing": ("dfn", [], _par("erb_decoder", "gru", "gru", "layers", 1)(None)),
    "gru_input_bias_missing": ("dfn", [], _par("df_decoder", "gru", "gru", "layers", 0, "bias_ih")(None)),
    "gru_hidden_bias_missing": ("dfn", [], _par("df_decoder", "gru", "gru", "layers", 0, "bias_hh")(None)),
    "squeezed_output_missing": ("dfn", [], _par("erb_decoder", "gru", "output_linear")(None)),
    "vad_block_missing": ("dfn", ["vad={'extra_blocks': 2}"], _par("vad_decoder", "blocks", 1)(None)),
    "df_activation_relu": ("dfn", [], _cfg("df_activation", 0)),
    "erb_activation_leaky": ("dfn", [], _cfg("erb_activation", 1)),
    # Sizes that disagree with each other or with the tensors.
    "erb_matrix_bands": ("dfn", [], _par("erb_matrix")(_drop_col)),
    "inverse_erb_matrix_bins": ("dfn", [], _par("inverse_erb_matrix")(_drop_col)),
    "df_bins_above_bins": ("dfn", ["df_bins=20"], lambda n: None),
    "groups_zero": ("dfn", [], _cfg("linear_groups", 0)),
    "groups_above_eight": ("dfn", [], _cfg("linear_groups", 9)),
    "groups_not_dividing": ("dfn", ["linear_groups=3"], lambda n: None),
    "lookahead_not_below_order": ("dfn", ["filter_order=3", "filter_lookahead=3", "conv_lookahead=0",
                                          "input_kernel=(1,3)"], lambda n: None),
    "conv_lookahead_above_filter_lookahead": ("dfn", ["filter_lookahead=1", "conv_lookahead=2",
                                                      "input_kernel=(1,3)"], lambda n: None),
    "input_kernel_longer_than_window": ("dfn", ["input_kernel=(4,3)"], lambda n: None),
    "conv_weight_shape": ("dfn", [], _par("encoder", "erb_stage_2", "conv", "weight")(_drop_col)),
    "conv_bias_size": ("dfn", ["conv_bias=True"], _par("erb_decoder", "deep_conv", "conv", "bias")(_drop_col)),
    "norm_size": ("dfn", [], _par("erb_decoder", "skip_1", "norm", "running_var")(_drop_col)),
    "linear_weight_shape": ("dfn", [], _par("df_decoder", "output_linear", "groups", 0, "weight")(_drop_col)),
    "gru_weight_shape": ("dfn", [], _par("encoder", "embedding_gru", "gru", "layers", 0, "weight_hh")(_drop_col)),
    "weight_not_standard_layout": ("dfn", [], _par("encoder", "embedding_linear", "groups", 0, "weight")(_transposed)),
    "weight_reaching_outside": ("dfn", [], _par("encoder", "embedding_linear", "groups", 0, "weight")(_reaching)),
    "erb_bands_not_multiple_of_4": ("dfn", ["erb_bands=6"], lambda n: None),
    "film_feature_size": ("dfn", ["film={'feature_size': 8}"], lambda n: None),
    "film_weight_shape": ("dfn", ["film=True"], _par("film", "output_linear", "weight")(_drop_col)),
    "vad_time_kernel": ("dfn", ["vad={'kernel': (2, 3)}"], lambda n: None),
    "gru_layers_zero": ("dfn", ["df_gru_layers=0"], lambda n: None),
    "gru_layers_above_four": ("dfn", [], _cfg("erb_gru_layers", 5)),
    "kernel_zero": ("dfn", [], _cfg("conv_kernel", (0, 3))),
    "channels_zero": ("dfn", [], _cfg("conv_channels", 0)),
    "fft_size_zero": ("dfn", [], _cfg("fft_size", 0)),
    # Models that would build and then compute NaN or garbage.
    "weight_nan": ("dfn", [], _par("encoder", "erb_stage_2", "conv", "weight")(_holding(np.nan, 5))),
    "bias_infinite": ("dfn", ["conv_bias=True"],
                      _par("erb_decoder", "deep_conv", "conv", "bias")(_holding(-np.inf))),
    "gru_weight_nan": ("dfn", [], _par("df_decoder", "gru", "gru", "layers", 0, "weight_hh")(_holding(np.nan))),
    "norm_variance_negative": ("dfn", [], _par("erb_decoder", "skip_1", "norm", "running_var")(_holding(-0.5))),
    "norm_variance_infinite": ("dfn", [], _par("erb_decoder", "skip_1", "norm", "running_var")(_holding(np.inf))),
    "scale_underflows": ("dfn", [], _cfg("fft_size", (1 << 64) - 1), _enhancement_meta()),
    "hop_size_zero": ("dfn", [], _cfg("hop_size", 0), _enhancement_meta()),
    "metadata_hop_size_zero": ("dfn", [], lambda n: None, _enhancement_meta(hop_size=0)),
    "bypass_metadata_fft_size_absurd": ("bypass", [], lambda n: None,
                                        _enhancement_meta(fft_size=1 << 63)),
    "detector_fft_size_zero": ("dfn_vad", [], _cfg("fft_size", 0), _vad_meta()),
    "detector_hop_size_zero": ("dfn_vad", [], _cfg("hop_size", 0), _vad_meta()),
    "fast_enhancer_weight_nan": ("fast_enhancer", [],
                                 _par("encoder", "input_conv", "conv", "weight")(_holding(np.nan))),
    "speaker_encoder_filterbank_infinite": ("titanet", ["channels=16"],
                                            _par("mel_filterbank")(_holding(np.inf))),
    "unet_projection_nan": ("observability_unet", [],
                            _par("projection", "weight")(_holding(np.nan))),
    "crnn_head_bias_infinite": ("audio_insight_crnn", [],
                                _par("head_1_params", "output", "bias")(_holding(np.inf))),
    "detector_weight_nan": ("dfn_vad", [], _par("vad_decoder", "input_conv", "conv", "weight")(_holding(np.nan))),
    "detector_norm_variance_negative": ("dfn_vad", [],
                                        _par("encoder", "erb_stage_1", "norm", "running_var")(_holding(-1.0, 0))),
    "detector_metadata_fft_size_absurd": ("dfn_vad", [], lambda n: None, _vad_meta(fft_size=1 << 20)),
    # The detector network: encoder and VAD head only.
    "detector_vad_block_missing": ("dfn_vad", ["vad={'extra_blocks': 1}"], _par("vad_decoder", "blocks", 0)(None)),
    "detector_erb_matrix_bands": ("dfn_vad", [], _par("erb_matrix")(_drop_col)),
}


def _literal(text):
    import ast
    try:
        return ast.literal_eval(text)
    except (ValueError, SyntaxError):
        return text


def writer_model(family, settings):
    """The writer's model of `family` with key=value settings."""
    kw = {}
    for item in settings:
        k, _, v = item.partition("=")
        kw[k] = _literal(v)
    return qw.make(family, **kw)


def make(case):
    family, settings, edit, *metadata = CASES[case]
    model = writer_model(family, settings)
    edit(model.network)
    if metadata:
        model.metadata = metadata[0]
    return model


def main(argv):
    out, case = argv
    make(case).write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
