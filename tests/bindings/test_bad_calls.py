"""Calls that no engine can answer, one table per family: each raises its
exception before any work, with a message that names the argument (and the
position or value at fault). Then a NaN in h1 and an infinity in eri for
every path that computes an energy from integrals."""
import math
from types import SimpleNamespace

import numpy as np
import pytest

import velnor_core as vc
from molecules import molecule

fe = vc.fast_expansion
du = vc.davidson_utils
U64, I32 = np.uint64, np.int32
NAN, INF = math.nan, math.inf

# H2O/STO-3G: 7 orbitals, 5 electrons of each spin.
HF, S1, S2 = 0b0011111, 0b0101111, 0b1001111
ALPHAS = [HF, S1, HF, S1, S2]
BETAS = [HF, HF, S1, S1, HF]
COEFFS = [0.97, 0.15, 0.15, 0.05, 0.02]


@pytest.fixture(scope="module")
def s():
    mol = molecule("h2o_sto3g")
    n = mol.n_orb
    return SimpleNamespace(
        n=n, h1=mol.h1, eri=mol.eri,
        dets=[vc.Determinant(a, b) for a, b in zip(ALPHAS, BETAS)],
        dets128=[vc.Determinant128([a, 0], [b, 0]) for a, b in zip(ALPHAS, BETAS)],
        alpha=np.array(ALPHAS, U64), beta=np.array(BETAS, U64), c=np.array(COEFFS),
        ref=np.array([HF], U64), singles=np.array([0, 0], I32), single=np.array([[4, 5, 0, 0]], I32))


def spoilt(values, index, bad):
    """A float64 copy of values with values[index] = bad."""
    out = np.array(values, dtype=float)
    out[index] = bad
    return out


def filled(record, **fields):
    for k, v in fields.items():
        setattr(record, k, v)
    return record


def workflow_params(**fields):
    return filled(vc.IterativeWorkflowParams(), **{"verbosity": 0, "max_iterations": 2, **fields})


def expansion_config(**fields):
    return filled(fe.ExpansionConfig(), **{"verbose": 0, "max_expansion_rounds": 1, **fields})


def case(name, call, error, message):
    return pytest.param(call, error, message, id=name)


def check_refusal(s, call, error, message, capfd):
    with pytest.raises(error) as info:
        call(s)
    assert message in str(info.value)
    assert capfd.readouterr().out == ""


# --- solvers: selection, matrix elements, generalized Davidson ----------------

SOLVERS = [
    case("diagonalize initial_guess NaN",
         lambda s: vc.diagonalize_subspace_davidson(s.dets, s.h1, s.eri, {}, False,
                                                    initial_guess=spoilt(s.c, 1, NAN)),
         ValueError, "initial_guess[1] must be finite, got nan"),
    case("select_top_k_dets coeffs inf",
         lambda s: vc.select_top_k_dets(s.dets, spoilt(s.c, 2, INF), 2),
         ValueError, "coeffs[2] must be finite, got inf"),
    case("evaluate_ci_energy coeffs NaN",
         lambda s: vc.evaluate_ci_energy(ALPHAS, BETAS, spoilt(s.c, 0, NAN), s.h1, s.eri, s.n),
         ValueError, "coeffs[0] must be finite, got nan"),
    case("evaluate_S2 coeffs -inf",
         lambda s: vc.evaluate_S2(ALPHAS, BETAS, spoilt(s.c, 4, -INF)),
         ValueError, "coeffs[4] must be finite, got -inf"),
    case("transform_integrals U NaN",
         lambda s: vc.transform_integrals(s.h1, s.eri, spoilt(np.eye(s.n), (1, 0), NAN)),
         ValueError, "U[1][0] must be finite, got nan"),
    case("fd gradient x NaN",
         lambda s: vc.compute_fd_gradient_parallel(s.dets, s.h1, s.eri, {},
                                                   spoilt(np.zeros(21), 3, NAN), [0, 3], s.n, 10),
         ValueError, "x[3] must be finite, got nan"),
    case("pool_build initial_coeff NaN",
         lambda s: vc.pool_build(s.dets, spoilt(s.c, 1, NAN), s.n, s.h1, s.eri, 1e-3, 50, {}, "",
                                 verbosity=0),
         ValueError, "initial_coeff[1] must be finite, got nan"),
    case("pool_build threshold_decay NaN",
         lambda s: vc.pool_build(s.dets, s.c, s.n, s.h1, s.eri, 1e-3, 50, {}, "",
                                 threshold_decay=NAN, verbosity=0),
         ValueError, "threshold_decay must be finite, got nan"),
    case("davidson_gep H NaN",
         lambda s: vc.davidson_gep(spoilt(np.eye(3), (0, 1), NAN), np.eye(3)),
         ValueError, "H[0][1] must be finite, got nan"),
    case("davidson_gep S inf",
         lambda s: vc.davidson_gep(np.eye(3), spoilt(np.eye(3), (2, 2), INF)),
         ValueError, "S[2][2] must be finite, got inf"),
    case("matfree_davidson_gep ref_coeffs NaN",
         lambda s: vc.matfree_davidson_gep(s.ref, s.ref, [NAN], s.singles[:1], s.single, s.h1,
                                           s.eri, s.n, 2),
         ValueError, "ref_coeffs[0] must be finite, got nan"),
    case("build_H_direct_excspace ref_coeffs inf",
         lambda s: vc.build_H_direct_excspace(s.ref, s.ref, [INF], s.singles[:1], s.single,
                                              s.h1, s.eri, s.n, 2),
         ValueError, "ref_coeffs[0] must be finite, got inf"),
]


