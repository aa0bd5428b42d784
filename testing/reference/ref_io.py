"""Case-table I/O of the layer reference scripts: key=value parameters, float32
tensors in and out, and one single-thread run over every case directory."""

import os

import numpy as np
import torch

from testing.reference.npy_cases import case_dirs, root_from_argv, save as save_npy


def read_params(case):
    """The key=value lines of case/params.txt as a dict of strings."""
    params = {}
    with open(os.path.join(case, "params.txt")) as f:
        for line in f:
            line = line.strip()
            if line:
                key, value = line.split("=", 1)
                params[key] = value
    return params


def ints(text):
    return tuple(int(v) for v in text.split(","))


def load(case, name):
    """case/<name>.npy as a float32 tensor."""
    return torch.from_numpy(np.load(os.path.join(case, name + ".npy")).astype(np.float32))


def load_optional(case, name):
    """As load, or None when the file is absent."""
    return load(case, name) if os.path.exists(os.path.join(case, name + ".npy")) else None


def save(case, name, tensor):
    save_npy(case, name, tensor.numpy())


def run_all(run_case):
    """run_case(case) for every case directory of the directory named on the command line."""
    torch.set_num_threads(1)
    for case in case_dirs(root_from_argv()):
        run_case(case)
