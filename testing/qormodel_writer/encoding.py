"""Value encoding of the model section, and the record schemas.

A record is described by a list of (field name, kind). Kinds:
  "u32", "u64", "f32", "bool", "string", "duration", "tensor"
  ("opt", kind)            one marker byte, then the value when present (None = absent)
  ("arr", kind, n)         n values back to back, no count
  ("pair", kind)           two values
  ("enum", name, n)        a plain enum: its variant index as a varint u32
  a record name            a key of SCHEMAS
  a variant-enum name      a key of VARIANTS: {"kind": index, ...fields of the variant}

Every value may be replaced by Raw(bytes), written as is (for damaged sections), and
every unsigned value by Varint(value, form) to choose a longer varint form.
"""

from __future__ import annotations

import math
import struct
from dataclasses import dataclass, field

import numpy as np


# --- primitives ---------------------------------------------------------------------------

VARINT_FORMS = {1: None, 3: 251, 5: 252, 9: 253}


@dataclass(frozen=True)
class Varint:
    """An unsigned value in a chosen varint form: 1, 3, 5 or 9 bytes."""

    value: int
    form: int


@dataclass(frozen=True)
class Raw:
    """Bytes written in place of a value."""

    data: bytes


def shortest_varint_len(value: int) -> int:
    if value <= 250:
        return 1
    if value <= 0xFFFF:
        return 3
    if value <= 0xFFFFFFFF:
        return 5
    return 9


def varint(value: int, form: int | None = None) -> bytes:
    """Encodes an unsigned value; form None is the shortest form."""
    if value < 0 or value >= 1 << 64:
        raise ValueError(f"varint value {value} is outside u64")
    if form is None:
        form = shortest_varint_len(value)
    if form == 1:
        if value > 250:
            raise ValueError(f"{value} does not fit a one-byte varint")
        return bytes([value])
    limits = {3: 0xFFFF, 5: 0xFFFFFFFF, 9: (1 << 64) - 1}
    if form not in limits or value > limits[form]:
        raise ValueError(f"{value} does not fit a {form}-byte varint")
    fmt = {3: "<H", 5: "<I", 9: "<Q"}[form]
    return bytes([VARINT_FORMS[form]]) + struct.pack(fmt, value)


def f32(value: float) -> bytes:
    return struct.pack("<f", value)


def string(text: str | bytes) -> bytes:
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    return varint(len(data)) + data


def duration(value) -> bytes:
    """A duration from (seconds, nanoseconds) or float seconds."""
    if isinstance(value, tuple):
        secs, nanos = value
    else:
        secs = int(math.floor(value))
        nanos = int(round((value - secs) * 1e9))
    return _unsigned(secs, 64) + _unsigned(nanos, 32)


def _unsigned(value, bits: int) -> bytes:
    if isinstance(value, Raw):
        return value.data
    if isinstance(value, Varint):
        return varint(value.value, value.form)
    value = int(value)
    if value >= 1 << bits:
        raise ValueError(f"{value} does not fit u{bits}")
    return varint(value)


# --- tensors ------------------------------------------------------------------------------


def standard_strides(shape4):
    strides = [1, 1, 1, 1]
    for s in (2, 1, 0):
        strides[s] = strides[s + 1] * shape4[s + 1]
    return strides


def right_align(shape):
    shape = [int(d) for d in shape]
    if not 1 <= len(shape) <= 4:
        raise ValueError(f"a tensor has 1 to 4 axes, not {len(shape)}")
    return [1] * (4 - len(shape)) + shape


@dataclass
class TensorRef:
    """A tensor record with explicit geometry; start and end are byte offsets into the
    data region. With `data` set, the writer places those values and fills in start and
    end (then start/end given here are ignored)."""

    start: int = 0
    end: int = 0
    ndim: int = 1
    shape: list = field(default_factory=lambda: [1, 1, 1, 0])
    strides: list = field(default_factory=lambda: [0, 0, 0, 1])
    data: np.ndarray | None = None
    offset_bias: int = 0  # added to the placed start (misaligned or shifted tensors)


@dataclass
class PlacedTensor:
    path: str
    start: int
    end: int
    ndim: int
    shape: list
    strides: list


