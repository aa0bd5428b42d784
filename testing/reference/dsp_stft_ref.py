"""Reference for the virtual-rate STFT: sizes scaled by host rate / model rate, a
centred analysis window, the model's bins out of the host-rate spectrum, and weighted
overlap-add back.

Usage: dsp_stft_ref.py <dir>. Each subdirectory of <dir> is one case:
  params.txt  "fft window hop kind symmetric target_rate source_rate"
              (kind 0 Hann, 1 Hamming, 2 Blackman; sizes at the source rate)
  x.npy       [hops * host_hop] host-rate input
and receives
  window.npy  [host_fft]                analysis window
  synth.npy   [host_fft]                synthesis weights
  spectrum.npy    [hops, model_bins, 2]     forward output per hop (real, imaginary)
  y.npy       [hops * host_hop]         inverse output when each forward spectrum is
                                        passed back unchanged
Computed in float64 with numpy.fft.
"""

import os

import numpy as np

from testing.reference.npy_cases import case_dirs, load, root_from_argv, save


def window(n, size, kind, symmetric):
    out = np.zeros(n)
    if size == 1:
        out[(n - size) // 2] = 1.0
        return out
    d = size - 1 if symmetric else size
    a = 2.0 * np.pi * np.arange(size) / d
    if kind == 0:
        w = 0.5 - 0.5 * np.cos(a)
    elif kind == 1:
        w = 0.54 - 0.46 * np.cos(a)
    else:
        w = 0.42 - 0.5 * np.cos(a) + 0.08 * np.cos(2.0 * a)
    off = (n - size) // 2
    out[off:off + size] = w
    return out


def run_case(case):
    with open(os.path.join(case, "params.txt")) as f:
        fft, win, hop, kind, sym, t, s = (int(v) for v in f.read().split())
    n = t * fft // s
    wn = min(max(t * win // s, 1), n)
    h = t * hop // s
    model_bins = fft // 2 + 1
    host_bins = n // 2 + 1
    copied = min(host_bins, model_bins)

    w = window(n, wn, kind, bool(sym))
    norm = np.zeros(h)
    for i in range(n):
        norm[i % h] += w[i] * w[i]
    phase = norm[np.arange(n) % h]
    synth = np.where(phase > 1e-10, w / np.where(phase > 1e-10, phase, 1.0), 0.0) / n

    x = load(case, "x").astype(np.float64)
    hops = len(x) // h
    frame = np.zeros(n)
    overlap = np.zeros(n - h)
    spectrum = np.zeros((hops, model_bins), dtype=np.complex128)
    y = np.zeros(hops * h)
    for k in range(hops):
        frame = np.concatenate([frame[h:], x[k * h:(k + 1) * h]])
        full = np.fft.rfft(frame * w)
        spectrum[k, :copied] = full[:copied] * (fft / n)

        half = np.zeros(host_bins, dtype=np.complex128)
        half[:copied] = spectrum[k, :copied] * (n / fft)
        half[0] = half[0].real
        half[-1] = half[-1].real
        out = np.fft.irfft(half, n) * n * synth
        out[:n - h] += overlap
        y[k * h:(k + 1) * h] = out[:h]
        overlap = out[h:]

    save(case, "window", w)
    save(case, "synth", synth)
    save(case, "spectrum", np.stack([spectrum.real, spectrum.imag], axis=2))
    save(case, "y", y)


def main():
    for case in case_dirs(root_from_argv()):
        run_case(case)


if __name__ == "__main__":
    main()
