"""Reader of the fast expansion's checkpoint files, for tests.

Round files ("VNPT"): 32-byte header (magic, version 1, n, round, reserved 0,
energy), then n alpha strings, n beta strings (W little-endian uint64 words
each) and n float64 coefficients. Integrals files ("VNPI"): 16-byte header
(magic, version 1, n_orb, round), then h1 (n_orb^2), eri (n_orb^4) and
U_total (n_orb^2) as float64.

Every mismatch raises ValueError naming the file and what differs.
"""
import os
import struct
from typing import NamedTuple

import numpy as np

ROUND_MAGIC = b"VNPT"
INTEGRALS_MAGIC = b"VNPI"
VERSION = 1
ROUND_HEADER = struct.Struct("<4sIQiId")
INTEGRALS_HEADER = struct.Struct("<4sIii")


class RoundCheckpoint(NamedTuple):
    round: int
    energy: float
    words: int               # 64-bit words per spin string
    alpha: np.ndarray        # uint64, (n,) for one word, (n, words) otherwise
    beta: np.ndarray
    coefficients: np.ndarray  # float64, (n,)


class IntegralsCheckpoint(NamedTuple):
    round: int
    n_orb: int
    h1: np.ndarray       # (n_orb, n_orb)
    eri: np.ndarray      # (n_orb**4,), chemists' order
    U_total: np.ndarray  # (n_orb, n_orb)


def round_file_bytes(n, words):
    return 32 + n * (16 * words + 8)


def integrals_file_bytes(n_orb):
    return 8 * (n_orb**4 + 2 * n_orb**2 + 2)


def _read(path, header):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < header.size:
        raise ValueError(f"{path}: {len(data)} bytes, shorter than the {header.size}-byte header")
    return data, header.unpack_from(data)


def _check_magic_version(path, magic, expected_magic, version):
    if magic != expected_magic:
        raise ValueError(f"{path}: magic {magic!r}, expected {expected_magic!r}")
    if version != VERSION:
        raise ValueError(f"{path}: format version {version}, expected {VERSION}")


def read_round_file(path, words=None):
    """The round file at `path`; `words` (1 or 2) is inferred from the size
    when not given (an empty space reads as one word)."""
    path = os.fspath(path)
    data, (magic, version, n, rnd, reserved, energy) = _read(path, ROUND_HEADER)
    _check_magic_version(path, magic, ROUND_MAGIC, version)
    if reserved != 0:
        raise ValueError(f"{path}: reserved header field {reserved}, expected 0")
    if words is None:
        candidates = [w for w in (1, 2) if round_file_bytes(n, w) == len(data)]
        if not candidates:
            raise ValueError(
                f"{path}: {len(data)} bytes, expected {round_file_bytes(n, 1)} (one word) or "
                f"{round_file_bytes(n, 2)} (two words) for n = {n} determinants")
        words = candidates[0]
    elif len(data) != round_file_bytes(n, words):
        raise ValueError(f"{path}: {len(data)} bytes, expected {round_file_bytes(n, words)} "
                         f"for n = {n} determinants of {words} word(s)")
    body = np.frombuffer(data, dtype="<u8", offset=32, count=2 * words * n)
    alpha = body[: words * n].reshape(n, words).astype(np.uint64)
    beta = body[words * n:].reshape(n, words).astype(np.uint64)
    if words == 1:
        alpha, beta = alpha[:, 0], beta[:, 0]
    coefficients = np.frombuffer(data, dtype="<f8", offset=32 + 16 * words * n,
                                 count=n).astype(np.float64)
    return RoundCheckpoint(rnd, energy, words, alpha, beta, coefficients)


def read_integrals_file(path):
    """The integrals file at `path`."""
    path = os.fspath(path)
    data, (magic, version, n_orb, rnd) = _read(path, INTEGRALS_HEADER)
    _check_magic_version(path, magic, INTEGRALS_MAGIC, version)
    if n_orb < 1:
        raise ValueError(f"{path}: n_orb {n_orb}, expected at least 1")
    if len(data) != integrals_file_bytes(n_orb):
        raise ValueError(f"{path}: {len(data)} bytes, expected {integrals_file_bytes(n_orb)} "
                         f"for n_orb = {n_orb}")
    values = np.frombuffer(data, dtype="<f8", offset=16).astype(np.float64)
    n2 = n_orb * n_orb
    h1 = values[:n2].reshape(n_orb, n_orb)
    eri = values[n2: n2 + n2 * n2]
    U_total = values[n2 + n2 * n2:].reshape(n_orb, n_orb)
    return IntegralsCheckpoint(rnd, n_orb, h1, eri, U_total)
