# SPDX-License-Identifier: MIT
import faulthandler
import sys

import pytest

# A test that hangs fails with every thread's stack, well inside ctest's limit.
HANG_SECONDS = 60


@pytest.fixture(autouse=True)
def bounded():
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True, file=sys.stderr)
    yield
    faulthandler.cancel_dump_traceback_later()
