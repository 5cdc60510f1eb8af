"""Python package of the velotra SDK; the native client lives in ``velotra_sdk._velotra_sdk``."""

# The build compiles the version into the module; taking it from there keeps it written in one place and right
# in a build tree as well as in an installed package.
from ._velotra_sdk import __version__
