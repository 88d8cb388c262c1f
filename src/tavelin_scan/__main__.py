import sys

from .cli import console

# Cluster workers started by spawning import this module again: only the
# command's own process may run the command.
if __name__ == "__main__":
    sys.exit(console())
