"""Reference for the real transforms of any length.

Usage: dsp_fft_ref.py <dir>. The directory holds
  sizes.npy [count]           transform lengths n
  x.npy     [sum n]           real signals, one after another
  y.npy     [sum 2 (n//2+1)]  half spectra, interleaved real and imaginary parts
and receives
  X.npy     [sum 2 (n//2+1)]  numpy.fft.rfft of each signal, interleaved
  xi.npy    [sum n]           n * numpy.fft.irfft(spectrum, n): the unnormalised inverse,
                              which ignores the imaginary parts of bin 0 and bin n/2
Everything is computed in float64.
"""

import os

import numpy as np

from testing.reference.npy_cases import root_from_argv


def main():
    root = root_from_argv()
    sizes = np.load(os.path.join(root, "sizes.npy")).astype(np.int64)
    x = np.load(os.path.join(root, "x.npy")).astype(np.float64)
    y = np.load(os.path.join(root, "y.npy")).astype(np.float64)
    spectra, signals = [], []
    xo = yo = 0
    for n in sizes:
        bins = n // 2 + 1
        spectrum = np.fft.rfft(x[xo:xo + n])
        spectra.append(np.stack([spectrum.real, spectrum.imag], axis=1).reshape(-1))
        half = y[yo:yo + 2 * bins].reshape(bins, 2)
        signals.append(np.fft.irfft(half[:, 0] + 1j * half[:, 1], n) * n)
        xo += n
        yo += 2 * bins
    np.save(os.path.join(root, "X.npy"), np.concatenate(spectra).astype(np.float32))
    np.save(os.path.join(root, "xi.npy"), np.concatenate(signals).astype(np.float32))


if __name__ == "__main__":
    main()
