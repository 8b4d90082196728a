"""Helpers shared by the test modules."""

import pytest


def panic_message(call):
    """The message of the internal failure that `call()` raises (a BaseException, not an Exception)."""
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value).__name__ == "PanicException"
    return str(info.value)


def amplitudes(s):
    """The amplitudes of a StateVec as a list of complex numbers."""
    return [s[i] for i in range(s.len())]
