# The two set-up commands are `make run` and `make test`; each installs what is missing first.
.PHONY: all bootstrap configure build run test bench format asan tsan check-windows test-windows clean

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

# Syntax of every non-Qt source for Windows, then the Windows test programs, built but not run.
check-windows:
	@scripts/check-windows
	@scripts/test-windows --build-only

# The Windows layers under Wine; installs mingw-w64 and Wine itself, so `make test` never needs them.
test-windows:
	@scripts/test-windows

clean:
	@rm -rf build build-debug build-asan build-tsan build-windows
