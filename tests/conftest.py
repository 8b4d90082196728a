import os
import sys

# The module is built into build/python; tests import it from there.
_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("TARNWICK_BUILD", os.path.join(_here, "..", "build", "python")))
