"""quorval: prepare and check latent Gaussian models for the VESK engine.

The native core lives in extension modules that are imported on demand:

- ``quorval._safety``: the safety gate (``capture_user_call``) that vets a
  model call before anything is written for the engine;
- ``quorval.options`` and ``quorval.enginerun``: the option store and the
  location of the engine programs;
- ``quorval.tripfile``: sparse matrices and the engine's binary
  sparse-matrix file;
- ``quorval.load_adjacency``: graphs, their connected components and the
  engine's graph files;
- ``quorval.varnorm`` and ``quorval.covmat``: scaling of precision matrices
  per connected component and their inverse under linear constraints;
- ``quorval.userdens``: user-defined prior densities.

Nothing is imported eagerly, so importing the package never requires numpy,
scipy or pandas.
"""

__version__ = "0.1.0"
