#!/usr/bin/env python3
"""Removes all but the first (in sorted order) of the files in a tree whose paths
differ only in case: they would meet on Windows, so kestro-release refuses to pack them.
Usage: drop_case_twins.py TREE"""
import os
import sys

seen = set()
for folder, dirs, names in os.walk(sys.argv[1]):
    for name in sorted(names):
        key = os.path.join(folder, name).lower()
        if key in seen:
            os.remove(os.path.join(folder, name))
        seen.add(key)
