"""Genome-scale inputs for the scanner, made from the real sequences of ../shared/data.

    python bench/make_scale_inputs.py DIR

writes to DIR:
  big.fa      one record of 250,000,000 nt (human chromosome 1's size): the data's
              sequences end to end, repeated, with a run of 30,000,000 N after 100 Mb
  slice20.fa  20,000,000 nt of it (for threshold 0: a row for every position)
  contigs.fa  100,000 contigs of 1 to 6,000 nt (5 % shorter than a window, 3 % all N)
Ambiguity letters of the sources are written as N.
"""

from __future__ import annotations

import gzip
import os
import random
import re
import sys

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "data")
SOURCES = ("ecoli_K12_MG1655_NC_000913.2.fa.gz", "vcholerae_N16961_AE003852.1_AE003853.1.fa.gz",
           "klebsiella_fragmented_assembly_119contigs.fa.gz", "human_GRCh37_chr1_first240kb.fa.gz")
NOT_ACGTN = re.compile(rb"[^ACGTN]")


def sequences(path: str):
    with gzip.open(path, "rb") as file:
        text = file.read()
    for record in text.split(b">")[1:]:
        lines = record.split(b"\n", 1)
        body = lines[1] if len(lines) > 1 else b""
        yield NOT_ACGTN.sub(b"N", body.replace(b"\n", b"").replace(b"\r", b"").upper())


def write(file, name: bytes, sequence: bytes, width: int = 60) -> None:
    file.write(b">" + name + b"\n")
    file.write(b"\n".join(sequence[k:k + width] for k in range(0, len(sequence), width)))
    file.write(b"\n")


def main(out: str) -> None:
    os.makedirs(out, exist_ok=True)
    base = b"".join(s for name in SOURCES for s in sequences(os.path.join(DATA, name)))
    repeated = (base * (220_000_000 // len(base) + 1))[:220_000_000]
    with open(os.path.join(out, "big.fa"), "wb") as file:
        write(file, b"chrBig", repeated[:100_000_000] + b"N" * 30_000_000 + repeated[100_000_000:])
    with open(os.path.join(out, "slice20.fa"), "wb") as file:
        write(file, b"slice", repeated[50_000_000:70_000_000])
    rng = random.Random(1)
    at = 0
    with open(os.path.join(out, "contigs.fa"), "wb") as file:
        for k in range(100_000):
            r = rng.random()
            if r < 0.05:
                length = rng.randint(1, 23)
            elif r < 0.08:
                write(file, b"ctg%d" % k, b"N" * rng.randint(10, 2000))
                continue
            else:
                length = rng.randint(24, 6000)
            if at + length > len(base):
                at = 0
            write(file, b"ctg%d" % k, base[at:at + length])
            at += length


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
