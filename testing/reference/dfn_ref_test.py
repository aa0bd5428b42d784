"""Checks of the reference's own building blocks against loops written out by hand."""

import os
import sys

import numpy as np
import pytest
import torch

sys.path.insert(0, os.path.dirname(__file__))
import dfn_ref  # noqa: E402


@pytest.mark.parametrize("r,c,f", [(2, 1, 3), (2, 3, 4), (3, 2, 5)])
def test_pixel_shuffle_moves_channel_groups_to_frequency(r, c, f):
    n, t = 2, 3
    y = torch.arange(n * r * c * t * f, dtype=torch.float32).reshape(n, r * c, t, f)
    out = dfn_ref.pixel_shuffle_freq(y, r)
    assert out.shape == (n, c, t, f * r)
    for b in range(n):
        for j in range(c):
            for tt in range(t):
                for ff in range(f):
                    for i in range(r):
                        assert out[b, j, tt, ff * r + i] == y[b, i * c + j, tt, ff]


def test_pixel_shuffle_takes_channel_blocks_not_interleaved_channels():
    # With c = 3 output channels, out channel 0 takes input channels 0 and 3 (one
    # block of c channels per sub-position), not 0 and 1 as an interleaving
    # shuffle (channel j * r + i) would.
    y = torch.randn(1, 6, 1, 4)
    ours = dfn_ref.pixel_shuffle_freq(y, 2)
    assert torch.equal(ours[0, 0, 0, 0::2], y[0, 0, 0])
    assert torch.equal(ours[0, 0, 0, 1::2], y[0, 3, 0])
    assert not torch.equal(ours[0, 0, 0, 1::2], y[0, 1, 0])


def test_complex_filter_sums_complex_products_over_taps():
    rng = np.random.default_rng(3)
    x = rng.standard_normal((2, 2, 5, 4)).astype(np.float32)
    w = rng.standard_normal((2, 2, 5, 4)).astype(np.float32)
    out = dfn_ref.complex_filter(torch.tensor(x), torch.tensor(w)).numpy()
    xc = x[:, 0] + 1j * x[:, 1]
    wc = w[:, 0] + 1j * w[:, 1]
    expect = (xc * wc).sum(-1)
    np.testing.assert_allclose(out[:, 0, :, 0], expect.real, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(out[:, 1, :, 0], expect.imag, rtol=1e-5, atol=1e-5)


def test_erb_features_of_silence_and_of_a_3_4_bin():
    erb = np.zeros((4, 2), np.float32)
    erb[1, 0], erb[1, 1] = 0.5, 2.0
    spectrum = torch.zeros(1, 2, 4, 3)
    assert torch.allclose(dfn_ref.erb_features(spectrum, erb), torch.full((1, 1, 3, 2), -2.5))
    spectrum[0, 0, 1, 2], spectrum[0, 1, 1, 2] = 3.0, 4.0
    raw = dfn_ref.erb_features(spectrum, erb, log=False)
    assert torch.allclose(raw[0, 0, 2], torch.tensor([12.5, 50.0]))
    assert torch.all(raw[0, 0, :2] == 0)