class DataRegion:
    """The tensor data region: tensors are appended at 64-byte aligned offsets."""

    def __init__(self, align: int = 64):
        self.align = align
        self.buf = bytearray()

    def place(self, values: np.ndarray) -> tuple[int, int]:
        raw = np.ascontiguousarray(values, dtype="<f4").tobytes()
        pad = (-len(self.buf)) % self.align
        self.buf += bytes(pad)
        start = len(self.buf)
        self.buf += raw
        return start, len(self.buf)


# --- schemas -------------------------------------------------------------------------------

OPT = lambda k: ("opt", k)  # noqa: E731
ARR = lambda k, n: ("arr", k, n)  # noqa: E731
PAIR = lambda k: ("pair", k)  # noqa: E731
ACTIVATION = ("enum", "Activation", 7)

ACTIVATIONS = ["ReLU", "LeakyReLU", "GELU", "Sigmoid", "SiLU", "Tanh", "Linear"]

_LINEAR = [("weight", "tensor"), ("bias", OPT("tensor"))]
_BATCHNORM = [("weight", "tensor"), ("bias", "tensor"), ("running_mean", "tensor"),
              ("running_var", "tensor")]
_VAD_CONFIG = [("aux_size", "u64"), ("channels", "u64"), ("kernel", PAIR("u64")),
               ("extra_blocks", "u64"), ("lookahead", "u64")]
_UNET_BLOCK = [("conv_1", "Conv2dParams"), ("norm_1", "BatchNorm2dParams"),
               ("conv_2", "Conv2dParams"), ("norm_2", "BatchNorm2dParams")]

