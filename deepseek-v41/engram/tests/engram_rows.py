#!/usr/bin/env python3
"""Engram rows in plain integers, independent of the C++ hasher.

Usage: engram_rows.py PAD_CLASS CLASS...
Prints one line per token: the rows of layer 0 then layer 1, space separated.
"""
import sys

MULTIPLIERS = [
    [76632096046245, 4839876093313, 35959672319349, 73987337458391],
    [67716810739261, 51510806800915, 30921347202721, 82619226485591],
]
N, HEADS, FLOOR = 4, 8, 16_000_000


def primes_above(floor, count):
    found, n = [], floor + 1
    while len(found) < count:
        if n > 1 and all(n % d for d in range(2, int(n ** 0.5) + 1)):
            found.append(n)
        n += 1
    return found


def main():
    pad, classes = int(sys.argv[1]), [int(a) for a in sys.argv[2:]]
    primes = primes_above(FLOOR, 2 * (N - 1) * HEADS)
    history = []
    for klass in classes:
        history.append(klass)
        window = [history[-1 - i] if i < len(history) else pad for i in range(N)]
        line = []
        for layer in range(2):
            layer_primes = primes[layer * 24:(layer + 1) * 24]
            offsets = [sum(layer_primes[:c]) for c in range(24)]
            g = window[0] * MULTIPLIERS[layer][0]
            for j in range(1, N):
                g ^= window[j] * MULTIPLIERS[layer][j]
                for h in range(HEADS):
                    c = (j - 1) * HEADS + h
                    line.append(offsets[c] + g % layer_primes[c])
        print(" ".join(str(r) for r in line))


main()
