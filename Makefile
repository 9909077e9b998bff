# Thin entry point over CMake. `make` builds the optimised program; `make test` builds the tests
# with AddressSanitizer and UndefinedBehaviorSanitizer (warnings are errors there) and runs them.
JOBS ?= $(shell nproc)

.PHONY: all build test deps clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j $(JOBS)

test: deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORTELLE_SANITIZE=ON -DORTELLE_WERROR=ON
	cmake --build build/test -j $(JOBS)
	ctest --test-dir build/test --output-on-failure -j $(JOBS)

clean:
	rm -rf build