SCHEMAS: dict[str, list] = {
    # layer records
    "LinearParams": _LINEAR,
    "Conv1dParams": _LINEAR,
    "Conv2dParams": _LINEAR,
    "BatchNorm1dParams": _BATCHNORM,
    "BatchNorm2dParams": _BATCHNORM,
    "LayerNormParams": [("weight", OPT("tensor")), ("bias", OPT("tensor"))],
    "GruLayerParams": [("weight_ih", "tensor"), ("weight_hh", "tensor"),
                       ("bias_ih", OPT("tensor")), ("bias_hh", OPT("tensor"))],
    "GruParams": [("count", "u64"), ("layers", ARR(OPT("GruLayerParams"), 4))],
    # DeepFilterNet family
    "Conv2dNormActParams": [("conv", "Conv2dParams"), ("pointwise", OPT("Conv2dParams")),
                            ("norm", OPT("BatchNorm2dParams"))],
    "GroupedLinearParams": [("group_count", "u64"), ("groups", ARR(OPT("LinearParams"), 8))],
    "SqueezedGruParams": [("input_linear", "GroupedLinearParams"), ("gru", "GruParams"),
                          ("output_linear", OPT("GroupedLinearParams"))],
    "EncoderParams": [("erb_input_conv", "Conv2dNormActParams"),
                      ("erb_stage_1", "Conv2dNormActParams"),
                      ("erb_stage_2", "Conv2dNormActParams"),
                      ("erb_stage_3", "Conv2dNormActParams"),
                      ("complex_input_conv", "Conv2dNormActParams"),
                      ("complex_stage_1", "Conv2dNormActParams"),
                      ("embedding_linear", "GroupedLinearParams"),
                      ("embedding_gru", "SqueezedGruParams")],
    "ErbDecoderParams": [("gru", "SqueezedGruParams"), ("skip_3", "Conv2dNormActParams"),
                         ("deep_conv", "Conv2dNormActParams"),
                         ("skip_2", "Conv2dNormActParams"),
                         ("upsample_2", "Conv2dNormActParams"),
                         ("skip_1", "Conv2dNormActParams"),
                         ("upsample_1", "Conv2dNormActParams"),
                         ("skip_0", "Conv2dNormActParams"),
                         ("output_conv", "Conv2dNormActParams")],
    "DfDecoderParams": [("gru", "SqueezedGruParams"), ("skip_conv", "Conv2dNormActParams"),
                        ("output_linear", "GroupedLinearParams")],
    "VadDecoderParams": [("input_conv", "Conv2dNormActParams"),
                         ("embedding_linear", "LinearParams"),
                         ("feature_linear", "LinearParams"), ("block_count", "u64"),
                         ("blocks", ARR(OPT("Conv2dNormActParams"), 4))],
    "FilmFusionParams": [("hidden_linear", "LinearParams"), ("output_linear", "LinearParams")],
    "SpeakerFusionConfig": [("feature_size", "u64"), ("embedding_size", "u64"),
                            ("film_hidden_size", OPT("u64"))],
    "VadConfig": _VAD_CONFIG,
    "DeepFilterNetConfig": [
        ("fft_size", "u64"), ("hop_size", "u64"), ("erb_bands", "u64"), ("df_bins", "u64"),
        ("filter_order", "u64"), ("filter_lookahead", "u64"), ("conv_lookahead", "u64"),
        ("input_kernel", PAIR("u64")), ("conv_kernel", PAIR("u64")), ("conv_channels", "u64"),
        ("separable", "bool"), ("upsampling", ("enum", "UpsampleConv", 2)),
        ("hidden_size", "u64"), ("encoder_gru_layers", "u64"), ("erb_gru_layers", "u64"),
        ("df_gru_layers", "u64"), ("linear_groups", "u64"),
        ("erb_activation", OPT(ACTIVATION)), ("df_activation", OPT(ACTIVATION)),
        ("vad", OPT("VadConfig")), ("speaker_fusion", OPT("SpeakerFusionConfig"))],
    "DeepFilterNetParams": [("erb_matrix", "tensor"), ("encoder", "EncoderParams"),
                            ("erb_decoder", "ErbDecoderParams"),
                            ("df_decoder", "DfDecoderParams"),
                            ("vad_decoder", OPT("VadDecoderParams")),
                            ("film", OPT("FilmFusionParams")),
                            ("inverse_erb_matrix", "tensor")],
    "DfnVadNetworkConfig": [
        ("fft_size", "u64"), ("hop_size", "u64"), ("erb_bands", "u64"), ("df_bins", "u64"),
        ("filter_order", "u64"), ("filter_lookahead", "u64"), ("conv_lookahead", "u64"),
        ("input_kernel", PAIR("u64")), ("conv_kernel", PAIR("u64")), ("conv_channels", "u64"),
        ("separable", "bool"), ("hidden_size", "u64"), ("encoder_gru_layers", "u64"),
        ("linear_groups", "u64"), ("vad", "VadConfig")],
    "DfnVadNetworkParams": [("erb_matrix", "tensor"), ("encoder", "EncoderParams"),
                            ("vad_decoder", "VadDecoderParams")],
    # FastEnhancer
    "FastEnhancerConfig": [
        ("fft_size", "u64"), ("conv_channels", "u64"), ("input_kernel_freq", "u64"),
        ("freq_stride", "u64"), ("decoder_kernel_freq", "u64"), ("decoder_layers", "u64"),
        ("encoder_kernel_freq", "u64"), ("lookahead", "u64"), ("encoder_stages", "u64"),
        ("lookahead_stages", "u64"), ("filter_order", "u64"), ("rnnformer_blocks", "u64"),
        ("rnnformer_channels", "u64"), ("rnnformer_freqs", "u64"), ("ffn_hidden", "u64"),
        ("activation", ACTIVATION)],
    "FastEnhancerEncoderParams": [("stage_count", "u64"), ("input_conv", "Conv2dNormActParams"),
                                  ("stages", ARR(OPT("Conv2dNormActParams"), 8))],
    "RnnFormerBlockParams": [("gru", "GruParams"), ("gru_linear", "LinearParams"),
                             ("freq_up", "LinearParams"), ("freq_down", "LinearParams"),
                             ("channel_linear", "LinearParams")],
    "RnnFormerParams": [("freq_in_linear", "LinearParams"), ("freq_out_linear", "LinearParams"),
                        ("channel_in_conv", "Conv2dNormActParams"),
                        ("channel_out_conv", "Conv2dNormActParams"), ("block_count", "u64"),
                        ("blocks", ARR(OPT("RnnFormerBlockParams"), 8))],
    "DecoderLayerParams": [("merge_conv", "Conv2dNormActParams"),
                           ("layer_conv", "Conv2dNormActParams")],
    "FastEnhancerDecoderParams": [("layer_count", "u64"), ("merge_conv", "Conv2dNormActParams"),
                                  ("output_conv", "Conv2dNormActParams"),
                                  ("layers", ARR(OPT("DecoderLayerParams"), 8))],
    "FastEnhancerParams": [("encoder", "FastEnhancerEncoderParams"),
                           ("rnn_former", "RnnFormerParams"),
                           ("decoder", "FastEnhancerDecoderParams")],
    # TitaNet
    "JasperConvBlockParams": [("depthwise", "Conv1dParams"), ("pointwise", "Conv1dParams"),
                              ("norm", "BatchNorm1dParams")],
    "JasperResidualParams": [("conv", "Conv1dParams"), ("norm", "BatchNorm1dParams")],
    "JasperBlockParams": [("repeat_count", "u64"),
                          ("conv_blocks", ARR(OPT("JasperConvBlockParams"), 3)),
                          ("excite_1", "LinearParams"), ("excite_2", "LinearParams"),
                          ("residual", OPT("JasperResidualParams"))],
    "ConvAsrEncoderParams": [("block_count", "u64"),
                             ("blocks", ARR(OPT("JasperBlockParams"), 5))],
    "TitaNetParams": [("mel_filterbank", "tensor"), ("encoder", "ConvAsrEncoderParams"),
                      ("attention_conv_1", "Conv1dParams"),
                      ("attention_norm", "BatchNorm1dParams"),
                      ("attention_conv_2", "Conv1dParams"),
                      ("embedding_norm", "BatchNorm1dParams"),
                      ("embedding_conv", "Conv1dParams")],
    # analysis networks
    "AudioInsightCrnnHeadConfig": [("hidden_sizes", ARR(OPT("u64"), 3)),
                                   ("hidden_activation", ACTIVATION),
                                   ("output_activation", ACTIVATION), ("temperature", "f32")],
    "AttentionPoolParams": [("norm_weight", OPT("tensor")), ("norm_bias", OPT("tensor")),
                            ("attention", "LinearParams"), ("count", "u64"),
                            ("hidden", ARR(OPT("LinearParams"), 3)),
                            ("output", "LinearParams")],
    "UnetBlockParams": _UNET_BLOCK,
    "UnetEncoderStageParams": _UNET_BLOCK,
    "FrameEncoderBlockParams": [("conv", "Conv2dParams"), ("norm", "BatchNorm2dParams")],
    "FrameEncoderParams": [("blocks", ARR("FrameEncoderBlockParams", 6))],
    "ObservabilityUnetConfig": [
        ("n_fft", "u64"), ("reserved_1", "u64"), ("base_channels", "u64"),
        ("kernel", PAIR("u64")), ("num_stages", "u64"), ("head_1_outputs", "u64"),
        ("head_2_outputs", "u64"), ("head_1", "AudioInsightCrnnHeadConfig"),
        ("head_2", "AudioInsightCrnnHeadConfig")],
    "ObservabilityUnetParams": [("reserved_2", "u64"),
                                ("stages", ARR(OPT("UnetEncoderStageParams"), 3)),
                                ("bottleneck", "UnetBlockParams"), ("projection", "LinearParams"),
                                ("head_1_params", "AttentionPoolParams"),
                                ("head_2_params", "AttentionPoolParams")],
    "AudioInsightCrnnConfig": [
        ("segment_frames", "u64"), ("segment_hop", "u64"), ("channels_1", "u64"),
        ("channels_2", "u64"), ("channels", "u64"), ("kernel", PAIR("u64")),
        ("pool_1", PAIR("u64")), ("pool_2", PAIR("u64")), ("pool_3", PAIR("u64")),
        ("gru_layers", "u64"), ("gru_hidden", "u64"), ("head_1_outputs", "u64"),
        ("head_2_outputs", "u64"), ("head_1", "AudioInsightCrnnHeadConfig"),
        ("head_2", "AudioInsightCrnnHeadConfig")],
    "AudioInsightCrnnParams": [("frame_encoder", "FrameEncoderParams"), ("gru", "GruParams"),
                               ("head_1_params", "AttentionPoolParams"),
                               ("head_2_params", "AttentionPoolParams")],
    # metadata
    "StftConfig": [("sample_rate", "u32"), ("fft_size", "u64"), ("window_size", "u64"),
                   ("window_type", ("enum", "WindowType", 1)),
                   ("window_symmetry", ("enum", "WindowSymmetry", 2)), ("hop_size", "u64")],
    "MetadataVadConfig": [("sensitivity", "f32"), ("minimum_speech_duration", "duration"),
                          ("speech_hold_duration", "duration")],
    "DynamicOaConfig": [("smoothing_time", "duration"), ("minimum_speech_duration", "duration"),
                        ("speech_hold_duration", "duration"), ("vad_threshold_low_clip", "f32"),
                        ("vad_threshold_max", "f32"), ("max_dry_wet", "f32"),
                        ("routing_vad_threshold", "f32"), ("routing_activation_time", "duration")],
    "AnalysisPostprocessingConfig": [("w1", "f32"), ("w2", "f32"), ("w3", "f32")],
    "StreamingConfig": [("value_1", "u64"), ("value_2", "u64")],
}

