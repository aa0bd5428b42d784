"""NumPy reference of whole-buffer analysis: where the windows start and what the
collector is fed for each of them.

Reads, in every subdirectory of the directory given on the command line:
  audio.npy   float32 [L]
  params.npy  float32 [3]: sample rate, step in samples (-1: none), block size
Writes there:
  starts.npy  float32 [windows]: every start p with p + W <= L on the step grid, or
              [0] when the audio is no longer than one window
  fed.npy     float32 [windows, ceil(W / B) * B]: the audio from each start on, zero
              past its end, cut to whole blocks
"""

import math
import os
import sys

import numpy as np


def windows(audio, rate, step, block):
    length = audio.shape[0]
    window = 5 * rate
    step = window if step < 0 else step
    if length <= window:
        starts = np.array([0], dtype=np.int64)
    else:
        starts = np.arange(0, length - window + 1, step, dtype=np.int64)
    span = math.ceil(window / block) * block
    padded = np.concatenate([audio, np.zeros(span, dtype=np.float32)])
    fed = np.stack([padded[p : p + span] for p in starts])
    return starts, fed


def main(root):
    for name in sorted(os.listdir(root)):
        case = os.path.join(root, name)
        if not os.path.isdir(case):
            continue
        audio = np.load(os.path.join(case, "audio.npy")).astype(np.float32)
        rate, step, block = (int(v) for v in np.load(os.path.join(case, "params.npy")))
        starts, fed = windows(audio, rate, step, block)
        np.save(os.path.join(case, "starts.npy"), starts.astype(np.float32))
        np.save(os.path.join(case, "fed.npy"), fed.astype(np.float32))


if __name__ == "__main__":
    main(sys.argv[1])
