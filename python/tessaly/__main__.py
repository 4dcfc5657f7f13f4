"""``python -m tessaly``: the tessaly command line (see ``tessaly --help``)."""

import sys

from ._cli import main

sys.exit(main())
