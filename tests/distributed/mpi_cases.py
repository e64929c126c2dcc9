"""Cases that test_mpi_runs.py starts under mpiexec (python -m mpi4py mpi_cases.py
SPEC OUT): each rank runs every case of the JSON file SPEC on MPI.COMM_WORLD
and saves what it got, or the exception it raised, into OUT/rank<r>.pkl.

A case is {"name", "call", "options", "system"} with call one of
"run_expansion", "run_expansion_128", "run_expansion_phased",
"davidson_solve_matfree", "compute_pt2"; "system" names an .npz file of
integrals and starting state written by the test (every rank reads the same
one). "rank_faults" (a rank number to one of "n_orb", "integrals",
"memory") gives one rank other inputs or less memory; "comm": false runs
without a communicator.
"""
import json
import os
import pickle
import resource
import sys

import numpy as np
from mpi4py import MPI

import velnor_core as vc

fe = vc.fast_expansion
comm = MPI.COMM_WORLD


def configured(record, options):
    for key, value in options.items():
        if isinstance(value, dict):
            sub = getattr(record, key)
            if sub is None:
                sub = {"pt2_config": fe.PT2Config, "dressed_ci_config": fe.DressedCIConfig}[key]()
            configured(sub, value)
            value = sub
        setattr(record, key, value)
    return record


def vm_size():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024
    return 0


def run_case(case, system):
    options = case.get("options", {})
    fault = case.get("rank_faults", {}).get(str(comm.rank))
    n_orb = int(system["n_orb"])
    h1, eri = system["h1"], system["eri"].copy()
    alpha, beta, coeffs = system["alpha"], system["beta"], system["coefficients"]
    if fault == "n_orb":
        n_orb += 1
    elif fault == "integrals":
        eri[0] += 1e-12
    elif fault == "memory":
        limit = vm_size() + (64 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
    kw = {"comm": comm} if case.get("comm", True) else {}
    call = case["call"]
    if call in ("run_expansion", "run_expansion_128", "run_expansion_phased"):
        record = fe.ExpansionConfig if call != "run_expansion_128" else fe.ExpansionConfig128
        if call == "run_expansion_128":
            alpha = np.stack([alpha, np.zeros_like(alpha)], axis=1)
            beta = np.stack([beta, np.zeros_like(beta)], axis=1)
        if call == "run_expansion_phased":
            configs = [configured(record(), o) for o in case["phases"]]
            r = fe.run_expansion_phased(alpha, beta, coeffs, h1, eri, n_orb, configs, **kw)
        else:
            r = getattr(fe, call)(alpha, beta, coeffs, h1, eri, n_orb,
                                  configured(record(), options), **kw)
        a, b = r.get_alpha_beta()
        return dict(energy_var=r.energy_var, alpha=a, beta=b, coefficients=r.get_coefficients(),
                    energy_history=list(r.energy_history), ndets_history=list(r.ndets_history),
                    pt2_history=list(r.pt2_history),
                    dressed_energy_history=list(r.dressed_energy_history),
                    U_total=r.get_U_total())
    if call == "davidson_solve_matfree":
        params = configured(fe.DavidsonParams(), options)
        r = fe.davidson_solve_matfree(alpha, beta, h1, eri, n_orb, params, **kw)
        return dict(eigenvalues=list(r.eigenvalues),
                    eigenvectors=np.array(r.eigenvectors), n_iters=r.n_iters)
    if call == "compute_pt2":
        r = fe.compute_pt2(alpha, beta, coeffs, float(system["energy_var"]), h1, eri, n_orb,
                           configured(fe.PT2Config(), options), **kw)
        return dict(delta_pt2=r.delta_pt2, variance_ext=r.variance_ext,
                    sampling_error_estimate=r.sampling_error_estimate,
                    screening_error_estimate=r.screening_error_estimate,
                    counts=[r.n_pairs_processed, r.n_bloom_filtered, r.n_intruder_skipped,
                            r.n_integral_screened],
                    n_unique_external_est=r.n_unique_external_est,
                    sketch_memory_mb=r.sketch_memory_mb)
    raise ValueError(call)


def main():
    spec, out = sys.argv[1], sys.argv[2]
    with open(spec) as f:
        cases = json.load(f)
    results = {}
    for case in cases:
        system = np.load(case["system"])
        limits = resource.getrlimit(resource.RLIMIT_AS)
        try:
            results[case["name"]] = run_case(case, system)
        except Exception as e:  # the test compares what every rank raised
            results[case["name"]] = {"error": type(e).__name__, "message": str(e)}
        finally:
            resource.setrlimit(resource.RLIMIT_AS, limits)
        sys.stdout.flush()
    with open(os.path.join(out, f"rank{comm.rank}.pkl"), "wb") as f:
        pickle.dump(results, f)


if __name__ == "__main__":
    main()
