"""The tests' checkpoint reader: fields of well-formed files and refusals of
damaged ones."""
import struct

import numpy as np
import pytest

from fast_expansion.checkpoint_files import read_integrals_file, read_round_file


def round_bytes(alpha, beta, coefficients, rnd=3, energy=-1.25, magic=b"VNPT", version=1):
    alpha = np.asarray(alpha, dtype="<u8")
    n = len(coefficients)
    return (struct.pack("<4sIQiId", magic, version, n, rnd, 0, energy)
            + alpha.tobytes() + np.asarray(beta, dtype="<u8").tobytes()
            + np.asarray(coefficients, dtype="<f8").tobytes())


def integrals_bytes(n, rnd=2, magic=b"VNPI", version=1):
    values = np.arange(n**4 + 2 * n * n, dtype="<f8")
    return struct.pack("<4sIii", magic, version, n, rnd) + values.tobytes()


@pytest.mark.parametrize("words", [1, 2])
def test_round_file_fields(tmp_path, words):
    alpha = np.array([[1, 2 << 62], [3, 4], [5, 6]], dtype=np.uint64)[:, :words]
    beta = alpha + np.uint64(100)
    path = tmp_path / "r.bin"
    path.write_bytes(round_bytes(alpha, beta, [0.5, -0.25, 1e-300]))
    r = read_round_file(path)
    assert (r.round, r.energy, r.words) == (3, -1.25, words)
    expected_shape = (3,) if words == 1 else (3, 2)
    assert r.alpha.shape == expected_shape
    np.testing.assert_array_equal(r.alpha, alpha.reshape(expected_shape))
    np.testing.assert_array_equal(r.beta, beta.reshape(expected_shape))
    np.testing.assert_array_equal(r.coefficients, [0.5, -0.25, 1e-300])
    assert read_round_file(path, words=words).words == words


def test_empty_round_and_integrals_fields(tmp_path):
    path = tmp_path / "r.bin"
    path.write_bytes(round_bytes(np.zeros(0), np.zeros(0), []))
    r = read_round_file(path)
    assert r.coefficients.size == 0 and r.words == 1
    path = tmp_path / "i.bin"
    path.write_bytes(integrals_bytes(2))
    i = read_integrals_file(path)
    assert (i.round, i.n_orb) == (2, 2)
    np.testing.assert_array_equal(i.h1, [[0, 1], [2, 3]])
    np.testing.assert_array_equal(i.eri, np.arange(4, 20))
    np.testing.assert_array_equal(i.U_total, [[20, 21], [22, 23]])


GOOD_ROUND = round_bytes([1, 2], [3, 4], [0.5, 0.5])
GOOD_INTS = integrals_bytes(2)


DAMAGED = [
    (read_round_file, GOOD_ROUND[:20], None, "20 bytes, shorter than the 32-byte header"),
    (read_round_file, b"VNPI" + GOOD_ROUND[4:], None, "magic b'VNPI', expected b'VNPT'"),
    (read_round_file, round_bytes([1], [2], [1.0], version=2), None,
     "format version 2, expected 1"),
    (read_round_file, GOOD_ROUND[:-8], None, "72 bytes, expected 80 (one word) or 112"),
    (read_round_file, GOOD_ROUND + b"\0", None, "81 bytes, expected 80"),
    (read_round_file, GOOD_ROUND, 2, "80 bytes, expected 112 for n = 2 determinants of 2"),
    (read_round_file, GOOD_ROUND[:8] + struct.pack("<Q", 2**40) + GOOD_ROUND[16:], None,
     "expected 26388279066656 (one word)"),
    (read_round_file, GOOD_ROUND[:20] + b"\1\0\0\0" + GOOD_ROUND[24:], None,
     "reserved header field 1, expected 0"),
    (read_integrals_file, GOOD_INTS[:12], None, "12 bytes, shorter than the 16-byte header"),
    (read_integrals_file, b"VNPT" + GOOD_INTS[4:], None, "magic b'VNPT', expected b'VNPI'"),
    (read_integrals_file, integrals_bytes(2, version=0), None, "format version 0, expected 1"),
    (read_integrals_file, GOOD_INTS[:-1], None, "207 bytes, expected 208 for n_orb = 2"),
    (read_integrals_file, integrals_bytes(2)[:8] + struct.pack("<i", 3) + GOOD_INTS[12:], None,
     "208 bytes, expected 808 for n_orb = 3"),
    (read_integrals_file, integrals_bytes(0), None, "n_orb 0, expected at least 1"),
]


@pytest.mark.parametrize("reader, data, words, message", DAMAGED,
                         ids=[case[3].split(",")[0] for case in DAMAGED])
def test_damaged_files_are_refused(tmp_path, reader, data, words, message):
    path = tmp_path / "damaged.bin"
    path.write_bytes(data)
    args = {} if words is None else {"words": words}
    with pytest.raises(ValueError) as err:
        reader(path, **args)
    assert str(err.value).startswith(f"{path}: ")
    assert message in str(err.value)
