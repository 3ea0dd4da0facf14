"""`python -m wexo`: the same command as the `wexo` script."""
import sys

from wexo.cli import main

sys.exit(main())
