"""Scan the records of a genome on a Dask cluster, one record per task.

    python examples/dask_scan.py GENOME.fa.gz OUT.bed                 # a local cluster
    python examples/dask_scan.py GENOME.fa.gz OUT.bed --scheduler tcp://host:8786

The engine is pickled and sent to every worker once; each task scans one
record with `tavelin_scan.record_track` and returns its BED text, which is
written in record order: the file equals `tavelin-scan GENOME.fa.gz -o OUT.bed`
with the same options. Needs `pip install 'tavelin[dask]'` here and on the workers.
"""

import argparse
from collections import deque

import tavelin
from dask.distributed import Client, LocalCluster

from tavelin_scan import provenance, read_fasta, record_track, scan_parameters


def scan_genome(client, path, engine, out, circular=False, merge=False, in_flight=None):
    """Writes the BED track of every record of `path` to the binary stream `out`.

    At most `in_flight` records are on the cluster at once (default: two per
    worker thread), so the client holds only those, whatever the genome.
    """
    if in_flight is None:
        in_flight = 2 * max(1, sum(client.nthreads().values()))
    shipped = client.scatter(engine, broadcast=True)
    pending = deque()
    parameters = scan_parameters(engine.mindn, engine.maxdn, engine.threshold, circular, merge)
    out.write(f"# {provenance(parameters)}\n".encode())

    def write_first():
        out.write(pending.popleft().result().encode("utf-8", "surrogateescape"))

    for record in read_fasta(path):
        if len(pending) >= in_flight:
            write_first()
        pending.append(client.submit(record_track, shipped, record, circular, "bed", merge,
                                     pure=False))
    while pending:
        write_first()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("fasta")
    parser.add_argument("output")
    parser.add_argument("--scheduler", help="address of a running scheduler (default: a local cluster)")
    parser.add_argument("--workers", type=int, default=2, help="local worker processes (default: 2)")
    parser.add_argument("--mindn", type=int, default=6)
    parser.add_argument("--maxdn", type=int, default=12)
    parser.add_argument("--threshold", type=float, default=1000.0)
    parser.add_argument("--circular", action="store_true")
    parser.add_argument("--merge", action="store_true")
    args = parser.parse_args()

    engine = tavelin.Engine(args.mindn, args.maxdn, args.threshold)
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        client = Client(LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True))
    with client, open(args.output, "wb") as out:
        scan_genome(client, args.fasta, engine, out, args.circular, args.merge)


if __name__ == "__main__":
    main()