# Enums whose variants carry fields: {index: (name, fields)}.
VARIANTS: dict[str, dict[int, tuple[str, list]]] = {
    "ModelNetwork": {
        0: ("AudioInsightCrnn", [("config", "AudioInsightCrnnConfig"),
                                 ("params", "AudioInsightCrnnParams")]),
        1: ("Bypass", []),
        2: ("Dfn", [("config", "DeepFilterNetConfig"), ("params", "DeepFilterNetParams")]),
        3: ("DfnVad", [("config", "DfnVadNetworkConfig"), ("params", "DfnVadNetworkParams")]),
        4: ("FastEnhancer", [("config", "FastEnhancerConfig"), ("params", "FastEnhancerParams")]),
        5: ("ObservabilityUnet", [("config", "ObservabilityUnetConfig"),
                                  ("params", "ObservabilityUnetParams")]),
        6: ("TitaNet", [("params", "TitaNetParams")]),
    },
    "ModelMetadata": {
        0: ("Enhancement", [("stft", "StftConfig"), ("latency", "u64"),
                            ("default_enhancement_level", OPT("f32")),
                            ("enhancement_scale", OPT("f32")),
                            ("vad", OPT("MetadataVadConfig")),
                            ("dynamic_oa", OPT("DynamicOaConfig"))]),
        1: ("TseEnhancement", [("stft", "StftConfig"), ("latency", "u64"),
                               ("voiceprint_number", "u64"),
                               ("default_enhancement_level", OPT("f32")),
                               ("enhancement_scale", OPT("f32")),
                               ("vad", OPT("MetadataVadConfig")),
                               ("dynamic_oa", OPT("DynamicOaConfig"))]),
        2: ("Vad", [("stft", "StftConfig"), ("latency", "u64"), ("vad", "MetadataVadConfig")]),
        3: ("Analysis", [("stft", "StftConfig"), ("window_frames", "u64"),
                         ("minimum_frames", "u64"),
                         ("postprocessing", "AnalysisPostprocessingConfig"),
                         ("streaming", OPT("StreamingConfig"))]),
        4: ("Bypass", []),
        5: ("Enrollment", [("stft", "StftConfig"), ("block_frames", "u64"), ("value_2", "u64"),
                           ("value_3", "u64"), ("value_4", "u64")]),
    },
}


