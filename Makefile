# Two commands a newcomer needs: `make run` and `make test`.
SHELL := /bin/bash
# As many jobs as both the cores and the available memory allow (JOBS=N to choose).
JOBS ?= $(shell scripts/job-count)
CMAKE_GEN := -G Ninja

.PHONY: run test test-fast bench fuzz deps test-deps clean

# Printed when the test build fails: several files of a target compile as one unit.
export UNITY_HINT := If an error above is a redefinition, a conflicting declaration or an ambiguous call between two files of one target (the compiler says "In file included from .../Unity/unity_N_cxx.cxx"): the build compiles several files of a target as one unit, and a name local to one file clashes with another file's. Rename it in your file, or keep your file's code in a namespace named after the file. cmake -DZINTU_UNITY_BUILD=OFF builds file by file.

# Printed when a compiler or linker of the build was killed (by the kernel, when memory ran out).
export MEMORY_HINT := A compiler or linker above was killed by a signal ("Killed signal terminated program cc1plus"): the machine ran out of memory. Each job of the test build can take up to about 2.5 GB; build with fewer, e.g. make $(MAKECMDGOALS) JOBS=N with N below $(JOBS) (scripts/job-count prints what the machine's available memory allows now).

# cmake --build of folder $(1), its output kept in $(1)/build.log; a failure
# ends with the likelier of the two hints above.
define build
set -o pipefail; cmake --build $(1) -j $(JOBS) 2>&1 | tee $(1)/build.log || { \
  if grep -q 'signal terminated program\|terminated with signal' $(1)/build.log; then echo "$$MEMORY_HINT"; \
  else echo "$$UNITY_HINT"; fi; exit 1; }
endef

deps:
	@scripts/install-deps

# Also the npm packages only the tests use: the MCP client and the provider
# tools of the peer tests (about 1.1 GB, under ~/.cache/zintu-peers).
test-deps:
	@scripts/install-deps --test

build/build.ninja: | deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DZINTU_TESTS=OFF

# Set-up, release build, then the host on the default data directory
# (ZINTU_DATA_DIR or ARGS="--root DIR" to change it).
run: deps build/build.ninja
	@$(call build,build)
	./build/zintu-host/zintu-host serve $(ARGS)

# Set-up, a debug build with AddressSanitizer and UndefinedBehaviorSanitizer, every test.
test: test-deps
	cmake -S . -B build-test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DZINTU_SANITIZE=ON
	@$(call build,build-test)
	cd build-test && ctest --output-on-failure -j $(JOBS)

bench:
	@scripts/install-deps --bench
	cmake -S . -B build-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DZINTU_TESTS=OFF -DZINTU_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	@for b in $$(find build-bench -name '*_bench' -type f -perm -u+x); do echo "== $$b"; $$b; done

fuzz:
	@scripts/install-deps --fuzz
	CXX=clang++-16 cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZINTU_TESTS=OFF -DZINTU_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)

clean:
	rm -rf build build-test build-bench build-fuzz
