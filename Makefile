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

# The demo prints what the demo does: the build's own output goes to a file, shown only when
# the build fails.
demo:
	@mkdir -p $(BUILD)
	@$(MAKE) --no-print-directory build >$(BUILD)/demo-build.log 2>&1 || \
	  { tail -n 40 $(BUILD)/demo-build.log; echo "make demo: the build failed; all its output is in $(BUILD)/demo-build.log" >&2; exit 1; }
	@bash scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD) dist
