# The two commands of the README: `make demo` runs the installer, `make test` runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all bootstrap build test demo clean

all: build

bootstrap:
	@bash scripts/bootstrap

build: bootstrap
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@bash scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD) dist

# Sanitizers and fuzzing (scripts/sanitize, fuzz/run): each builds in a folder of its own.
FUZZ_SECONDS ?= 300
.PHONY: sanitize tsan fuzz
sanitize: bootstrap
	@bash scripts/sanitize address
tsan: bootstrap
	@bash scripts/sanitize thread
fuzz: bootstrap
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run