@pytest.mark.parametrize("call, error, message", SOLVERS)
def test_solver_bad_calls(s, call, error, message, capfd):
    check_refusal(s, call, error, message, capfd)


# --- fast expansion -------------------------------------------------------------

def row_sliced(s, v, diag):
    index = fe.ABIndex()
    index.build(s.alpha, s.beta, s.n)
    return fe.matvec_row_sliced(index, s.alpha, s.beta, v, diag, s.h1, s.eri, s.n, 0, 5)


FAST_EXPANSION = [
    case("matvec_matfree v NaN",
         lambda s: fe.matvec_matfree(s.alpha, s.beta, spoilt(s.c, 2, NAN), s.h1, s.eri, s.n),
         ValueError, "v[2] must be finite, got nan"),
    case("matvec_row_sliced diag inf",
         lambda s: row_sliced(s, s.c, spoilt(np.zeros(5), 0, INF)),
         ValueError, "diag[0] must be finite, got inf"),
    case("davidson_solve_dense H NaN",
         lambda s: fe.davidson_solve_dense(spoilt(np.eye(3), (1, 1), NAN), np.ones(3)),
         ValueError, "H[4] must be finite, got nan"),
    case("davidson_solve_dense diag NaN",
         lambda s: fe.davidson_solve_dense(np.eye(3), spoilt(np.ones(3), 2, NAN)),
         ValueError, "diag[2] must be finite, got nan"),
    case("davidson_solve_dense initial_guess inf",
         lambda s: fe.davidson_solve_dense(np.eye(3), np.ones(3),
                                           initial_guess=spoilt(np.eye(3)[:1], (0, 1), INF)),
         ValueError, "initial_guess[0][1] must be finite, got inf"),
    case("davidson_solve_matfree initial_guess NaN",
         lambda s: fe.davidson_solve_matfree(s.alpha, s.beta, s.h1, s.eri, s.n,
                                             initial_guess=spoilt(s.c, 3, NAN)[None, :]),
         ValueError, "initial_guess[0][3] must be finite, got nan"),
    case("matvec_same_alpha_group v_group NaN",
         lambda s: fe.matvec_same_alpha_group(HF, np.array([HF, S1], U64), [1.0, NAN], s.h1,
                                              s.eri, s.n),
         ValueError, "v_group[1] must be finite, got nan"),
    case("matvec_same_beta_group v_group inf",
         lambda s: fe.matvec_same_beta_group(HF, np.array([HF, S1], U64), [INF, 1.0], s.h1,
                                             s.eri, s.n),
         ValueError, "v_group[0] must be finite, got inf"),
    case("matvec_mixed_pair v_partner NaN",
         lambda s: fe.matvec_mixed_pair(HF, np.array([HF], U64), S1, np.array([HF], U64), [NAN],
                                        s.h1, s.eri, s.n),
         ValueError, "v_partner[0] must be finite, got nan"),
    case("run_expansion coefficients NaN",
         lambda s: fe.run_expansion(s.alpha, s.beta, spoilt(s.c, 1, NAN), s.h1, s.eri, s.n,
                                    expansion_config()),
         ValueError, "coefficients[1] must be finite, got nan"),
    case("run_expansion_128 coefficients inf",
         lambda s: fe.run_expansion_128(np.stack([s.alpha, 0 * s.alpha], 1),
                                        np.stack([s.beta, 0 * s.beta], 1), spoilt(s.c, 0, INF),
                                        s.h1, s.eri, s.n, fe.ExpansionConfig128()),
         ValueError, "coefficients[0] must be finite, got inf"),
    case("run_expansion threshold_decay NaN",
         lambda s: fe.run_expansion(s.alpha, s.beta, s.c, s.h1, s.eri, s.n,
                                    expansion_config(threshold_decay=NAN)),
         ValueError, "config.threshold_decay must be finite, got nan"),
    case("run_expansion threshold NaN",
         lambda s: fe.run_expansion(s.alpha, s.beta, s.c, s.h1, s.eri, s.n,
                                    expansion_config(threshold=NAN)),
         ValueError, "config.threshold must be finite, got nan"),
    case("run_expansion_phased threshold_decay NaN",
         lambda s: fe.run_expansion_phased(s.alpha, s.beta, s.c, s.h1, s.eri, s.n,
                                           [expansion_config(),
                                            expansion_config(threshold_decay=NAN)]),
         ValueError, "phase_configs[1].threshold_decay must be finite, got nan"),
    case("ExpansionConfig.pt2_config int",
         lambda s: filled(fe.ExpansionConfig(), pt2_config=3),
         TypeError, "ExpansionConfig.pt2_config must be a PT2Config or None, got int"),
    case("ExpansionConfig128.pt2_config of one word",
         lambda s: filled(fe.ExpansionConfig128(), pt2_config=fe.PT2Config()),
         TypeError, "ExpansionConfig128.pt2_config must be a PT2Config128 or None, got PT2Config"),
    case("ExpansionConfig.dressed_ci_config str",
         lambda s: filled(fe.ExpansionConfig(), dressed_ci_config="x"),
         TypeError, "ExpansionConfig.dressed_ci_config must be a DressedCIConfig or None, got str"),
    case("ExpansionConfig.davidson_params int",
         lambda s: filled(fe.ExpansionConfig(), davidson_params=1),
         TypeError, "ExpansionConfig.davidson_params must be a DavidsonParams, got int"),
    case("DressedCIConfig.davidson_params None",
         lambda s: filled(fe.DressedCIConfig(), davidson_params=None),
         TypeError, "DressedCIConfig.davidson_params must be a DavidsonParams, got NoneType"),
]


