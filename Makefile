# DiskSmartDxe
#   make        build the host tests (plain and sanitized) and the UEFI images
#   make test   install what is missing, build, and run every test
#   make demo   install what is missing, build the images, and boot OVMF on
#               this terminal with the driver loaded (quit: `reset -s`, or Ctrl-A X)
SHELL := /bin/bash
PYTHON ?= python3
CTEST_JOBS ?= 8

# The image checks of the host build, run once the UEFI image exists.
IMAGE_TESTS ?= -R '^ImageTest\.'

.PHONY: all build deps host host-asan efi test demo clean

all: build

build: host host-asan efi

# Configure once; Ninja re-runs CMake by itself when the build files change.
host host-asan efi:
	@test -f build/$@/build.ninja || cmake --preset $@
	cmake --build --preset $@

deps:
	@bash scripts/deps.sh

# Every step runs even when an earlier one failed; the last line sums up.
define step
echo "=== $(1)"; if $(2); then passed="$$passed $(1)"; else failed="$$failed $(1)"; fi;
endef

test: deps
	@passed=; failed=; start=$$SECONDS; \
	$(call step,host,$(MAKE) --no-print-directory host && ctest --preset host) \
	$(call step,host-asan,$(MAKE) --no-print-directory host-asan && ctest --preset host-asan) \
	$(call step,efi,$(MAKE) --no-print-directory efi) \
	$(call step,image,DISKSMART_REQUIRE_IMAGE=1 ctest --preset host $(IMAGE_TESTS) --no-tests=error) \
	$(call step,repro,bash scripts/repro-check.sh) \
	$(call step,qemu,ctest --test-dir build/efi -L qemu --output-on-failure -j $(CTEST_JOBS) --no-tests=error) \
	echo "make test: $$((SECONDS - start)) s; passed:$${passed:- none}; failed:$${failed:- none}"; \
	[ -z "$$failed" ]

demo: deps
	@$(MAKE) --no-print-directory efi
	$(PYTHON) scripts/qemu-run.py --interactive --image-dir build/efi \
	  --load DiskSmartDxe.efi --run DiskSmartProbe.efi

clean:
	rm -rf build
