# The two commands of the README: `make demo` runs the installer, `make test` runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all bootstrap build test demo demo-signed demo-vendor clean check-macos lint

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

# The formatter and the linter over our own C++ sources (scripts/lint); `scripts/lint --fix`
# reformats them.
lint: bootstrap
	@bash scripts/lint

# The demo prints what the demo does: the build's own output goes to a file, shown only when
# the build fails.
demo:
	@mkdir -p $(BUILD)
	@$(MAKE) --no-print-directory build >$(BUILD)/demo-build.log 2>&1 || \
	  { tail -n 40 $(BUILD)/demo-build.log; echo "make demo: the build failed; all its output is in $(BUILD)/demo-build.log" >&2; exit 1; }
	@bash scripts/demo $(BUILD)

# The same demo with signed releases: a second build folder whose installer trusts only the key
# its own demo release was signed with (LOFTWISE_DEMO_SIGNED); see docs/releases.md.
demo-signed: bootstrap
	@cmake -S . -B $(BUILD)-signed -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOFTWISE_DEMO_SIGNED=ON >/dev/null
	@cmake --build $(BUILD)-signed -j $(JOBS) --target loftwise loftwise-demo-server demo_release
	@bash scripts/demo $(BUILD)-signed

# The vendor's side: loftwise-reports with the dashboard, fed by a handful of CLI installs
# against the demo release, some failing (scripts/demo_vendor).
demo-vendor: bootstrap
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target loftwise-cli loftwise-demo-server loftwise-reports loftwise-release >$(BUILD)/demo-vendor-build.log 2>&1 || \
	  { tail -n 40 $(BUILD)/demo-vendor-build.log; echo "make demo-vendor: the build failed; all its output is in $(BUILD)/demo-vendor-build.log" >&2; exit 1; }
	@bash scripts/demo_vendor $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-signed dist

# Sanitizers and fuzzing (scripts/sanitize, fuzz/run): each builds in a folder of its own.
FUZZ_SECONDS ?= 300
.PHONY: sanitize tsan fuzz
sanitize: bootstrap
	@bash scripts/sanitize address
tsan: bootstrap
	@bash scripts/sanitize thread
fuzz: bootstrap
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run