@pytest.mark.parametrize("call, error, message", FAST_EXPANSION)
def test_fast_expansion_bad_calls(s, call, error, message, capfd):
    check_refusal(s, call, error, message, capfd)


def test_failed_record_assignment_keeps_the_field():
    config = fe.ExpansionConfig()
    config.davidson_params.max_iter = 7
    options = fe.PT2Config()
    options.sketch_depth = 3
    config.pt2_config = options
    for field, value in [("davidson_params", 1), ("pt2_config", 1), ("dressed_ci_config", 1)]:
        with pytest.raises(TypeError, match=f"ExpansionConfig.{field} must be"):
            setattr(config, field, value)
    assert config.davidson_params.max_iter == 7
    assert config.pt2_config.sketch_depth == 3 and config.dressed_ci_config is None


# --- corrections ------------------------------------------------------------------

def correction(name, s, coefficients, energy_var=-84.0):
    return getattr(fe, name)(s.alpha, s.beta, coefficients, energy_var, s.h1, s.eri, s.n)


CORRECTIONS = [
    case(f"{name} coefficients {bad}",
         lambda s, name=name, bad=bad: correction(name, s, spoilt(s.c, 3, bad)),
         ValueError, f"coefficients[3] must be finite, got {text}")
    for name in ["compute_pt2", "compute_pt2_exact_for_experiment",
                 "compute_pt2_shci_for_experiment", "compute_enpt3", "compute_dressed_ci"]
    for bad, text in [(NAN, "nan"), (-INF, "-inf")]
] + [
    case("compute_pt2 energy_var NaN", lambda s: correction("compute_pt2", s, s.c, NAN),
         ValueError, "energy_var must be finite, got nan"),
]


