"""Seeds of the model reader's fuzz target, from the project's model writer: every
network family and metadata kind, as whole files ('R' + image) and as wrapped sections
(a byte, the data-region length as u32 LE, the section)."""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import testing.qormodel_writer as qw  # noqa: E402
from testing.qormodel_writer import model as qm  # noqa: E402

MODELS = {
    "bypass": qw.make("bypass"),
    "dfn": qw.make("dfn"),
    "dfn_vad_film": qw.make("dfn", vad=True, film=True, separable=False),
    "dfn_vad": qw.make("dfn_vad"),
    "fast_enhancer": qw.make("fast_enhancer"),
    "titanet": qw.make("titanet", channels=8, bins=9),
    "observability_unet": qw.make("observability_unet"),
    "audio_insight_crnn": qw.make("audio_insight_crnn"),
    "enhancement_full": qw.make("bypass", metadata=qm.enhancement(
        latency=2, default_enhancement_level=0.5, enhancement_scale=2.0,
        vad=qm.vad_settings(), dynamic_oa=qm.dynamic_oa())),
    "tse": qw.make("bypass", metadata=qm.tse_enhancement()),
    "vad": qw.make("bypass", metadata=qm.vad()),
    "analysis": qw.make("bypass", metadata=qm.analysis(streaming=(1, 2))),
    "enrollment": qw.make("bypass", metadata=qm.enrollment()),
}


def main(out_dir: str) -> int:
    os.makedirs(out_dir, exist_ok=True)
    for name, model in MODELS.items():
        section, region = model.encode()
        with open(os.path.join(out_dir, f"{name}.section"), "wb") as f:
            f.write(b"S" + struct.pack("<I", len(region)) + section)
        if len(region) <= 64 * 1024:
            with open(os.path.join(out_dir, f"{name}.file"), "wb") as f:
                f.write(b"R" + model.to_bytes())
    for name, damage in {"bad_magic": {"bad_magic": True}, "version": {"version": 8},
                         "extra_header": {"extra_header": "00ff"},
                         "trailing": {"trailing_section_byte": True}}.items():
        with open(os.path.join(out_dir, f"damaged_{name}.file"), "wb") as f:
            f.write(b"R" + qw.damaged_bytes(qw.make("dfn_vad"), damage))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
