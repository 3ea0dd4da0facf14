"""One call with one interpreter allocation failing, through CPython's fault
injector (`_testcapi.set_nomemory`): the one way the sweep and the memory tests
fail allocations."""
import _testcapi


def call_failing_allocation(call, n):
    """Calls call() with the n-th interpreter allocation after the start failing
    (none when n is None). Returns (outcome, reached): what the call returned or
    raised, and whether it got as far as allocation n. A call that completes
    first leaves the injector armed, and then one of the probe allocations below
    fails instead."""
    if n is not None:
        _testcapi.set_nomemory(n, n + 1)
    try:
        outcome = call()
    except BaseException as error:  # the internal-fault exception is a BaseException
        outcome = error
    reached = n is not None
    try:
        for _ in range(16):
            object()
    except MemoryError:
        reached = False
    _testcapi.remove_mem_hooks()
    return outcome, reached
