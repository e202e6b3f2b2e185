#!/usr/bin/python3
"""Writes float_to_rational.txt: 1,000 values with a precision each and what
exact rational arithmetic (fractions) says about them.

Each line: value (hex float), precision (hex float), flag. Flag 1: a
continued-fraction convergent with both terms within 2147483647 lies within
precision / 2 of the value, so a correct 32-bit answer must reach the
precision. Flag 0: no 32-bit convergent does; only the term range is checked.
"""
import math
import random
from fractions import Fraction

LIMIT = 2147483647


def convergents(x):
    """The continued-fraction convergents of an exact fraction."""
    h0, h1, k0, k1 = 0, 1, 1, 0
    while True:
        a = math.floor(x)
        h0, h1 = h1, a * h1 + h0
        k0, k1 = k1, a * k1 + k0
        yield Fraction(h1, k1)
        frac = x - a
        if frac == 0:
            return
        x = 1 / frac


def representable(v, precision):
    if abs(v) < 1e-19:
        return False  # the specified answer is 1/999999999 whatever the precision
    f = Fraction(abs(v))
    for c in convergents(f):
        if c.numerator > LIMIT or c.denominator > LIMIT:
            return False
        if abs(c - f) < Fraction(precision) / 2:
            return True
    return False


rng = random.Random(20261212)
values = [3e9, -3e9, 1e-7, -1e-7, 0.5, -3.0, 1 / 3, math.pi, math.e, 2147483647.5, 2147483646.75,
          1e-12, 1e-19 * 2, 1e18 + 0.5, 0.1, 0.3, 123.456, 1e-25, 1e25, 4294967296.25, 0.999999999]
while len(values) < 1000:
    kind = rng.randrange(4)
    if kind == 0:
        v = rng.uniform(-1000, 1000)
    elif kind == 1:
        v = 10 ** rng.uniform(-12, 12)
    elif kind == 2:
        v = rng.randrange(1, 100000) / rng.randrange(1, 100000)
    else:
        v = rng.uniform(0, 1)
    values.append(-v if rng.random() < 0.3 else v)

with open(__file__.replace('make_rational.py', 'float_to_rational.txt'), 'w') as out:
    for i, v in enumerate(values):
        precision = [1e-6, 1e-9, 1e-3, 1e-12][i % 4]
        out.write('%s %s %d\n' % (float(v).hex(), precision.hex(), 1 if representable(v, precision) else 0))
