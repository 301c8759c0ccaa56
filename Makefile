# The two set-up commands are `make run` and `make test`; each installs what is missing first.
.PHONY: all bootstrap configure build run test test-e2e test-e2e-serve bench format asan tsan fuzz check-windows test-windows package clean

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake --preset default >/dev/null

build: configure
	@cmake --build --preset default

run: build
	@build/src/hopwatch

test: build
	@ctest --preset default

# Browser tests in Chromium against the real window (on loopback, then in the test network), then
# against `hopwatch serve`, each in network namespaces of its own (root); HOPWATCH_E2E_SHOTS saves
# screenshots. `make test` runs all three (CTest browser_e2e*); `make test-e2e-serve` runs serve's alone.
test-e2e: configure
	@cmake --build --preset default --target hopwatch hopwatch-serve hopwatch_e2e_password_hash
	@node tests/e2e/typecheck.mjs
	@sh tests/e2e/real.sh build/src/hopwatch build/tests/e2e/hopwatch_e2e_password_hash
	@sh tests/e2e/real.sh --netlab build/src/hopwatch build/tests/e2e/hopwatch_e2e_password_hash
	@sh tests/e2e/real.sh --serve build/src/hopwatch build/tests/e2e/hopwatch_e2e_password_hash

test-e2e-serve: configure
	@cmake --build --preset default --target hopwatch hopwatch-serve hopwatch_e2e_password_hash
	@sh tests/e2e/real.sh --serve build/src/hopwatch build/tests/e2e/hopwatch_e2e_password_hash

bench: bootstrap
	@cmake --preset default >/dev/null
	@cmake --build --preset default --target hopwatch_bench
	@build/bench/hopwatch_bench

format: bootstrap
	@git ls-files '*.h' '*.cpp' | xargs clang-format -i

asan: bootstrap
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	@ctest --preset asan

tsan: bootstrap
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan
	@ctest --preset tsan

# libFuzzer targets (clang, ASan, UBSan) in build-fuzz, each run for FUZZ_SECONDS (default 60);
# not part of `make test`, which replays their seeds and regressions (fuzz_replay_tests).
fuzz: bootstrap
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@scripts/fuzz

# The Debian packages, a hardened Release build: build-package/hopwatch_{version}_amd64.deb (the window
# and everything else) and build-package/hopwatch-server_{version}_amd64.deb (no Qt), checked by lintian.
package: bootstrap
	@cmake --preset package >/dev/null
	@cmake --build --preset package
	@cpack --preset package
	@scripts/check-hardening build-package
	@scripts/check-packages build-package

# Syntax of every non-Qt source for Windows, then the Windows test programs, built but not run.
check-windows:
	@scripts/check-windows
	@scripts/test-windows --build-only

# The Windows layers under Wine; installs mingw-w64 and Wine itself, so `make test` never needs them.
test-windows:
	@scripts/test-windows

clean:
	@rm -rf build build-debug build-asan build-tsan build-fuzz build-package build-windows
