"""Files of the fast expansion under faults: a save that the file-size limit
cuts short (a full disk) keeps the previous file and names the path, a damaged
index file is refused or gives the exact product, and checkpoint options that
cannot work stop the run before its first round."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import velnor_core as vc
from molecules import molecule

fe = vc.fast_expansion


def run_with_file_limit(code, file_limit, **values):
    """Runs `code` in a fresh interpreter after `values` (arrays, numbers,
    strings) are bound to their names; the limit applies from the line
    `limit_files()` on. Returns the finished process."""
    prelude = textwrap.dedent(f"""
        import resource, sys
        import numpy as np
        import velnor_core as vc
        fe = vc.fast_expansion
        data = np.load(sys.argv[1], allow_pickle=False)
        globals().update({{k: data[k][()] for k in data.files}})

        def limit_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, ({file_limit}, {file_limit}))
    """)
    npz = values.pop("npz_path")
    np.savez(npz, **values)
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code), npz],
                          capture_output=True, text=True, timeout=300)


def fci_space(mol):
    from pyscf import fci

    sa = np.asarray(fci.cistring.make_strings(range(mol.n_orb), mol.n_alpha), dtype=np.uint64)
    sb = np.asarray(fci.cistring.make_strings(range(mol.n_orb), mol.n_beta), dtype=np.uint64)
    return np.repeat(sa, len(sb)), np.tile(sb, len(sa))


def test_index_save_cut_short_keeps_the_old_file(tmp_path):
    mol = molecule("h2o_sto3g")
    alpha, beta = fci_space(mol)
    path = tmp_path / "h2o.abix"
    old = fe.ABIndex()
    old.build(alpha[:20], beta[:20], mol.n_orb)
    old.save(str(path))
    old_bytes = path.read_bytes()
    p = run_with_file_limit("""
        index = fe.ABIndex()
        index.build(alpha, beta, n_orb)
        limit_files()
        try:
            index.save(path)
        except RuntimeError as e:
            print(e)
    """, len(old_bytes) + 200, npz_path=tmp_path / "args.npz", alpha=alpha, beta=beta,
        n_orb=mol.n_orb, path=str(path))
    assert p.returncode == 0, p.stderr
    assert p.stdout == f"ABIndex::save: write error on {path}\n"
    assert path.read_bytes() == old_bytes
    assert sorted(f.name for f in tmp_path.iterdir()) == ["args.npz", "h2o.abix"]


def pt2_args(size):
    mol = molecule("h2o_sto3g")
    alpha, beta = fci_space(mol)
    h1, eri = mol.h1, mol.eri
    diag = fe.compute_diagonals(alpha, beta, h1, eri, mol.n_orb)
    idx = np.sort(np.argsort(diag)[:size])
    c = np.zeros(size)
    c[np.argmin(diag[idx])] = 1.0
    return alpha[idx], beta[idx], c, float(diag[idx].min()), h1, eri, mol.n_orb


def test_sketch_save_cut_short_warns_and_keeps_the_old_files(tmp_path, capfd):
    a = pt2_args(10)
    prefix = str(tmp_path / "s")
    cfg = fe.PT2Config()
    cfg.verbose, cfg.sketch_width, cfg.sketch_save_path = 0, 4096, prefix
    fe.compute_pt2(*a, cfg)
    names = ["s_1.bin", "s_var1.bin"]
    old = {n: (tmp_path / n).read_bytes() for n in names}
    assert len(old["s_1.bin"]) == 164036
    p = run_with_file_limit("""
        cfg = fe.PT2Config()
        cfg.verbose, cfg.sketch_width, cfg.sketch_save_path = 0, 4096, prefix
        cfg.sketch_seed = 7  # other hash functions: other file contents
        limit_files()
        r = fe.compute_pt2(alpha, beta, c, e_var, h1, eri, n_orb, cfg)
        print(r.delta_pt2 < 0)
    """, 100000, npz_path=tmp_path / "args.npz", alpha=a[0], beta=a[1], c=a[2], e_var=a[3],
        h1=a[4], eri=a[5], n_orb=a[6], prefix=prefix)
    assert p.returncode == 0, p.stderr
    assert p.stdout == "True\n"
    assert p.stderr == ("  [Warning] Failed to save sketch: CountSketch::save_to_file: "
                        f"write failed for {prefix}_1.bin\n")
    assert {n: (tmp_path / n).read_bytes() for n in names} == old
    assert sorted(f.name for f in tmp_path.iterdir()) == ["args.npz"] + names


@pytest.mark.parametrize("checksum", [True, False], ids=["with_checksum", "old_file"])
def test_damaged_index_file_is_refused_or_exact(tmp_path, checksum):
    mol = molecule("h2o_sto3g")
    alpha, beta = fci_space(mol)
    pick = np.sort(np.random.default_rng(5).choice(len(alpha), 40, replace=False))
    alpha, beta = alpha[pick], beta[pick]
    index = fe.ABIndex()
    index.build(alpha, beta, mol.n_orb)
    path = tmp_path / "index.abix"
    index.save(str(path))
    good = bytearray(path.read_bytes())
    if not checksum:
        good[160:224] = bytes(64)  # as written before the file carried a checksum
    v = np.random.default_rng(6).normal(size=len(alpha))
    diag = fe.compute_diagonals(alpha, beta, mol.h1, mol.eri, mol.n_orb)
    args = (alpha, beta, v, diag, mol.h1, mol.eri, mol.n_orb, 0, len(alpha))
    path.write_bytes(good)
    reference = fe.matvec_row_sliced(fe.ABIndex.load(str(path)), *args)
    assert np.array_equal(reference, fe.matvec_row_sliced(index, *args))

    rng = np.random.default_rng(7)
    positions = rng.choice(len(good), 400, replace=False)
    masks = rng.integers(1, 256, size=len(positions))
    outcomes = {"refused": 0, "exact": 0}
    for at, mask in zip(positions, masks):
        damaged = bytearray(good)
        damaged[at] ^= mask
        path.write_bytes(damaged)
        try:
            product = fe.matvec_row_sliced(fe.ABIndex.load(str(path)), *args)
        except (RuntimeError, ValueError):
            outcomes["refused"] += 1
            continue
        assert np.array_equal(product, reference), f"byte {at} ^ {mask}"
        # the checksum covers all but the header's reserved tail (its own
        # place: a damaged tag makes the file one without the checksum)
        assert not checksum or 160 <= at < 224, f"byte {at} ^ {mask}"
        outcomes["exact"] += 1
    assert outcomes["refused"] > 300


def test_checkpoint_options_are_checked_before_the_first_round(tmp_path, capfd):
    mol = molecule("lih_sto3g")
    a = np.array([(1 << mol.n_alpha) - 1], dtype=np.uint64)
    b = np.array([(1 << mol.n_beta) - 1], dtype=np.uint64)
    blocker = tmp_path / "file"
    blocker.write_text("")

    def config(**options):
        c = fe.ExpansionConfig()
        for k, val in {"verbose": 1, "max_expansion_rounds": 3, **options}.items():
            setattr(c, k, val)
        return c

    ok_dir = str(tmp_path / "ok")
    cases = [
        (dict(checkpoint_dir=ok_dir, checkpoint_round_offset=2**31 - 1), ValueError,
         r"config\.checkpoint_round_offset \+ config\.max_expansion_rounds - 1 must be at most "
         r"2147483647 \(the last round's file number\), got 2147483649"),
        (dict(checkpoint_dir=ok_dir, checkpoint_round_offset=2**31 - 3), None, None),
        (dict(checkpoint_dir=str(tmp_path / "a\0b")), ValueError,
         r"config\.checkpoint_dir must not contain a NUL character \(found at position"),
        (dict(checkpoint_dir=str(blocker / "sub")), RuntimeError, str(blocker / "sub")),
    ]
    for options, error, message in cases:
        if error is None:
            r = fe.run_expansion(a, b, np.array([1.0]), mol.h1, mol.eri, mol.n_orb,
                                 config(**options))
            assert sorted(os.listdir(ok_dir))[-1] == "checkpoint_round_2147483647.bin"
            capfd.readouterr()
            continue
        with pytest.raises(error, match=message):
            fe.run_expansion(a, b, np.array([1.0]), mol.h1, mol.eri, mol.n_orb,
                             config(**options))
        assert capfd.readouterr().out == "", options  # not even the banner
        # the same in a later phase of a phased run: refused before phase 1
        with pytest.raises(error, match=message.replace("config", r"phase_configs\[1\]")):
            fe.run_expansion_phased(a, b, np.array([1.0]), mol.h1, mol.eri, mol.n_orb,
                                    [config(), config(**options)])
        assert capfd.readouterr().out == "", options
    assert not (tmp_path / "a").exists() and sorted(os.listdir(tmp_path)) == ["file", "ok"]


def test_paths_with_a_nul_character_are_refused(tmp_path):
    # The system would see the name only up to the NUL: another file.
    mol = molecule("lih_sto3g")
    a = np.array([(1 << mol.n_alpha) - 1], dtype=np.uint64)
    b = np.array([(1 << mol.n_beta) - 1], dtype=np.uint64)
    bad = str(tmp_path / "a\0b")
    index = fe.ABIndex()
    index.build(a, b, mol.n_orb)

    def expansion():
        c = fe.ExpansionConfig()
        c.verbose, c.log_file = 0, bad
        fe.run_expansion(a, b, np.array([1.0]), mol.h1, mol.eri, mol.n_orb, c)

    def pt2():
        cfg = fe.PT2Config()
        cfg.verbose, cfg.sketch_save_path = 0, bad
        fe.compute_pt2(*pt2_args(10), cfg)

    def workflow():
        params = vc.IterativeWorkflowParams()
        params.verbosity, params.output_dir = 0, bad
        vc.iterative_workflow_cpp_np(mol.h1, mol.eri.ravel(), mol.n_alpha, mol.n_beta,
                                     mol.n_orb, "lih", [vc.Determinant(int(a[0]), int(b[0]))],
                                     [1.0], 0.0, params)

    cases = [
        (expansion, r"config\.log_file"),
        (pt2, r"sketch_save_path"),
        (workflow, r"params\.output_dir"),
        (lambda: index.save(bad), r"path"),
        (lambda: fe.ABIndex.load(bad), r"path"),
    ]
    for call, name in cases:
        with pytest.raises(ValueError, match=name + r" must not contain a NUL character"):
            call()
    assert not (tmp_path / "a").exists()
