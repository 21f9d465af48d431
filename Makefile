# DiskSmartDxe
#   make        build the host tests (plain and sanitized) and the UEFI images
#   make test   install what is missing, build, and run every test
#   make demo   install what is missing, build the images, and boot OVMF on
#               this terminal with the driver and a failing NVMe drive: the
#               boot-screen warning waits for F1, then the shell is left open
#               (quit: `reset -s`, or Ctrl-A X); settings below
#   make demo-screen  the README's picture of the warning (docs/demo-boot-screen.png)
#   make dist   the integration kit for EDK II platforms, build/dist/DiskSmart/
#   make size   where the bytes of the driver and the bridge go (sections,
#               largest functions and tables, LZMA size, budgets)
#   make bench  time and instructions of the driver's operations on the host
#               platform, beside their baselines (README, "What it costs")
SHELL := /bin/bash
PYTHON ?= python3
CTEST_JOBS ?= $(shell nproc)

# The image checks of the host build, run once the UEFI image exists.
IMAGE_TESTS ?= -R '^ImageTest\.'
# The kit's checks compare the kit with the images built after the host steps:
# they run in the kit step, not against a kit left by an earlier build.
BUILT_TESTS ?= -E '^KitTest\.'

# Demo settings, e.g. `make demo DEMO_WARNING=0 DEMO_NVME=2`.
# The NVMe drives' critical warning byte (bits 0-4 count as failing; 0: healthy).
DEMO_WARNING ?= 2
# How many NVMe drives, and namespaces on each.
DEMO_NVME ?= 1
DEMO_NAMESPACES ?= 1
# How many SATA disks on the AHCI controller (0 to 4).
DEMO_SATA ?= 1
# The "Setup" switch: on, off, or keep (the variable is not written).
DEMO_SETUP ?= on

DEMO_DISKS = $(foreach i,$(shell seq 1 $(DEMO_NVME)),--nvme-disk nvme$(i):16:smart_critical_warning=$(DEMO_WARNING),namespaces=$(DEMO_NAMESPACES)) \
             $(foreach i,$(shell seq 1 $(DEMO_SATA)),--ahci-disk sata$(i):16)
DEMO_PLATFORM = DiskSmartPlatform.efi -plain$(if $(filter keep,$(DEMO_SETUP)),, -setup $(DEMO_SETUP))
# The hooks bridge, when it is built, is started by the platform stand-in so
# that it finds the boot message protocol in place.
DEMO_BRIDGE = bridge=; copy=; if [ -f build/efi/DiskSmartBridgeDxe.efi ]; then \
                bridge=" -load DiskSmartBridgeDxe.efi"; copy="--copy DiskSmartBridgeDxe.efi"; fi

.PHONY: all build deps host host-asan efi test demo demo-screen dist clean size bench

all: build

build: host host-asan efi

# Configure once; Ninja re-runs CMake by itself when the build files change.
host host-asan efi:
	@test -f build/$@/build.ninja || cmake --preset $@
	cmake --build --preset $@

deps:
	@bash scripts/deps.sh

# The integration kit (INF, .dec, headers, dependency expressions, FDF lines,
# INTEGRATION.md) made from the images of the efi preset.
dist: efi
	cmake --build --preset efi --target dist

# Every step runs even when an earlier one failed; the last line sums up.
define step
echo "=== $(1)"; if $(2); then passed="$$passed $(1)"; else failed="$$failed $(1)"; fi;
endef

test: deps
	@passed=; failed=; start=$$SECONDS; \
	$(call step,host,$(MAKE) --no-print-directory host && ctest --preset host $(BUILT_TESTS)) \
	$(call step,host-asan,$(MAKE) --no-print-directory host-asan && ctest --preset host-asan $(BUILT_TESTS)) \
	$(call step,efi,$(MAKE) --no-print-directory efi) \
	$(call step,image,DISKSMART_REQUIRE_IMAGE=1 ctest --preset host $(IMAGE_TESTS) --no-tests=error) \
	$(call step,kit,$(MAKE) --no-print-directory dist && DISKSMART_REQUIRE_KIT=1 ctest --preset host -R '^KitTest\.' --no-tests=error) \
	$(call step,repro,bash scripts/repro-check.sh) \
	$(call step,qemu,ctest --test-dir build/efi -L qemu --output-on-failure -j $(CTEST_JOBS) --no-tests=error) \
	echo "make test: $$((SECONDS - start)) s; passed:$${passed:- none}; failed:$${failed:- none}"; \
	[ -z "$$failed" ]

demo: deps
	@$(MAKE) --no-print-directory efi
	@$(DEMO_BRIDGE); echo "demo: NVMe drives $(DEMO_NVME) x $(DEMO_NAMESPACES) namespaces, critical warning $(DEMO_WARNING); SATA disks $(DEMO_SATA); Setup switch $(DEMO_SETUP)"; \
	$(PYTHON) scripts/qemu-run.py --interactive --image-dir build/efi $(DEMO_DISKS) \
	  --load DiskSmartDxe.efi $$copy --run "$(DEMO_PLATFORM)$$bridge"

# The same machine headless: the graphics console saved once the warning
# waits for F1, then F1.
demo-screen: deps
	@$(MAKE) --no-print-directory efi
	@$(DEMO_BRIDGE); \
	$(PYTHON) scripts/qemu-run.py --name demo-screen --image-dir build/efi $(DEMO_DISKS) \
	  --load DiskSmartDxe.efi $$copy --run "$(DEMO_PLATFORM)$$bridge" \
	  --screendump 'Press F1 to Resume...' docs/demo-boot-screen.png \
	  --send-at 'Press F1 to Resume...' '{F1}' \
	  --expect "PLATFORM done: Success"

# Sections, largest functions and tables (from the link maps), compressed
# sizes and budgets of the driver and the bridge.
size: deps
	@$(MAKE) --no-print-directory efi
	@$(PYTHON) scripts/size-report.py --image-dir build/efi

# The benchmark, in its own optimised build (preset bench; not part of make test).
bench:
	@bash scripts/deps.sh --bench
	@test -f build/bench/build.ninja || cmake --preset bench
	cmake --build --preset bench
	@$(PYTHON) scripts/bench.py

clean:
	rm -rf build
