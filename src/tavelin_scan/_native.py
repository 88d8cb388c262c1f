"""The scanner's native helpers (`_tavelin_scan`, built with the package), or
None where they are not there, as in a source tree run beside a `tavelin`
module alone: callers then take their own Python, which gives the same."""

try:
    import _tavelin_scan as native
except ImportError:
    native = None