@pytest.mark.parametrize("call, error, message", CORRECTIONS)
def test_correction_bad_calls(s, call, error, message, capfd):
    check_refusal(s, call, error, message, capfd)


# --- densities --------------------------------------------------------------------

# Two orbitals, one electron of each spin.
D2 = [vc.Determinant(1, 1), vc.Determinant(2, 1)]
G2, G4, G6 = np.zeros(4), np.zeros(16), np.zeros(64)


def blocks(**bad):
    """Spin-resolved 1- and 2-body blocks of two orbitals, one of them spoilt."""
    b = dict(gamma_aa=G2, gamma_bb=G2, Gamma_aa=G4, Gamma_ab=G4, Gamma_bb=G4)
    return {**b, **bad}


def blocks3(**bad):
    b = dict(blocks(), Gamma3_aaa=G6, Gamma3_aab=G6, Gamma3_abb=G6, Gamma3_bbb=G6)
    return {**b, **bad}


def element(creators, annihilators, **bad):
    return vc.compute_rdm_element_cumulant2(creators, annihilators, **blocks(**bad), n_orb=2)


DENSITIES = [
    case(f"{name} coeffs NaN",
         lambda s, name=name: getattr(vc, name)(D2, [0.8, NAN], 2),
         ValueError, "coeffs[1] must be finite, got nan")
    for name in ["compute_1rdm", "compute_2rdm", "compute_1rdm_spin_resolved",
                 "compute_2rdm_spin_resolved", "compute_3rdm_spin_resolved",
                 "compute_4rdm_spin_resolved", "compute_5rdm_spin_resolved",
                 "compute_6rdm_spin_resolved"]
] + [
    case("transition 1rdm coeffs_J inf",
         lambda s: vc.compute_transition_1rdm_spin_resolved(D2, [1.0, 0.0], D2, [0.0, INF], 2),
         ValueError, "coeffs_J[1] must be finite, got inf"),
    case("transition 2rdm coeffs_I NaN",
         lambda s: vc.compute_transition_2rdm_spin_resolved(D2, [NAN, 0.0], D2, [0.0, 1.0], 2),
         ValueError, "coeffs_I[0] must be finite, got nan"),
    case("3rdm cumulant gamma_aa NaN",
         lambda s: vc.compute_3rdm_cumulant_spin_resolved(**blocks(gamma_aa=spoilt(G2, 3, NAN)),
                                                          n_orb=2),
         ValueError, "gamma_aa[3] must be finite, got nan"),
    case("4rdm from 2rdm Gamma_ab inf",
         lambda s: vc.compute_4rdm_cumulant_from_2rdm_spin_resolved(
             **blocks(Gamma_ab=spoilt(G4, 5, INF)), n_orb=2),
         ValueError, "Gamma_ab[5] must be finite, got inf"),
    case("4rdm from 3rdm Gamma3_abb NaN",
         lambda s: vc.compute_4rdm_cumulant_from_3rdm_spin_resolved(
             **blocks3(Gamma3_abb=spoilt(G6, 63, NAN)), n_orb=2),
         ValueError, "Gamma3_abb[63] must be finite, got nan"),
    case("energy_from_rdm gamma NaN",
         lambda s: vc.energy_from_rdm(spoilt(G2, 0, NAN), G4, np.eye(2), G4, 0.0, 2),
         ValueError, "gamma[0] must be finite, got nan"),
    case("energy_from_rdm Gamma2 inf",
         lambda s: vc.energy_from_rdm(G2, spoilt(G4, 1, INF), np.eye(2), G4, 0.0, 2),
         ValueError, "Gamma2[1] must be finite, got inf"),
    case("energy_from_rdm E_nuc NaN",
         lambda s: vc.energy_from_rdm(G2, G4, np.eye(2), G4, NAN, 2),
         ValueError, "E_nuc must be finite, got nan"),
    case("contract_4rdm_cumulant c_ijab NaN",
         lambda s: vc.contract_4rdm_cumulant(G4, spoilt(G4, 7, NAN), 0, 1, 0, 1, 2),
         ValueError, "c_ijab[7] must be finite, got nan"),
    case("cumulant2 creator spin 2",
         lambda s: element([(0, 2)], [(0, 0)]),
         ValueError, "creators[0] has spin 2, expected 0 (alpha) or 1 (beta)"),
    case("cumulant2 annihilator spin -1",
         lambda s: element([(0, 0), (1, 1)], [(0, 0), (1, -1)]),
         ValueError, "annihilators[1] has spin -1, expected 0 (alpha) or 1 (beta)"),
    case("cumulant2 gamma_bb NaN",
         lambda s: element([(0, 1)], [(0, 1)], gamma_bb=spoilt(G2, 0, NAN)),
         ValueError, "gamma_bb[0] must be finite, got nan"),
]


