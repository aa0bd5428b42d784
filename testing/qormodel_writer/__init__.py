"""The one writer of .qormodel files for the tests: see README.md."""

from .container import MAGIC, VERSION, build_file, crc32, padding_len, parse_file
from .encoding import (ACTIVATIONS, Raw, SCHEMAS, SectionWriter, TensorRef, VARIANTS, Varint,
                       zero_value, zero_variant,
                       encode, varint)
from .families import (FAMILIES, Weights, audio_insight_crnn, bypass, dfn, dfn_vad,
                       fast_enhancer, head_config, observability_unet, titanet)
from .model import (DAMAGE_HELP, METADATA, Model, analysis, bypass_metadata, damaged_bytes,
                    default_metadata, dynamic_oa, enhancement, enrollment, make, stft,
                    tse_enhancement, vad, vad_settings)
