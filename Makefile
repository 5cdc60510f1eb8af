# `make demo`: the main job: install what is missing (as `make install`), then drive the bundled demo agent
#   through the client; `make demo AGENT="cmd args..."` drives any ACP agent started by that command.
# `make install`: build the package and install it into .venv/pyX.Y.
# `make wheel`: build the wheel for users: dist/velotra_sdk-*-manylinux_*.whl, carrying its simdjson.
# `make sdist`: build the source distribution dist/velotra_sdk-*.tar.gz.
# `make test`: install what is missing, then build and run every test (what CI runs).
# `make dev`: incremental developer build of the module and the C++ tests in build/dev (CMake preset dev;
#   DEV_PRESET=asan or bench builds that preset in build/<preset>).
# `make fuzz`: builds the libFuzzer targets (clang) and runs each for FUZZ_SECONDS seconds (default 60).
# `make format`: formats every C++ file of the tree with clang-format (CI fails on any difference).

.PHONY: demo install wheel sdist test dev bench fuzz format clean

demo:
	bash scripts/demo.sh $(AGENT)

install:
	bash scripts/install.sh

wheel:
	bash scripts/wheel.sh

sdist:
	bash scripts/sdist.sh

test:
	bash scripts/test.sh

dev:
	bash scripts/dev.sh

bench:
	bash scripts/bench.sh

fuzz:
	bash scripts/fuzz.sh

format:
	git ls-files -co --exclude-standard '*.cpp' '*.hpp' '*.h' | xargs clang-format-16 -i

clean:
	rm -rf build .venv dist