def variant_index(enum: str, kind) -> int:
    if isinstance(kind, int):
        return kind
    for index, (name, _) in VARIANTS[enum].items():
        if name == kind:
            return index
    raise KeyError(f"{enum} has no variant {kind}")


class SectionWriter:
    """Encodes values into the model section and places their tensors in the data region.
    `tensors` lists every tensor record written, in file order, with its field path."""

    def __init__(self, region: DataRegion | None = None, overrides: dict | None = None):
        self.out = bytearray()
        self.region = region or DataRegion()
        self.tensors: list[PlacedTensor] = []
        # {tensor number in file order: {"start", "end", "ndim", "shape", "strides"}}:
        # fields written in place of the placed tensor's own (its values stay placed).
        self.overrides = overrides or {}

    def write(self, kind, value, path: str = "") -> None:
        if isinstance(value, Raw):
            self.out += value.data
            return
        if kind in ("u32", "u64"):
            self.out += _unsigned(value, 32 if kind == "u32" else 64)
        elif kind == "f32":
            self.out += f32(value)
        elif kind == "bool":
            self.out += bytes([int(value)])
        elif kind == "string":
            self.out += string(value)
        elif kind == "duration":
            self.out += duration(value)
        elif kind == "tensor":
            self.tensor(value, path)
        elif isinstance(kind, tuple) and kind[0] == "opt":
            if value is None:
                self.out += b"\x00"
            else:
                self.out += b"\x01"
                self.write(kind[1], value, path)
        elif isinstance(kind, tuple) and kind[0] == "arr":
            if len(value) != kind[2]:
                raise ValueError(f"{path}: {kind[2]} entries expected, {len(value)} given")
            for i, item in enumerate(value):
                self.write(kind[1], item, f"{path}[{i}]")
        elif isinstance(kind, tuple) and kind[0] == "pair":
            a, b = value
            self.write(kind[1], a, f"{path}[0]")
            self.write(kind[1], b, f"{path}[1]")
        elif isinstance(kind, tuple) and kind[0] == "enum":
            index = ACTIVATIONS.index(value) if isinstance(value, str) else value
            self.out += _unsigned(index, 32)
        elif kind in VARIANTS:
            index = variant_index(kind, value["kind"])
            # "index_encoding" (a Varint or Raw) overrides how the index is written.
            self.out += _unsigned(value.get("index_encoding", index), 32)
            for name, sub in VARIANTS[kind].get(index, ("", []))[1]:
                self.write(sub, value[name], _join(path, name))
        elif kind in SCHEMAS:
            if not isinstance(value, dict):
                raise TypeError(f"{path}: record {kind} must be a dict, not {type(value)}")
            for name, sub in SCHEMAS[kind]:
                if name not in value:
                    raise KeyError(f"{path}: record {kind} lacks field {name}")
                self.write(sub, value[name], _join(path, name))
        else:
            raise ValueError(f"{path}: unknown kind {kind!r}")

    def tensor(self, value, path: str) -> None:
        if isinstance(value, TensorRef):
            start, end = value.start, value.end
            if value.data is not None:
                start, end = self.region.place(value.data)
                start += value.offset_bias
                end += value.offset_bias
            ndim, shape, strides = value.ndim, list(value.shape), list(value.strides)
        else:
            array = np.asarray(value, dtype=np.float32)
            start, end = self.region.place(array)
            shape = right_align(array.shape)
            ndim, strides = array.ndim, standard_strides(shape)
        o = self.overrides.get(len(self.tensors), {})
        start, end, ndim = o.get("start", start), o.get("end", end), o.get("ndim", ndim)
        shape, strides = list(o.get("shape", shape)), list(o.get("strides", strides))
        self.out += _unsigned(start, 64) + _unsigned(end, 64) + _unsigned(ndim, 64)
        for v in list(shape) + list(strides):
            self.out += _unsigned(v, 64)
        self.tensors.append(PlacedTensor(path, start, end, ndim, list(shape), list(strides)))


