"""Runs that go on past a failure (an archive or a log file that cannot be
written, a final eigen-solve that did not converge) say so on standard error,
once per run and at every verbosity, and still return their result."""
import re

import numpy as np
import pytest

import velnor_core as vc
from engine_threads import engine_threads
from molecules import molecule
from workflow_runs import array_form, params, run_molecule

fe = vc.fast_expansion
LIH = "lih_sto3g"


def workflow(verbosity, **options):
    """Final energy of a short LiH workflow run that saves every archive."""
    p = params(verbosity=verbosity, max_iterations=2, save_period=1, save_initial=True, **options)
    r = run_molecule(array_form(64), molecule(LIH), 64, p)
    assert r.success and r.total_iterations == 2
    return r.final_energy


def expansion_config(verbosity, **options):
    c = fe.ExpansionConfig()
    c.verbose = verbosity
    c.max_expansion_rounds = 2
    c.davidson_params.residual_tol = 1e-8
    for k, v in options.items():
        if k == "max_iter":
            c.davidson_params.max_iter = v
        else:
            setattr(c, k, v)
    return c


def expansion(verbosity, phases=None, **options):
    """energy_var of a LiH run from Hartree-Fock; `phases` (a list of option
    dictionaries) makes it a phased run."""
    mol = molecule(LIH)
    a = np.array([(1 << mol.n_alpha) - 1], dtype=np.uint64)
    b = np.array([(1 << mol.n_beta) - 1], dtype=np.uint64)
    if phases is None:
        r = fe.run_expansion(a, b, np.array([1.0]), mol.h1, mol.eri, mol.n_orb,
                             expansion_config(verbosity, **options))
    else:
        r = fe.run_expansion_phased(a, b, np.array([1.0]), mol.h1, mol.eri, mol.n_orb,
                                    [expansion_config(verbosity, **p) for p in phases])
    assert r.n_rounds >= 1 and r.energy_history[-1] == r.energy_var
    return r.energy_var


def workflow_with_the_first_archive_blocked(tmp, verbosity):
    """A folder stands where the initial archive goes; the later ones are saved."""
    out = tmp / "out"
    (out / "iter_-01.npz").mkdir(parents=True)
    energy = workflow(verbosity, output_dir=str(out))
    assert [f.name for f in sorted(out.iterdir()) if f.is_file()] == ["iter_001.npz",
                                                                     "iter_002.npz"]
    return energy


KEEP = "; the run goes on (later failed saves of this run are not repeated here)"
UNCONVERGED = (r"\[FE\] Warning: the final Davidson solve \({where}\) did not converge after 2 "
               r"iterations: residual norm (\d\.\d\de[-+]\d\d), residual_tol 1\.00e-08; "
               r"energy_var is its unconverged energy")

# name: (run(tmp, verbosity) -> result, the same run without the fault (None
# for the workflow, whose selection shuffles from the clock), the one
# standard-error line as a pattern (None: no line)).
CASES = {
    "output_dir_under_a_file": (
        lambda t, v: workflow(v, output_dir=str(t / "file" / "out")),
        None,
        lambda t: re.escape(f"[C++] Warning: workflow archive {t}/file/out/iter_-01.npz not "
                            f"saved: cannot create the folder {t}/file/out: Not a directory"
                            + KEEP)),
    "archive_path_is_a_folder": (
        workflow_with_the_first_archive_blocked,
        None,
        lambda t: re.escape(f"[C++] Warning: workflow archive {t}/out/iter_-01.npz not saved: "
                            "Is a directory" + KEEP)),
    "log_file_in_a_missing_folder": (
        lambda t, v: expansion(v, log_file=str(t / "missing" / "run.log")),
        lambda v: expansion(v),
        lambda t: re.escape(f"[FE] Warning: log_file {t}/missing/run.log cannot be opened: "
                            "No such file or directory; the run goes on without a log")),
    "log_file_shared_by_two_phases": (
        lambda t, v: expansion(v, phases=[dict(log_file=str(t))] * 2),
        lambda v: expansion(v, phases=[{}] * 2),
        lambda t: re.escape(f"[FE] Warning: log_file {t} cannot be opened: Is a directory; "
                            "the run goes on without a log")),
    "unconverged_final_solve": (
        lambda t, v: expansion(v, max_iter=2),
        None,
        lambda t: UNCONVERGED.format(where="round 1")),
    "unconverged_final_phase": (
        lambda t, v: expansion(v, phases=[dict(max_expansion_rounds=1), dict(max_iter=2)]),
        None,
        lambda t: UNCONVERGED.format(where="phase 2, round 1")),
    # Only the solve whose energy is returned counts: a later phase solves again.
    "unconverged_first_phase_only": (
        lambda t, v: expansion(v, phases=[dict(max_iter=2), {}]),
        None,
        None),
}


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("verbosity", [0, 1])
@pytest.mark.parametrize("case", CASES)
def test_a_run_that_goes_on_past_a_failure_says_so_once(case, verbosity, threads, tmp_path,
                                                         capfd):
    run, clean, line = CASES[case]
    (tmp_path / "file").write_text("")
    with engine_threads(threads):
        if clean is not None:
            expected = clean(verbosity)
            capfd.readouterr()
        got = run(tmp_path, verbosity)
    out, err = capfd.readouterr()
    if clean is not None:
        assert got == expected
    if "unconverged" in case and verbosity >= 1:
        assert "  Davidson did NOT converge after 2 iterations" in out
    if line is None:
        assert err == ""
        return
    lines = err.splitlines()
    assert len(lines) == 1, err
    m = re.fullmatch(line(tmp_path), lines[0])
    assert m, lines[0]
    if m.groups() and verbosity >= 1:
        # the residual is the one the last round's solve line shows
        last_solve = [s for s in out.splitlines() if "] Davidson: E = " in s][-1]
        assert f", resid={m.group(1)}, " in last_solve
