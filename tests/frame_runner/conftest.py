import os
import sys

# The worker test kit shared by this folder's tests (pytest runs in importlib mode).
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