@pytest.mark.parametrize("call, error, message", DENSITIES)
def test_density_bad_calls(s, call, error, message, capfd):
    check_refusal(s, call, error, message, capfd)


# --- optimisers and orbital gradients ------------------------------------------------

def newton(s, **options):
    return vc.orbital_approx_newton_optimize(s.dets, s.c, s.h1, s.eri, s.n, **options)


def bfgs(s, **options):
    return vc.orbital_bfgs_optimize(s.dets, s.c, s.h1, s.eri, s.n, **options)


SHARED_OPTIONS = [
    ("step_scale", 0.0, "step_scale must be finite and positive, got 0"),
    ("step_scale", -1.0, "step_scale must be finite and positive, got -1"),
    ("step_scale", NAN, "step_scale must be finite and positive, got nan"),
    ("step_scale", INF, "step_scale must be finite and positive, got inf"),
    ("ls_shrink", 1.0, "ls_shrink must lie strictly between 0 and 1, got 1"),
    ("ls_shrink", 0.0, "ls_shrink must lie strictly between 0 and 1, got 0"),
    ("ls_shrink", NAN, "ls_shrink must lie strictly between 0 and 1, got nan"),
    ("ls_max_iter", 0, "ls_max_iter must be at least 1, got 0"),
    ("ls_max_iter", -1, "ls_max_iter must be at least 1, got -1"),
]
BFGS_OPTIONS = [
    ("bfgs_init_div", 0.0, "bfgs_init_div must be finite and positive, got 0"),
    ("bfgs_init_div", -4.0, "bfgs_init_div must be finite and positive, got -4"),
    ("bfgs_init_div", NAN, "bfgs_init_div must be finite and positive, got nan"),
    ("bfgs_damp", -1e-3, "bfgs_damp must be finite and at least 0, got -0.001"),
    ("bfgs_damp", NAN, "bfgs_damp must be finite and at least 0, got nan"),
    ("bfgs_damp", INF, "bfgs_damp must be finite and at least 0, got inf"),
]

OPTIMISERS = [
    case("orbital_gradient coeffs NaN",
         lambda s: vc.orbital_gradient(s.dets, spoilt(s.c, 0, NAN), s.h1, s.eri, s.n),
         ValueError, "coeffs[0] must be finite, got nan"),
    case("orbital_approx_newton_step coeffs inf",
         lambda s: vc.orbital_approx_newton_step(s.dets, spoilt(s.c, 4, INF), s.h1, s.eri, s.n),
         ValueError, "coeffs[4] must be finite, got inf"),
    case("orbital_bfgs_optimize coeffs NaN",
         lambda s: vc.orbital_bfgs_optimize(s.dets, spoilt(s.c, 2, NAN), s.h1, s.eri, s.n),
         ValueError, "coeffs[2] must be finite, got nan"),
    case("compute_orbital_gradient coeffs NaN",
         lambda s: vc.compute_orbital_gradient(s.dets, spoilt(s.c, 1, NAN), s.h1, s.eri, s.n, 10),
         ValueError, "coeffs[1] must be finite, got nan"),
] + [
    case(f"newton {field}={value}", lambda s, f=field, v=value: newton(s, **{f: v}),
         ValueError, message)
    for field, value, message in SHARED_OPTIONS
] + [
    case(f"bfgs {field}={value}", lambda s, f=field, v=value: bfgs(s, **{f: v}),
         ValueError, message)
    for field, value, message in SHARED_OPTIONS + BFGS_OPTIONS
]


