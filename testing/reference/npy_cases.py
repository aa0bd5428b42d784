"""Helpers shared by the reference scripts: walk the case directories of a test."""

import os
import sys

import numpy as np


def case_dirs(root):
    """Every subdirectory of root that holds a case, in name order."""
    return [os.path.join(root, d) for d in sorted(os.listdir(root))
            if os.path.isdir(os.path.join(root, d))]


def load(case, name):
    return np.load(os.path.join(case, name + ".npy"))


def has(case, name):
    return os.path.exists(os.path.join(case, name + ".npy"))


def save(case, name, array):
    np.save(os.path.join(case, name + ".npy"), np.ascontiguousarray(array, dtype=np.float32))


def read_op(case):
    with open(os.path.join(case, "op.txt")) as f:
        return f.read().split()


def root_from_argv():
    if len(sys.argv) != 2:
        sys.exit("usage: %s <directory of cases>" % sys.argv[0])
    return sys.argv[1]
