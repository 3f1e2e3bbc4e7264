"""First calls of the control checks from several threads at once.

The first caller is made to let go of the interpreter lock inside a garbage
collection (a gc callback that sleeps) at the first container its check
makes, while two other threads make their own first calls. Anything a check
built lazily under a C++ initialisation guard would deadlock here: the
followers would wait on the guard holding the lock that the first caller
needs to finish. Each check runs in its own child process, with a timeout.
"""
import pytest

FIRST_CALLS = r"""
import gc, sys, threading, time
sys.modules["numpy"] = None          # a lighter load; these checks never use it
import quorval._safety as S

armed = False
kept = []

def arm(containers):
    # From a collection's end, with `containers` new containers alive (the
    # threshold is one), the next container the check makes (the first one
    # with an odd number kept, the second one with none) starts a collection,
    # and the first caller then sleeps in its callback.
    global armed
    gc.collect()
    for _ in range(containers):
        kept.append([])
    armed = threading.current_thread() is globals().get("first")

class Probe:
    # A kwargs key met when the check looks "control" up, just before it
    # makes its first container.
    def __hash__(self):
        return hash("control")
    def __eq__(self, other):
        arm(int(sys.argv[2]))
        return False

class Switches(dict):
    # The compute switches, met when the check asks for their keys: two
    # containers later it made its first admitted-name table.
    def keys(self):
        result = frozenset(dict.keys(self))
        arm(0)
        return result

CASES = {
    "enforce_control_structure": {Probe(): None, "control": {"vesk": {"strategy": "auto"}}},
    "enforce_compute_section": {"control": {"compute": Switches(dic=True)}},
}
kw = CASES[sys.argv[1]]
check = getattr(S, sys.argv[1])
collecting = threading.Event()

def slow_collection(phase, info):
    global armed
    if phase == "start" and armed:
        armed = False
        collecting.set()
        time.sleep(0.1)

def first_call():
    gc.callbacks.append(slow_collection)
    gc.set_threshold(1)
    try:
        check(kw)
    finally:
        collecting.set()

def follower():
    collecting.wait()
    check(kw)

followers = [threading.Thread(target=follower) for _ in range(2)]
first = threading.Thread(target=first_call)
for t in followers + [first]:
    t.start()
for t in [first] + followers:
    t.join()
print("done")
"""


# The control check is tried with two counts of kept containers: where the
# collection falls depends on what the host frees in between.
@pytest.mark.parametrize("check, kept", [
    ("enforce_control_structure", 0),
    ("enforce_control_structure", 2),
    ("enforce_compute_section", 0),
])
def test_first_calls_from_several_threads_never_deadlock(run_python, check, kept):
    r = run_python(f"import sys; sys.argv[1:] = [{check!r}, {str(kept)!r}]\n" + FIRST_CALLS, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (0, "done\n", "")