@pytest.mark.parametrize("call, error, message", OPTIMISERS)
def test_optimiser_bad_calls(s, call, error, message, capfd):
    check_refusal(s, call, error, message, capfd)


# --- helper kernels: adjacency, excitation generation, excitation spaces --------------

HELPER_KERNELS = [
    case("build_adjacency n_orb 0",
         lambda s: du.build_adjacency(np.array([3, 5], U64), 0, False),
         ValueError, "n_orb must be at least 1, got 0"),
    case("build_adjacency n_orb -1",
         lambda s: du.build_adjacency(np.array([3, 5], U64), -1, False),
         ValueError, "n_orb must be at least 1, got -1"),
    case("build_adjacency string beyond n_orb",
         lambda s: du.build_adjacency(np.array([3, 9], U64), 3, False),
         ValueError, "alpha_strings[1] occupies an orbital at or beyond n_orb = 3"),
    case("build_alpha_adjacency string beyond n_orb",
         lambda s: vc.build_alpha_adjacency(np.array([3, 5, 1 << 7], U64), 7),
         ValueError, "alpha_strings[2] occupies an orbital at or beyond n_orb = 7"),
    case("heat-bath ref_alpha beyond n_orb",
         lambda s: vc.generate_excitations_heatbath(np.array([HF | 1 << 7], U64), s.ref, [1.0],
                                                    s.n, s.h1, s.h1, s.eri, 10),
         ValueError, "ref_alpha[0] occupies an orbital at or beyond n_orb = 7"),
    case("heat-bath ref_beta beyond n_orb",
         lambda s: vc.generate_excitations_heatbath(s.ref, np.array([1 << 63], U64), [1.0],
                                                    s.n, s.h1, s.h1, s.eri, 10),
         ValueError, "ref_beta[0] occupies an orbital at or beyond n_orb = 7"),
    case("heat-bath ref_coeffs NaN",
         lambda s: vc.generate_excitations_heatbath(s.ref, s.ref, [NAN], s.n, s.h1, s.h1, s.eri,
                                                    10),
         ValueError, "ref_coeffs[0] must be finite, got nan"),
    case("heat-bath F_bb inf",
         lambda s: vc.generate_excitations_heatbath(s.ref, s.ref, [1.0], s.n, s.h1,
                                                    spoilt(s.h1, (0, 2), INF), s.eri, 10),
         ValueError, "F_bb[2] must be finite, got inf"),
    case("build_S_direct excitation type 9",
         lambda s: vc.build_S_direct(s.ref, s.ref, [1.0], np.array([9], I32), s.single, 2),
         ValueError, "exc_types[0] = 9 is no excitation type (0..4)"),
    case("build_S_direct ref_coeffs NaN",
         lambda s: vc.build_S_direct(s.ref, s.ref, [NAN], s.singles[:1], s.single, 2),
         ValueError, "ref_coeffs[0] must be finite, got nan"),
    case("build_H_direct_excspace excitation type -1",
         lambda s: vc.build_H_direct_excspace(s.ref, s.ref, [1.0], np.array([0, -1], I32),
                                              np.tile(s.single, (2, 1)), s.h1, s.eri, s.n, 3),
         ValueError, "exc_types[1] = -1 is no excitation type (0..4)"),
    case("build_H_detspace excitation type 5",
         lambda s: vc.build_H_detspace(s.ref, s.ref, [1.0], np.array([5], I32), s.single, s.h1,
                                       s.eri, s.n, 2),
         ValueError, "exc_types[0] = 5 is no excitation type (0..4)"),
    case("matfree_davidson_gep excitation type 7",
         lambda s: vc.matfree_davidson_gep(s.ref, s.ref, [1.0], np.array([7], I32), s.single,
                                           s.h1, s.eri, s.n, 2),
         ValueError, "exc_types[0] = 7 is no excitation type (0..4)"),
]


@pytest.mark.parametrize("call, error, message", HELPER_KERNELS)
def test_helper_kernel_bad_calls(s, call, error, message, capfd):
    check_refusal(s, call, error, message, capfd)


# --- workflow -----------------------------------------------------------------------

