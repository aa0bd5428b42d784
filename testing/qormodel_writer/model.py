"""A whole model: identifier, memory plan, network and metadata, written as a file."""

from __future__ import annotations

from dataclasses import dataclass, field

from .container import build_file, padding_len, parse_file
from .encoding import DataRegion, Raw, SectionWriter, Varint, variant_index, varint
from . import families

# --- metadata ------------------------------------------------------------------------------


def stft(sample_rate=48000, fft_size=960, window_size=None, hop_size=None, window_type=0,
         window_symmetry=0):
    return {"sample_rate": sample_rate, "fft_size": fft_size,
            "window_size": fft_size if window_size is None else window_size,
            "window_type": window_type, "window_symmetry": window_symmetry,
            "hop_size": fft_size // 2 if hop_size is None else hop_size}


def vad_settings(sensitivity=0.5, minimum_speech_duration=(0, 100_000_000),
                 speech_hold_duration=(0, 250_000_000)):
    """Durations are (seconds, nanoseconds) or float seconds."""
    return {"sensitivity": sensitivity, "minimum_speech_duration": minimum_speech_duration,
            "speech_hold_duration": speech_hold_duration}


def dynamic_oa(smoothing_time=(0, 50_000_000), minimum_speech_duration=(0, 100_000_000),
               speech_hold_duration=(0, 200_000_000), vad_threshold_low_clip=0.2,
               vad_threshold_max=0.8, max_dry_wet=0.5, routing_vad_threshold=0.65,
               routing_activation_time=(0, 100_000_000)):
    return dict(locals())


def enhancement(stft_config=None, latency=1, default_enhancement_level=None,
                enhancement_scale=None, vad=None, dynamic_oa=None):
    return {"kind": "Enhancement", "stft": stft_config or stft(), "latency": latency,
            "default_enhancement_level": default_enhancement_level,
            "enhancement_scale": enhancement_scale, "vad": vad, "dynamic_oa": dynamic_oa}


def tse_enhancement(stft_config=None, latency=1, voiceprint_number=1,
                    default_enhancement_level=None, enhancement_scale=None, vad=None,
                    dynamic_oa=None):
    return {"kind": "TseEnhancement", "stft": stft_config or stft(), "latency": latency,
            "voiceprint_number": voiceprint_number,
            "default_enhancement_level": default_enhancement_level,
            "enhancement_scale": enhancement_scale, "vad": vad, "dynamic_oa": dynamic_oa}


def vad(stft_config=None, latency=1, settings=None):
    return {"kind": "Vad", "stft": stft_config or stft(), "latency": latency,
            "vad": settings or vad_settings()}


def analysis(stft_config=None, window_frames=32, minimum_frames=8, weights=(0.5, 0.25, 0.25),
             streaming=None):
    w1, w2, w3 = weights
    return {"kind": "Analysis", "stft": stft_config or stft(), "window_frames": window_frames,
            "minimum_frames": minimum_frames,
            "postprocessing": {"w1": w1, "w2": w2, "w3": w3},
            "streaming": None if streaming is None else
            {"value_1": streaming[0], "value_2": streaming[1]}}


def bypass_metadata():
    return {"kind": "Bypass"}


def enrollment(stft_config=None, block_frames=16, values=(0, 0, 0)):
    return {"kind": "Enrollment", "stft": stft_config or stft(), "block_frames": block_frames,
            "value_2": values[0], "value_3": values[1], "value_4": values[2]}


METADATA = {"enhancement": enhancement, "tse_enhancement": tse_enhancement, "vad": vad,
            "analysis": analysis, "bypass": bypass_metadata, "enrollment": enrollment}


def default_metadata(network: dict) -> dict:
    """The metadata kind that goes with a network, with an STFT matching its bins."""
    kind, cfg = network["kind"], network.get("config", {})
    if kind == "Bypass":
        return bypass_metadata()
    if kind == "Dfn":
        geometry = stft(fft_size=cfg["fft_size"], hop_size=cfg["hop_size"])
        if cfg.get("speaker_fusion"):
            return tse_enhancement(geometry)
        return enhancement(geometry)
    if kind == "DfnVad":
        return vad(stft(fft_size=cfg["fft_size"], hop_size=cfg["hop_size"]))
    if kind == "FastEnhancer":
        return enhancement(stft(fft_size=cfg["fft_size"]))
    if kind == "ObservabilityUnet":
        return analysis(stft(fft_size=cfg["n_fft"]))
    if kind == "AudioInsightCrnn":
        return analysis()
    if kind == "TitaNet":
        bins = network["params"]["mel_filterbank"].shape[-1]
        return enrollment(stft(sample_rate=16000, fft_size=2 * (bins - 1)))
    raise ValueError(f"no default metadata for {kind}")


# --- the model -----------------------------------------------------------------------------

DEFAULT_MEMORY_PLAN = (1 << 16, 1 << 20, 1 << 22)


@dataclass
class Model:
    network: dict
    metadata: dict | None = None
    id: str = "test-model"
    memory_plan: tuple = DEFAULT_MEMORY_PLAN
    section_suffix: bytes = b""  # bytes appended to the section (counted by section_len)
    tensors: list = field(default_factory=list)  # filled by encode(): PlacedTensor records

    def __post_init__(self):
        if self.metadata is None:
            self.metadata = default_metadata(self.network)

    tensor_overrides: dict = field(default_factory=dict)  # see SectionWriter.overrides

    def encode(self) -> tuple[bytes, bytes]:
        """Returns (model section, data region) and records the placed tensors."""
        w = SectionWriter(DataRegion(), self.tensor_overrides)
        w.write("string", self.id)
        for v in self.memory_plan:
            w.write("u64", v)
        w.write("ModelNetwork", self.network, "network")
        w.write("ModelMetadata", self.metadata, "metadata")
        w.out += self.section_suffix
        self.tensors = w.tensors
        return bytes(w.out), bytes(w.region.buf)

    def to_bytes(self, **container) -> bytes:
        """The file; keyword arguments damage the container (see container.build_file)."""
        section, data = self.encode()
        return build_file(section, data, **container)

    def write(self, path: str, manifest: str | None = None, **container) -> bytes:
        data = self.to_bytes(**container)
        with open(path, "wb") as f:
            f.write(data)
        if manifest:
            self.write_manifest(manifest)
        return data

    def write_manifest(self, path: str) -> None:
        """One line per tensor in file order: path start end ndim shape[4] strides[4]."""
        with open(path, "w") as f:
            for t in self.tensors:
                f.write(" ".join([t.path, str(t.start), str(t.end), str(t.ndim)]
                                 + [str(v) for v in t.shape + t.strides]) + "\n")


def make(family: str, metadata: str | dict | None = None, **kwargs) -> Model:
    """Model of one family: make("dfn", vad=True, erb_bands=16, seed=3)."""
    model_keys = {"id", "memory_plan", "section_suffix"}
    model_kw = {k: kwargs.pop(k) for k in list(kwargs) if k in model_keys}
    network = families.FAMILIES[family](**kwargs)
    if isinstance(metadata, str):
        metadata = METADATA[metadata]()
    return Model(network, metadata, **model_kw)


__all__ = ["Model", "make", "stft", "vad_settings", "dynamic_oa", "enhancement",
           "tse_enhancement", "vad", "analysis", "bypass_metadata", "enrollment",
           "default_metadata", "Raw"]


# --- damaged files -------------------------------------------------------------------------

DAMAGE_HELP = """\
bad_magic               last magic byte changed
version=N               format version N (checksums stay right)
version_form=F          version 7 in an F-byte varint form (1, 3, 5 or 9)
body_len_marker=M       body_len written as the single marker byte M (e.g. 254)
body_len_delta=D        stored body length off by D
header_len=N            stored header length N
header_crc_form=F       header checksum written in an F-byte form
wrong_header_crc        header checksum off by one bit
wrong_body_crc          body checksum off by one bit
extra_header=HEX        extra header bytes after the checksum
section_len=N           stored section length N (body checksum recomputed)
section_len_delta=D     stored section length off by D
trailing_section_byte   one unused zero byte at the end of the section
truncate=N              last N bytes cut off
extend=N                N zero bytes appended
truncate_to=N           only the first N bytes kept
body_len=N              stored body length N
body_keep=N             only the first N body bytes kept (body_len and body_crc follow)
cut_padding=K           the body ends K bytes before the end of the padding
header_crc_below=N      padding bytes chosen so that the header checksum is below N
network_index=N         network variant index N written (its fields stay those of the model)
network_index_form=F    network variant index in an F-byte varint form
metadata_index=N        metadata variant index N written
tensor_range=K,S,E      tensor K (file order) stored with byte range S..E; S and E may be
                        written as len, len+N or len-N (len: the data region's length)
tensor_shape=K,NDIM,S0,S1,S2,S3,T0,T1,T2,T3   tensor K stored with this geometry"""


def damaged_bytes(model: Model, damage: dict) -> bytes:
    """The file with the damage of `damage` ({name: value}, names as in DAMAGE_HELP)."""
    from .encoding import Raw as _Raw, Varint
    d = dict(damage)
    kw = {}
    if d.pop("trailing_section_byte", None):
        model.section_suffix = model.section_suffix + b"\x00"
    if "network_index" in d:
        model.network = dict(model.network, index_encoding=int(d.pop("network_index")))
    if "network_index_form" in d:
        index = model.network.get("index_encoding",
                                  variant_index("ModelNetwork", model.network["kind"]))
        model.network = dict(model.network,
                             index_encoding=Varint(index, int(d.pop("network_index_form"))))
    if "metadata_index" in d:
        model.metadata = dict(model.metadata, index_encoding=int(d.pop("metadata_index")))
    if "tensor_range" in d or "tensor_shape" in d:
        _, region = model.encode()
        for key in ("tensor_range", "tensor_shape"):
            if key not in d:
                continue
            parts = str(d.pop(key)).strip("()").split(",")
            k = int(parts[0])
            o = model.tensor_overrides.setdefault(k, {})
            if key == "tensor_range":
                o["start"], o["end"] = (_offset(p, len(region)) for p in parts[1:3])
            else:
                nums = [int(p) for p in parts[1:]]
                o["ndim"], o["shape"], o["strides"] = nums[0], nums[1:5], nums[5:9]
    for key in ("body_len", "body_keep"):
        if key in d:
            kw[key] = int(d.pop(key))
    if d.pop("bad_magic", None):
        kw["magic"] = bytes([0x5E, 0x1D, 0x8B, 0x27, 0xF5])
    if "version" in d:
        kw["version"] = int(d.pop("version"))
    if "version_form" in d:
        kw["version"] = Varint(7, int(d.pop("version_form")))
    if "body_len_marker" in d:
        kw["body_len"] = _Raw(bytes([int(d.pop("body_len_marker"))]))
    if "header_len" in d:
        kw["header_len"] = int(d.pop("header_len"))
    if "header_crc_form" in d:
        kw["header_crc_form"] = int(d.pop("header_crc_form"))
    for flag in ("wrong_header_crc", "wrong_body_crc"):
        if d.pop(flag, None):
            kw[flag] = True
    if "extra_header" in d:
        kw["extra_header"] = bytes.fromhex(str(d.pop("extra_header")))
    if "section_len" in d:
        kw["section_len"] = int(d.pop("section_len"))
    section, data = model.encode()
    if "section_len_delta" in d:
        kw["section_len"] = len(section) + int(d.pop("section_len_delta"))
    if "body_len_delta" in d:
        delta = int(d.pop("body_len_delta"))
        plain = build_file(section, data, **kw)
        import struct
        h = struct.unpack_from("<H", plain, 0)[0]
        kw["body_len"] = len(plain) - 2 - h + delta
    if "cut_padding" in d:
        import struct
        plain = build_file(section, data, **kw)
        h = struct.unpack_from("<H", plain, 0)[0]
        pad = padding_len(h, len(section))
        cut = int(d.pop("cut_padding"))
        if pad < cut:
            raise ValueError(f"the padding has {pad} bytes, fewer than {cut}")
        kw["body_keep"] = 4 + len(section) + pad - cut
    if "header_crc_below" in d:
        # The padding is fixed for the header length that the shorter checksum field
        # gives, then its first bytes are varied until the checksum fits.
        limit = int(d.pop("header_crc_below"))
        plain = parse_file(build_file(section, data, **kw))
        h_short = plain["header_len"]
        if kw.get("header_crc_form") is None:
            h_short -= 5 - len(varint(limit - 1))
        if plain["header_crc"] >= limit:
            kw["padding"] = padding_len(h_short, len(section))
            for n in range(1 << 24):
                kw["padding_fill"] = n.to_bytes(4, "little")
                f = parse_file(build_file(section, data, **kw))
                if f["header_crc"] < limit and f["header_len"] == h_short:
                    break
    out = build_file(section, data, **kw)
    if "truncate" in d:
        out = out[:len(out) - int(d.pop("truncate"))]
    if "extend" in d:
        out = out + bytes(int(d.pop("extend")))
    if "truncate_to" in d:
        out = out[:int(d.pop("truncate_to"))]
    if d:
        raise ValueError(f"unknown damage: {sorted(d)}")
    return out


def _offset(text: str, region_len: int) -> int:
    text = text.strip()
    if text.startswith("len"):
        rest = text[3:]
        return region_len + (int(rest) if rest else 0)
    return int(text)
