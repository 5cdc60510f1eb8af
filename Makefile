# `make install`: build the package and install it into .venv/pyX.Y.
# `make test`: install what is missing, then build and run every test (what CI runs).
# `make dev`: incremental developer build of the module and the C++ tests in build/dev.

.PHONY: install test dev bench clean

install:
	bash scripts/install.sh

test:
	bash scripts/test.sh

dev:
	bash scripts/dev.sh

bench:
	bash scripts/bench.sh

clean:
	rm -rf build .venv
