"""`python -m vorel` runs the command-line tool."""

from vorel.cli import main

raise SystemExit(main())
