"""Python package of the velotra SDK; the native client lives in ``velotra_sdk._velotra_sdk``."""

__version__ = "0.1.0"
