"""What the package's dependency on threadpoolctl gives an install."""
import json
import sys

import pytest


@pytest.mark.needs("numpy", "scipy", "threadpoolctl")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the loaded libraries from /proc")
def test_threadpoolctl_finds_every_blas_library_numpy_and_scipy_load(run_python):
    # mixprior_phi shares the BLAS threads out among its workers through
    # threadpoolctl; a library it does not find keeps a thread per core in
    # every worker. Releases before 3.5.0 find none of the OpenBLAS builds
    # that numpy's wheels bring from 2.0 on and scipy's from 1.14 on, and
    # releases before 3.0.0 miss numpy's earlier one.
    done = run_python("""
        import json, os, re
        import numpy, scipy.linalg, threadpoolctl

        with open("/proc/self/maps") as maps:
            paths = {line.split(None, 5)[5].strip() for line in maps if len(line.split(None, 5)) == 6}
        print(threadpoolctl.__version__)
        print(json.dumps(sorted({os.path.realpath(p) for p in paths
                                 if re.search(r"openblas|mkl_rt|libblis|flexiblas", os.path.basename(p))})))
        print(json.dumps(sorted({os.path.realpath(lib["filepath"]) for lib in threadpoolctl.threadpool_info()
                                 if lib["user_api"] == "blas"})))
    """)
    assert done.returncode == 0, done.stderr
    version, loaded, found = done.stdout.splitlines()
    if not json.loads(loaded):
        pytest.skip("numpy and scipy load no BLAS library of a kind threadpoolctl knows")
    missing = sorted(set(json.loads(loaded)) - set(json.loads(found)))
    assert not missing, f"threadpoolctl {version} does not find {missing}"
