"""Python package of the velotra SDK; the native client lives in ``velotra_sdk._velotra_sdk``."""

# Loaded with the package: the extension raises these classes by name, also where it could not open a file to
# import them (a process at its descriptor limit).
from velotra_sdk import exceptions  # noqa: F401

# The build compiles the version into the module; taking it from there keeps it written in one place and right
# in a build tree as well as in an installed package.
from ._velotra_sdk import __version__
