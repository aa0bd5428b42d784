"""Reference for tensor views: NumPy basic slicing of the same source.

Usage: tensor_view_ref.py <dir>. <dir>/source.npy is the source array; each line i of
<dir>/cases.txt is one case: slices separated by '|' are applied one after the other
(a view of a view), each a comma-separated list of begin:end per axis, an empty bound
meaning the axis' end. The selected values are written to <dir>/case_<i>.npy.
"""

import os
import sys

import numpy as np


def parse_bound(text):
    return None if text == "" else int(text)


def main():
    root = sys.argv[1]
    x = np.load(os.path.join(root, "source.npy"))
    with open(os.path.join(root, "cases.txt")) as f:
        lines = [line.strip() for line in f if line.strip()]
    for i, line in enumerate(lines):
        y = x
        for chain_item in line.split("|"):
            index = []
            for axis in chain_item.split(","):
                begin, end = axis.split(":")
                index.append(slice(parse_bound(begin), parse_bound(end)))
            y = y[tuple(index)]
        np.save(os.path.join(root, "case_%d.npy" % i), np.ascontiguousarray(y, dtype=np.float32))


if __name__ == "__main__":
    main()
