"""One version for the package and the command, taken from the installed metadata."""

from __future__ import annotations

from importlib import metadata

PROG = "tavelin-scan"

try:
    __version__ = metadata.version("tavelin")
except metadata.PackageNotFoundError:  # run from a source tree that was never installed
    __version__ = "0+unknown"


def scan_parameters(mindn: int, maxdn: int, threshold: float, circular: bool, merge: bool,
                    ambiguous: str = "error", fmt: str = "bed") -> dict[str, object]:
    """What decides an output's content (never the thread count or the slicing)."""
    return {"mindn": mindn, "maxdn": maxdn, "threshold": repr(float(threshold)),
            "circular": "yes" if circular else "no", "merge": "yes" if merge else "no",
            "ambiguous": ambiguous, "format": fmt}


def provenance(parameters: dict[str, object]) -> str:
    """The program, its version and the parameters that decide a file's content,
    as one line of text without tabs (it goes into comment lines and headers)."""
    words = " ".join(f"{key}={value}" for key, value in parameters.items())
    return f"{PROG} {__version__} {words}".replace("\t", " ").replace("\n", " ")
