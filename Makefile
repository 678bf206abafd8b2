# The two commands of the README: `make demo` runs the installer, `make test` runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all bootstrap build test demo clean check-macos

all: build

bootstrap:
	@bash scripts/bootstrap

build: bootstrap
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The macOS sources compiled against GNUstep's headers (also part of `make test`).
# CORE=1 compiles the portable core with libc++ too, as a Mac does (a few minutes).
check-macos: bootstrap
	@bash scripts/check-macos $(if $(CORE),--core) $(BUILD)/macos-check

demo: build
	@bash scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD) dist
