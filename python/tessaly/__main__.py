"""``python -m tessaly``: the tessaly command line (see ``tessaly --help``)."""

import sys

from .cli import main

sys.exit(main())