def workflow(s, form=vc.iterative_workflow_cpp, coeffs=None, nuclear_repulsion=0.0, **fields):
    return form(s.h1, s.eri, 5, 5, s.n, "h2o", s.dets, s.c if coeffs is None else coeffs,
                nuclear_repulsion, workflow_params(**fields))


WORKFLOW = [
    case(f"{form.__name__} initial_coeffs NaN",
         lambda s, form=form: workflow(s, form, coeffs=spoilt(s.c, 2, NAN)),
         ValueError, "initial_coeffs[2] must be finite, got nan")
    for form in (vc.iterative_workflow_cpp, vc.iterative_workflow_cpp_np)
] + [
    case("nuclear_repulsion inf", lambda s: workflow(s, nuclear_repulsion=INF),
         ValueError, "nuclear_repulsion must be finite, got inf"),
    case("threshold_decay NaN", lambda s: workflow(s, threshold_decay=NAN),
         ValueError, "IterativeWorkflowParams.threshold_decay must be finite, got nan"),
]


@pytest.mark.parametrize("call, error, message", WORKFLOW)
def test_workflow_bad_calls(s, call, error, message, capfd):
    check_refusal(s, call, error, message, capfd)


# --- a NaN or an infinity in the integrals, on every energy path -----------------------

def excitation_space(build):
    return lambda s, h1, eri: build(s.ref, s.ref, [1.0], s.singles[:1], s.single, h1, eri, s.n, 2)


def rows_of(alpha):
    return np.stack([alpha, 0 * alpha], 1)


