import velotra_sdk._velotra_sdk as m


def test_version():
    assert m.__version__ == "0.1.0"
