"""Determinants of every width from and to Python integers (orbital p is bit p)."""
import velnor_core as vc

WIDTHS = [1, 2, 3, 4, 5, 6, 7, 8]
MASK = (1 << 64) - 1


def det_class(k):
    return vc.Determinant if k == 1 else getattr(vc, f"Determinant{64 * k}")


def tail(k):
    """Name suffix of the width's functions: "" for one word, "_128" ... otherwise."""
    return "" if k == 1 else f"_{64 * k}"


def width_function(name, k):
    return getattr(vc, name + tail(k))


def string_words(k, value):
    value = int(value)
    if k == 1:
        return value
    return [(value >> (64 * w)) & MASK for w in range(k)]


def det(k, alpha, beta):
    return det_class(k)(string_words(k, alpha), string_words(k, beta))


def string_value(s):
    if isinstance(s, int):
        return s
    return sum(int(w) << (64 * i) for i, w in enumerate(s))


def det_ints(d):
    return string_value(d.alpha), string_value(d.beta)


def dets(k, alphas, betas):
    return [det(k, a, b) for a, b in zip(alphas, betas)]