def _join(path: str, name: str) -> str:
    return f"{path}.{name}" if path else name


def encode(kind, value) -> bytes:
    """Encodes one value on its own (tensors go to a throw-away data region)."""
    w = SectionWriter()
    w.write(kind, value)
    return bytes(w.out)


def zero_value(kind):
    """The smallest value of a kind: counts 0, optionals absent, variant 0, and tensors
    as eleven one-byte zeros."""
    if kind in ("u32", "u64", "bool"):
        return 0
    if kind == "f32":
        return 0.0
    if kind == "string":
        return ""
    if kind == "duration":
        return (0, 0)
    if kind == "tensor":
        return TensorRef(0, 0, 0, [0, 0, 0, 0], [0, 0, 0, 0])
    if isinstance(kind, tuple):
        if kind[0] == "opt":
            return None
        if kind[0] == "arr":
            return [zero_value(kind[1]) for _ in range(kind[2])]
        if kind[0] == "pair":
            return (zero_value(kind[1]), zero_value(kind[1]))
        if kind[0] == "enum":
            return 0
    if kind in SCHEMAS:
        return {name: zero_value(sub) for name, sub in SCHEMAS[kind]}
    raise ValueError(f"no zero value for {kind!r}")


def zero_variant(enum: str, kind) -> dict:
    index = variant_index(enum, kind)
    value = {"kind": index}
    for name, sub in VARIANTS[enum][index][1]:
        value[name] = zero_value(sub)
    return value
