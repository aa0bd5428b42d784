"""Times the reference layers on one thread for bench/layers.

Usage: torch_layers_bench.py <case> [<case> ...]; each case is
  gru:<input>:<hidden>:<layers>                       one time step, batch 1
  conv2d:<cin>:<cout>:<groups>:<h>:<w>:<kh>:<kw>:<sh>:<sw>:<ph>:<pw>
Prints one line per case: "<case> <nanoseconds per call>".
"""
import sys
import time

import torch
import torch.nn.functional as F


def best_of(fn, repeats=5, min_seconds=0.2):
    fn()
    calls = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        if time.perf_counter() - t0 > min_seconds / repeats:
            break
        calls *= 2
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - t0) / calls)
    return best * 1e9


def gru_case(inp, hidden, layers):
    gru = torch.nn.GRU(inp, hidden, num_layers=layers)
    x = torch.randn(1, 1, inp)
    state = [torch.zeros(layers, 1, hidden)]

    def step():
        _, state[0] = gru(x, state[0])

    return step


def conv_case(cin, cout, groups, h, w, kh, kw, sh, sw, ph, pw):
    x = torch.randn(1, cin, h, w)
    weight = torch.randn(cout, cin // groups, kh, kw)
    bias = torch.randn(cout)
    return lambda: F.conv2d(x, weight, bias, stride=(sh, sw), padding=(ph, pw), groups=groups)


def main():
    torch.set_num_threads(1)
    with torch.no_grad():
        for case in sys.argv[1:]:
            kind, *values = case.split(":")
            values = [int(v) for v in values]
            fn = gru_case(*values) if kind == "gru" else conv_case(*values)
            print(case, f"{best_of(fn):.1f}", flush=True)


if __name__ == "__main__":
    main()