# path -> (call with the integrals (h1, eri), name under which h1 is read)
ENERGY_PATHS = {
    "evaluate_ci_energy": lambda s, h1, eri: vc.evaluate_ci_energy(ALPHAS, BETAS, s.c, h1, eri,
                                                                   s.n),
    "compute_H_ij": lambda s, h1, eri: vc.compute_H_ij(s.dets[0], s.dets[1], h1, eri),
    "compute_H_ij_128": lambda s, h1, eri: vc.compute_H_ij_128(s.dets128[0], s.dets128[1], h1,
                                                               eri),
    "diagonalize_subspace_davidson": lambda s, h1, eri: vc.diagonalize_subspace_davidson(
        s.dets, h1, eri, {}, False),
    "diagonalize_subspace_davidson_128": lambda s, h1, eri: vc.diagonalize_subspace_davidson_128(
        s.dets128, h1, eri, {}, False),
    "run_zarn": lambda s, h1, eri: vc.run_zarn(s.dets, h1, eri, "h2o", 10, s.n, [1], [3],
                                               verbosity=0),
    "pool_build": lambda s, h1, eri: vc.pool_build(s.dets, s.c, s.n, h1, eri, 1e-3, 50, {}, "",
                                                   verbosity=0),
    "transform_integrals": lambda s, h1, eri: vc.transform_integrals(h1, eri, np.eye(s.n)),
    "compute_fd_gradient_parallel": lambda s, h1, eri: vc.compute_fd_gradient_parallel(
        s.dets, h1, eri, {}, np.zeros(21), [0], s.n, 10),
    "orbital_gradient": lambda s, h1, eri: vc.orbital_gradient(s.dets, s.c, h1, eri, s.n),
    "orbital_approx_newton_step": lambda s, h1, eri: vc.orbital_approx_newton_step(
        s.dets, s.c, h1, eri, s.n),
    "orbital_approx_newton_optimize": lambda s, h1, eri: vc.orbital_approx_newton_optimize(
        s.dets, s.c, h1, eri, s.n),
    "orbital_bfgs_optimize": lambda s, h1, eri: vc.orbital_bfgs_optimize(s.dets, s.c, h1, eri,
                                                                         s.n),
    "orbital_bfgs_optimize_128": lambda s, h1, eri: vc.orbital_bfgs_optimize_128(
        s.dets128, s.c, h1, eri, s.n),
    "compute_orbital_gradient": lambda s, h1, eri: vc.compute_orbital_gradient(
        s.dets, s.c, h1, eri, s.n, 10),
    "energy_from_rdm": lambda s, h1, eri: vc.energy_from_rdm(
        np.zeros(s.n**2), np.zeros(s.n**4), h1, eri, 0.0, s.n),
    "build_H_direct_excspace": excitation_space(vc.build_H_direct_excspace),
    "build_H_detspace": excitation_space(vc.build_H_detspace),
    "matfree_davidson_gep": excitation_space(vc.matfree_davidson_gep),
    "generate_excitations_heatbath": lambda s, h1, eri: vc.generate_excitations_heatbath(
        s.ref, s.ref, [1.0], s.n, h1, h1, eri, 10),
    "compute_diagonals": lambda s, h1, eri: fe.compute_diagonals(s.alpha, s.beta, h1, eri, s.n),
    "matvec_matfree": lambda s, h1, eri: fe.matvec_matfree(s.alpha, s.beta, s.c, h1, eri, s.n),
    "matvec_row_sliced": lambda s, h1, eri: row_sliced(
        SimpleNamespace(**{**vars(s), "h1": h1, "eri": eri}), s.c, np.zeros(5)),
    "davidson_solve_matfree": lambda s, h1, eri: fe.davidson_solve_matfree(s.alpha, s.beta, h1,
                                                                           eri, s.n),
    "matvec_same_alpha_group": lambda s, h1, eri: fe.matvec_same_alpha_group(
        HF, np.array([HF, S1], U64), [1.0, 0.1], h1, eri, s.n),
    "matvec_same_beta_group": lambda s, h1, eri: fe.matvec_same_beta_group(
        HF, np.array([HF, S1], U64), [1.0, 0.1], h1, eri, s.n),
    "matvec_mixed_pair": lambda s, h1, eri: fe.matvec_mixed_pair(
        HF, np.array([HF], U64), S1, np.array([HF], U64), [1.0], h1, eri, s.n),
    "run_expansion": lambda s, h1, eri: fe.run_expansion(s.alpha, s.beta, s.c, h1, eri, s.n,
                                                         expansion_config()),
    "run_expansion_128": lambda s, h1, eri: fe.run_expansion_128(
        rows_of(s.alpha), rows_of(s.beta), s.c, h1, eri, s.n, fe.ExpansionConfig128()),
    "run_expansion_phased": lambda s, h1, eri: fe.run_expansion_phased(
        s.alpha, s.beta, s.c, h1, eri, s.n, [expansion_config()]),
    "compute_pt2": lambda s, h1, eri: fe.compute_pt2(s.alpha, s.beta, s.c, -84.0, h1, eri, s.n),
    "compute_pt2_exact_for_experiment": lambda s, h1, eri: fe.compute_pt2_exact_for_experiment(
        s.alpha, s.beta, s.c, -84.0, h1, eri, s.n),
    "compute_pt2_shci_for_experiment": lambda s, h1, eri: fe.compute_pt2_shci_for_experiment(
        s.alpha, s.beta, s.c, -84.0, h1, eri, s.n),
    "compute_enpt3": lambda s, h1, eri: fe.compute_enpt3(s.alpha, s.beta, s.c, -84.0, h1, eri,
                                                         s.n),
    "compute_dressed_ci": lambda s, h1, eri: fe.compute_dressed_ci(s.alpha, s.beta, s.c, -84.0,
                                                                   h1, eri, s.n),
    "iterative_workflow_cpp": lambda s, h1, eri: vc.iterative_workflow_cpp(
        h1, eri, 5, 5, s.n, "h2o", s.dets, s.c, 0.0, workflow_params()),
    "iterative_workflow_cpp_np": lambda s, h1, eri: vc.iterative_workflow_cpp_np(
        h1, eri, 5, 5, s.n, "h2o", s.dets, s.c, 0.0, workflow_params()),
}
H1_NAME = {"generate_excitations_heatbath": "F_aa"}


@pytest.mark.parametrize("path", list(ENERGY_PATHS))
@pytest.mark.parametrize("which", ["h1 NaN", "eri inf"])
def test_non_finite_integrals_are_refused(s, path, which, capfd):
    if which == "h1 NaN":
        h1, eri = spoilt(s.h1, (0, 0), NAN), s.eri
        message = rf"^{H1_NAME.get(path, 'h1')}\[0\](\[0\])? must be finite, got nan$"
    else:
        h1, eri = s.h1, spoilt(s.eri, 1234, INF)
        message = r"^eri\[1234\] must be finite, got inf$"
    with pytest.raises(ValueError, match=message):
        ENERGY_PATHS[path](s, h1, eri)
    assert capfd.readouterr().out == ""
