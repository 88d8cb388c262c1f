"""Writes the seed corpus: slices of the shared sequences and edge cases.

Run from the repository root: python3 fuzz/make_seeds.py
"""
import gzip
import hashlib
import math
import pathlib
import re
import struct

ROOT = pathlib.Path(__file__).resolve().parent
DATA = ROOT.parent.parent / "shared" / "data"
THRESHOLDS = [0.0, -0.0, 0.4, 1.0, 4.0, 10.0, 941000.0, math.inf]


def raw(name):
    opener = gzip.open if name.endswith(".gz") else open
    with opener(DATA / name, "rb") as f:
        return f.read()


def body(name):
    """The first record's letters, line breaks removed."""
    lines = raw(name).split(b">")[1].split(b"\n")[1:]
    return b"".join(line.rstrip(b"\r") for line in lines)


def scan_seed(maxdn, mindn, threshold=0.0, wrap=False, mapped=False, chunk=16, switch_at=3,
              sequence=b"", oracle=True):
    flags = (THRESHOLDS.index(threshold) | (8 if wrap else 0) | (16 if mapped else 0)
             | (0 if oracle else 96))
    return bytes([maxdn - 1, mindn - 1, flags, chunk - 1, switch_at]) + sequence


def write(harness, seeds):
    folder = ROOT / "corpus" / harness
    for old in folder.glob("*"):
        old.unlink()
    for seed in seeds:
        (folder / hashlib.sha1(seed).hexdigest()).write_bytes(seed)


def scan_seeds():
    phix = body("phiX174_NC_001422.1.fa")
    lam = raw("lambda_NC_001416.1.fa")
    chr1 = body("human_GRCh37_chr1_first240kb.fa.gz")
    soft = raw("human_hg38_softmasked_2regions.fa.gz")
    crlf = raw("human_mRNAs_20records_crlf.fa")
    vch = body("vcholerae_N16961_AE003852.1_AE003853.1.fa.gz")
    n_edge = chr1.find(b"N" * 10 + b"T") if b"N" * 10 + b"T" in chr1 else 9990
    lower = re.search(rb"[acgt]{40}", soft).start()
    iupac = re.search(rb"[^ACGTN]", vch).start()
    return [
        scan_seed(6, 1, sequence=phix[:64]),
        scan_seed(10, 10, wrap=True, chunk=7, sequence=phix[-40:]),
        scan_seed(8, 3, 941000.0, sequence=phix[1000:1300]),
        scan_seed(10, 1, 4.0, wrap=True, switch_at=1, sequence=phix[2000:2120]),
        scan_seed(4, 2, sequence=lam[lam.index(b"\n") + 1:][60:100]),  # crosses a line break
        scan_seed(10, 5, 10.0, sequence=chr1[9940:10060]),  # the end of an N run
        scan_seed(6, 6, sequence=soft[lower - 20:lower + 40]),  # case change
        scan_seed(3, 1, sequence=crlf[200:260]),  # carriage returns
        scan_seed(5, 1, sequence=vch[iupac - 30:iupac + 5]),  # an ambiguity code
        scan_seed(6, 1, 0.0, sequence=b"CGCGCGCGCGCGCG"),
        scan_seed(6, 1, 941000.0, sequence=b"CGCGCGCGCGCGCG"),
        scan_seed(4, 4, sequence=b"CATAATTT" * 3),  # an energy tie between two parents
        scan_seed(1, 1, wrap=True, sequence=b"G"),
        scan_seed(10, 1, wrap=True, chunk=1, sequence=b"ACG"),
        scan_seed(3, 1, sequence=b"ACGTAC"),  # exactly one position
        scan_seed(3, 1, sequence=b"ACGTA"),  # one short
        scan_seed(2, 1, sequence=b"acgtnNNNNNacgt"),
        scan_seed(2, 1, math.inf, sequence=b"ACGTACGTACGT"),
        scan_seed(2, 1, sequence=b""),
        scan_seed(2, 1, wrap=True, sequence=b""),
        scan_seed(2, 1, sequence=b"ACGU"),
        scan_seed(2, 1, sequence=b"AC GT"),
        scan_seed(2, 1, sequence=b"ACGT\n"),
        scan_seed(2, 1, sequence=b"\x00\xff"),
        scan_seed(7, 2, mapped=True, sequence=bytes(range(256))),
        scan_seed(9, 4, 4.0, wrap=True, mapped=True, chunk=64, sequence=bytes(range(0, 256, 3))),
        # Long windows, the production scan against itself.
        scan_seed(40, 1, wrap=True, chunk=9, oracle=False, sequence=phix[3000:3060]),
        scan_seed(48, 30, 1.0, chunk=3, oracle=False, sequence=chr1[9960:10060]),
        scan_seed(33, 33, oracle=False, sequence=b"CG" * 34),
        scan_seed(32, 1, 10.0, wrap=True, oracle=False, sequence=b"CATAATTT" * 8),
    ]


def text_seeds():
    u64 = lambda *values: b"".join(struct.pack("<Q", v) for v in values)
    f64 = lambda v: struct.pack("<d", v)
    seeds = [b"\x00" + u64(5, 3), b"\x00" + u64(0, 2**64 - 1), b"\x02" + u64(2**63)]
    for t in [-1.0, math.nan, -math.nan, -math.inf, math.inf, -0.25, -1e-7, -1e20, -0.0,
              -5e-324, -1.7976931348623157e308, -0.1, -2.2250738585072014e-308, 1e21]:
        seeds.append(b"\x01" + f64(t))
    seeds += [b"\x03" + bytes([b]) for b in (0, 45, 85, 120, 255)]
    seeds += [bytes([tag]) for tag in (4, 5, 6, 7)]
    seeds.append(b"\x08" + u64(1 | (2 << 32)))  # ENOENT
    seeds.append(b"\x08" + u64(1 | (0x7FFFFFFF << 32)))  # no such error number
    seeds.append(b"\x08" + u64(1 << 8) + b"No such file")
    seeds.append(b"\x08" + u64(0) + b"")
    return seeds


write("fuzz_scan", scan_seeds())
write("fuzz_error_text", text_seeds())
