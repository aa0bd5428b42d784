"""Writes a DeepFilterNet enhancement model, through the project's model writer, whose
network passes every frame through: the ERB gains saturate at exactly 1, the deep
filter takes the output frame with a single tap of exactly 1, and the inverse ERB
matrix spreads each band onto its own bins only. What comes out of a processor over it
is the transform's round trip, delayed by the model delay.

usage: identity_dfn_model.py OUT [RATE FFT HOP]
"""

import sys

import numpy as np

import testing.qormodel_writer as qw

SATURATED = 20.0  # sigmoid(20) and tanh(20) are 1.0 in single precision


def identity_dfn(rate=48000, fft=960, hop=480):
    model = qw.make("dfn", seed=5, fft_size=fft, hop_size=hop,
                    metadata=qw.enhancement(qw.stft(rate, fft, hop_size=hop), latency=1))
    cfg, params = model.network["config"], model.network["params"]
    order, lookahead, df_bins = cfg["filter_order"], cfg["filter_lookahead"], cfg["df_bins"]
    model.metadata["latency"] = lookahead  # the deep filter's output frame is this old

    def silence(block, bias):
        """A convolution block whose output is the norm's bias alone."""
        block["conv"]["weight"][:] = 0
        if block["conv"]["bias"] is not None:
            block["conv"]["bias"][:] = 0
        if block["pointwise"] is not None:
            block["pointwise"]["weight"][:] = 0
        norm = block["norm"]
        norm["running_mean"][:] = 0
        norm["running_var"][:] = 1
        norm["weight"][:] = 1
        norm["bias"][:] = bias

    silence(params["erb_decoder"]["output_conv"], SATURATED)  # sigmoid -> gain 1
    silence(params["df_decoder"]["skip_conv"], 0.0)  # relu(0): adds nothing to the taps

    # Filter taps, flattened as [bin, tap, (re, im)]: 1 + 0i on the output frame's tap.
    taps = np.zeros(2 * order * df_bins, np.float32)
    out_tap = order - lookahead - 1
    for f in range(df_bins):
        taps[f * 2 * order + 2 * out_tap] = SATURATED
    lin = params["df_decoder"]["output_linear"]
    per_group = taps.size // lin["group_count"]
    for g, group in enumerate(lin["groups"]):
        if group is None:
            continue
        group["weight"][:] = 0
        group["bias"][:] = taps[g * per_group:(g + 1) * per_group]

    erb = params["erb_matrix"]
    inverse = np.zeros_like(params["inverse_erb_matrix"])
    inverse[np.argmax(erb > 0, axis=1), np.arange(erb.shape[0])] = 1.0
    params["inverse_erb_matrix"] = inverse
    return model


if __name__ == "__main__":
    args = [int(a) for a in sys.argv[2:]]
    identity_dfn(*args).write(sys.argv[1])
