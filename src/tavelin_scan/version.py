"""One version for the package and the command: the one it was installed as."""

from __future__ import annotations

PROG = "tavelin-scan"

try:
    # Written by the build from the project's metadata; reading it costs
    # nothing, where importlib.metadata's imports take longer than a scan.
    from ._version import __version__
except ImportError:  # run from a source tree
    from importlib import metadata

    try:
        __version__ = metadata.version("tavelin")
    except metadata.PackageNotFoundError:  # never installed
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
