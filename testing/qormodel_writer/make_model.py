"""Command line of the writer, for C++ tests (run through run_python):

  python testing/qormodel_writer/make_model.py OUT FAMILY [key=value ...]
      [--metadata KIND] [--meta key=value ...] [--damage name[=value] ...]
      [--manifest PATH] [--id TEXT]

FAMILY is one of bypass, dfn, dfn_vad, fast_enhancer, titanet, observability_unet,
audio_insight_crnn; key=value pairs are the family's settings (values are Python literals:
seed=3 vad=True kernel=(1,3) vad={'channels':4}). KIND is a metadata kind (enhancement,
tse_enhancement, vad, analysis, bypass, enrollment); --meta sets its arguments.
"""

import argparse
import ast
import os
import sys

if __package__ in (None, ""):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

from testing.qormodel_writer import model as qm  # noqa: E402


def _value(text):
    try:
        return ast.literal_eval(text)
    except (ValueError, SyntaxError):
        return text


def _pairs(items):
    out = {}
    for item in items:
        key, sep, value = item.partition("=")
        out[key] = _value(value) if sep else True
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog="damage kinds:\n" + qm.DAMAGE_HELP)
    p.add_argument("out")
    p.add_argument("family")
    p.add_argument("settings", nargs="*")
    p.add_argument("--metadata")
    p.add_argument("--meta", action="append", default=[])
    p.add_argument("--damage", action="append", default=[])
    p.add_argument("--manifest")
    p.add_argument("--id")
    args = p.parse_args(argv)

    settings = _pairs(args.settings)
    if args.id is not None:
        settings["id"] = args.id
    model = qm.make(args.family, **settings)
    if args.metadata:
        meta = _pairs(args.meta)
        # Record-valued arguments: "default" (or True) for the builder's defaults, or a
        # dict of its arguments.
        builders = {"stft_config": qm.stft, "vad": qm.vad_settings, "settings": qm.vad_settings,
                    "dynamic_oa": qm.dynamic_oa}
        for key, build in builders.items():
            if key in meta and (meta[key] is True or meta[key] == "default"):
                meta[key] = build()
            elif key in meta and isinstance(meta[key], dict):
                meta[key] = build(**meta[key])
        model.metadata = qm.METADATA[args.metadata](**meta)
    data = qm.damaged_bytes(model, _pairs(args.damage))
    with open(args.out, "wb") as f:
        f.write(data)
    if args.manifest:
        model.write_manifest(args.manifest)
    return 0


if __name__ == "__main__":
    sys.exit(main())
