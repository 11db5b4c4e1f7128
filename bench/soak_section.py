#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Puts bench/soak.md into docs/benchmarks.md in place of its soak section, where report.py
puts it, so a soak run shows without a new full benchmark and a regeneration keeps it."""

import os
import re

here = os.path.dirname(os.path.abspath(__file__))
page = os.path.join(here, "..", "docs", "benchmarks.md")
soak = open(os.path.join(here, "soak.md")).read().rstrip("\n")
text = open(page).read()
if "\n## Soak\n" in text:
    text = re.sub(r"\n## Soak\n.*?(?=\n## |\Z)", lambda _: "\n" + soak + "\n", text, flags=re.S)
else:
    text = text.replace("\n## How it is measured", "\n" + soak + "\n\n## How it is measured", 1)
open(page, "w").write(text)
