"""FastEnhancer models that a runner must refuse, made with the test writer from a
consistent description with one thing edited.  Used by the refusal tests:

  fast_enhancer_bad_models.py OUT CASE

writes the model of CASE to OUT.  `CASES` maps each case to (settings, edit); an edit
changes the network dict or, for the memory plan and metadata, the model.
"""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

import testing.qormodel_writer as qw  # noqa: E402
from testing.reference.dfn_bad_models import _drop_col, writer_model  # noqa: E402


def _edit(*path, value):
    """Sets network[path] (value may be a function of the old value)."""
    def edit(model):
        node = model.network
        for p in path[:-1]:
            node = node[p]
        node[path[-1]] = value(node[path[-1]]) if callable(value) else value
    return edit


def _cfg(key, value):
    return _edit("config", key, value=value)


def _par(*path):
    return lambda value: _edit("params", *path, value=value)


def _none(*path):
    return _par(*path)(None)


def _model(**fields):
    def edit(model):
        for k, v in fields.items():
            setattr(model, k, v)
    return edit


def _nothing(model):
    pass


STAGE1 = ("encoder", "stages", 1)
BLOCK0 = ("rnn_former", "blocks", 0)
GRU0 = BLOCK0 + ("gru", "layers", 0)
CASES = {
    # Values the forward pass cannot run with.
    "freq_stride_zero": ([], _cfg("freq_stride", 0)),
    "encoder_stages_9": (["encoder_stages=9"], _nothing),
    "decoder_layers_9": (["encoder_stages=8", "decoder_layers=9"], _nothing),
    "more_layers_than_stages": (["decoder_layers=3"], _nothing),
    "leaky_relu": (["activation=1"], _nothing),
    "bins_not_multiple_of_stride": (["fft_size=30"], _nothing),
    "lookahead_not_below_order": (["lookahead=3", "lookahead_stages=0"], _nothing),
    "fft_size_zero": ([], _cfg("fft_size", 0)),
    "channels_zero": ([], _cfg("conv_channels", 0)),
    "rnnformer_channels_zero": ([], _cfg("rnnformer_channels", 0)),
    "ffn_hidden_zero": ([], _cfg("ffn_hidden", 0)),
    # Declared but absent.
    "stage_absent": ([], _none(*STAGE1)),
    "block_absent": (["rnnformer_blocks=3"], _none("rnn_former", "blocks", 2)),
    "ninth_block_counts_as_eighth": (["rnnformer_blocks=9"], _none("rnn_former", "blocks", 7)),
    "decoder_layer_absent": ([], _none("decoder", "layers", 0)),
    "stage_without_norm": ([], _none(*STAGE1, "norm")),
    "channel_in_conv_without_norm": ([], _none("rnn_former", "channel_in_conv", "norm")),
    "merge_conv_without_norm": ([], _none("decoder", "merge_conv", "norm")),
    "gru_layer_absent": ([], _none(*GRU0)),
    "gru_input_bias_absent": ([], _none(*GRU0, "bias_ih")),
    "gru_hidden_bias_absent": ([], _none(*GRU0, "bias_hh")),
    # Tensors that do not fit the sizes the layers take from the configuration.
    "input_conv_weight": ([], _par("encoder", "input_conv", "conv", "weight")(_drop_col)),
    "stage_time_kernel": ([], _cfg("lookahead_stages", 2)),
    "freq_in_linear_weight": ([], _par("rnn_former", "freq_in_linear", "weight")(_drop_col)),
    "gru_weight_hh": ([], _par(*GRU0, "weight_hh")(_drop_col)),
    "freq_up_bias": ([], _par(*BLOCK0, "freq_up", "bias")(_drop_col)),
    "channel_out_conv_norm": ([], _par("rnn_former", "channel_out_conv", "norm", "running_var")(_drop_col)),
    "layer_conv_weight": ([], _par("decoder", "layers", 1, "layer_conv", "conv", "weight")(_drop_col)),
    "output_conv_channels": ([], _cfg("filter_order", 4)),
    "output_conv_bias": ([], _par("decoder", "output_conv", "conv", "bias")(_drop_col)),
    # The runner's frames and memory.
    "bins_of_metadata": ([], _model(metadata=qw.enhancement(qw.stft(fft_size=64)))),
    "bins_of_bypass_kind": ([], _model(metadata=qw.bypass_metadata())),
    "heap_arena_too_small": ([], _model(memory_plan=(65536, 1048576, 256))),
    "no_bump_region": ([], _model(memory_plan=(0, 1048576, 4194304))),
}


def make(case):
    settings, edit = CASES[case]
    model = writer_model("fast_enhancer", settings)
    edit(model)
    return model


def main(argv):
    out, case = argv
    make(case).write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
