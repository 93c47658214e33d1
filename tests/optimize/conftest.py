import os
import sys

# The frame helpers shared by this folder's tests (pytest runs in importlib mode).
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
