# Newcomers' entry points. `make test` installs what is missing, builds and runs the whole
# suite in the plain build, under ASan+UBSan and under ThreadSanitizer.
JOBS ?= $(shell nproc)
BUILDS ?= debug asan tsan

.PHONY: all deps test demo build-% test-% bench fuzz format clean

all: build-debug

deps:
	@scripts/install-deps.sh

build-%: deps
	cmake --preset $* >/dev/null
	cmake --build --preset $* -j $(JOBS)

test-%: build-%
	ctest --preset $* -j $(JOBS)

test: deps
	@set -e; for b in $(BUILDS); do $(MAKE) --no-print-directory test-$$b; done

demo: build-release
	build/release/tools/tarnmail-sim

bench: build-release
	scripts/run-bench.sh

fuzz: deps
	scripts/run-fuzz.sh

format:
	git ls-files '*.h' '*.cc' '*.c' | xargs clang-format -i

clean:
	rm -rf build
