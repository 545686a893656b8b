# Newcomers' entry points. `make test` installs what is missing, builds and runs the whole
# suite in the plain build, under ASan+UBSan and under ThreadSanitizer, then every fuzz target
# over its corpus plus a short run (ASan+UBSan). `make fuzz` runs the fuzz targets longer,
# `make coverage` measures the suite's coverage, `make install PREFIX=...` installs.
JOBS ?= $(shell nproc)
BUILDS ?= debug asan tsan
FUZZ_CHECK ?= 1

.PHONY: all deps test demo demo-mail build-% test-% bench fuzz coverage install format clean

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
	@[ "$(FUZZ_CHECK)" = 0 ] || scripts/run-fuzz.sh --check  # FUZZ_CHECK=0 skips the fuzz pass

demo: build-release
	build/release/tools/tarnmail-sim

# The same two applications through real mail: tarnmail-echo and tarnmail-sim as two users of
# a private Dovecot + OpenSMTPD started in a temporary folder and stopped at the end.
demo-mail: build-release
	scripts/demo-mail.sh

bench: build-release
	scripts/run-bench.sh

fuzz: deps
	scripts/run-fuzz.sh

# Line and branch coverage of the whole suite, per folder, in build/coverage of its own.
coverage: deps
	JOBS=$(JOBS) scripts/coverage.sh

# Installs the release build under PREFIX (libraries, header, tools, manual pages, tarnmail.pc,
# the CMake package); DESTDIR is honoured as usual.
PREFIX ?= /usr/local
install: build-release
	cmake --install build/release --prefix $(PREFIX)

format:
	git ls-files '*.h' '*.cc' '*.c' | xargs clang-format -i

clean:
	rm -rf build
