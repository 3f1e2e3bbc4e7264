"""Vet a model call through the safety gate before anything is written for the engine.

Run: python examples/vet_model_call.py

Needs only the package itself. With pandas the data goes in as a DataFrame
(else as a dict of columns); with numpy the exposure E is checked as well
(the gate's exposure check needs numpy, so without it the call goes in
without E).
"""
from quorval._safety import SafetyError, capture_user_call

try:
    import pandas as pd
except ImportError:  # the gate does not need pandas; a dict of columns works too
    pd = None
try:
    import numpy  # noqa: F401  (only its presence matters here)
except ImportError:
    numpy = None

columns = {
    "deaths": [3, 0, 7, 2, 5, 1],
    "population": [1200.0, 800.0, 2500.0, 950.0, 1800.0, 600.0],
    "region": [1, 2, 3, 4, 5, 6],
}
data = pd.DataFrame(columns) if pd is not None else columns

call = {
    "family": "Poisson",
    "model": {"response": "deaths"},
    "data": data,
    "control": {"compute": {"dic": True, "waic": True}},
}
if numpy is not None:
    call["E"] = columns["population"]
else:
    print("numpy is not installed: vetting the call without its exposure E (checking E needs numpy)")

# The snapshot is a copy of the call's keyword arguments with two entries of
# the gate's own: the positional arguments and the family names as vetted.
snapshot = capture_user_call((), call)
print("accepted; families:", snapshot["__families__"])
print("snapshot keys:", list(snapshot))
print("  (the call's keyword arguments, and two of the gate's own: '__args__', the positional "
      "arguments, and '__families__', the family names as the gate read them)")

# The same call with a negative count is refused before the engine sees it.
bad = dict(call, model={"response": [3, -1, 7, 2, 5, 1]})
try:
    capture_user_call((), bad)
except SafetyError as err:
    print("refused:", err)
