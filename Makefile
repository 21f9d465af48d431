# DiskSmartDxe (`make help` prints this comment)
#   make        build the host tests (plain and sanitized) and the UEFI images
#               for x86-64 (build/efi) and AArch64 (build/efi-aa64)
#   make test   install what is missing, build, and run every test
#               (EDK2=PATH: with make kit-check as a step; CTEST_JOBS=N: QEMU
#               cases at once, default the processors)
#   make demo   install what is missing, build the images, and boot OVMF on
#               this terminal with the driver and a failing NVMe drive: the
#               boot-screen warning waits for F1, then the shell is left open
#               (quit: `reset -s`, or Ctrl-A X), DiskSmartDiag.efi on its
#               disk; it needs a terminal. Settings: ARCH=x64|aa64 (aa64: the
#               AArch64 images in AAVMF, no SATA there), DEMO_WARNING=2 (the
#               NVMe critical warning byte, 0: healthy), DEMO_NVME=1,
#               DEMO_NAMESPACES=1, DEMO_SATA=1 (0 to 4; aa64: 0), DEMO_SETUP=on|off|keep,
#               DEMO_FIRMWARE=0|1 (1: the firmware image), DEMO_BOOT=all|disk
#   make sign KEY=key.pem CERT=cert.pem   every image of build/efi signed for
#               Secure Boot into build/signed (a key's pass phrase: KEY_PASS=...)
#   make demo-screen  the README's picture of the warning (docs/demo-boot-screen.png)
#   make dist   the integration kit for EDK II platforms, build/dist/DiskSmart/
#   make deb    the Debian package of the Linux reader (os/, os/debian/),
#               build/deb/disksmart-report_VERSION_all.deb
#   make kit-check EDK2=PATH  that kit built by EDK II (PATH: a tree, or a
#               tarball of one) as its guide says, and what the build made
#               checked and booted; `make test EDK2=PATH` runs it as a step
#   make firmware  OVMF's and AAVMF's code images with the kit's drivers in
#               their DXE volumes, build/firmware/OVMF_CODE_4M.disksmart.fd and
#               build/firmware/AAVMF_CODE.disksmart.fd (F1_TIMEOUT=N: the
#               warning's F1 wait ends after N seconds; CONNECT_STORAGE=0: the
#               platform part leaves the storage controllers unconnected;
#               each kept for later builds until given again)
#   make bench-boot  boot time of that image against Debian's, and with a boot
#               order naming only the ESP disk, the storage controllers
#               connected or not (a benchmark; BENCH_BOOT_RUNS=160 groups,
#               BENCH_BOOT_JOBS=2 at once)
#   make size   where the bytes of the driver and the bridge go (sections,
#               largest functions and tables, LZMA size, budgets)
#   make bench  time and instructions of the driver's operations on the host
#               platform, beside their baselines (docs/size-and-cost.md)
#   make doc-figures  the figures the documents state, written anew from what
#               the commands print now (scripts/doc-figures.py --update;
#               EDK2=PATH: make kit-check's too); make test checks them
#   make host, make host-asan, make efi  one build of make's
#   make deps   install the missing packages only
#   make clean  remove build/
#   make help   this text
SHELL := /bin/bash
PYTHON ?= python3
CTEST_JOBS ?= $(shell nproc)

# The image checks of the host build, run once the UEFI image exists.
IMAGE_TESTS ?= -R '^ImageTest\.'
# The image and kit checks read what the efi step builds after the host steps:
# they run in their own steps, not against images or a kit of an earlier build.
BUILT_TESTS ?= -E '^(KitTest|ImageTest)\.'

# Demo settings, e.g. `make demo DEMO_WARNING=0 DEMO_NVME=2`.
# The machine: x64 (OVMF) or aa64 (AAVMF, which has no AHCI driver).
ARCH ?= x64
DEMO_IMAGE_DIR = build/efi$(if $(filter aa64,$(ARCH)),-aa64)
# The NVMe drives' critical warning byte (bits 0-4 count as failing; 0: healthy).
DEMO_WARNING ?= 2
# How many NVMe drives, and namespaces on each.
DEMO_NVME ?= 1
DEMO_NAMESPACES ?= 1
# How many SATA disks on the AHCI controller (0 to 4).
DEMO_SATA ?= $(if $(filter aa64,$(ARCH)),0,1)
# The "Setup" switch: on, off, or keep (the variable is not written).
DEMO_SETUP ?= on
# 1: boot the firmware image (make firmware: the drivers in OVMF's DXE
# volume, the check during boot) instead of loading the drivers from the shell.
DEMO_FIRMWARE ?= 0
# How the machine boots: all (QEMU gives no boot order: OVMF connects every
# device), or disk (the boot order names only the ESP disk, as a fast-boot
# machine's does: OVMF connects that disk alone; the platform part connects
# the NVMe drives off the boot order, so that they are checked too).
DEMO_BOOT ?= all

# The disk-health tool on the demo's disk, and the closing line that says to try it.
DEMO_TOOL = --copy DiskSmartDiag.efi --shell 'echo "Disk health from this shell: DiskSmartDiag.efi lists the disks, DiskSmartDiag.efi -a N shows all of disk N, -h for help"'

DEMO_DISKS = $(foreach i,$(shell seq 1 $(DEMO_NVME)),--nvme-disk nvme$(i):16:smart_critical_warning=$(DEMO_WARNING),namespaces=$(DEMO_NAMESPACES)) \
             $(foreach i,$(shell seq 1 $(DEMO_SATA)),--ahci-disk sata$(i):16)
DEMO_PLATFORM = DiskSmartPlatform.efi -plain$(if $(filter keep,$(DEMO_SETUP)),, -setup $(DEMO_SETUP))
# The hooks bridge, when it is built, is started by the platform stand-in so
# that it finds the boot message protocol in place.
DEMO_BRIDGE = bridge=; copy=; if [ -f $(DEMO_IMAGE_DIR)/DiskSmartBridgeDxe.efi ]; then \
                bridge=" -load DiskSmartBridgeDxe.efi"; copy="--copy DiskSmartBridgeDxe.efi"; fi
# From the firmware image nothing is loaded; a switch set off is stored by a
# first boot of OVMF's own image (no Setup variable counts as on). Loaded from
# the shell, the stand-in starts the driver (the shell's `load` would connect
# every controller itself).
DEMO_IMAGES = $(if $(filter 1,$(DEMO_FIRMWARE)),--firmware ../firmware/$(if $(filter aa64,$(ARCH)),AAVMF_CODE,OVMF_CODE_4M).disksmart.fd$(if \
              $(filter off,$(DEMO_SETUP)), --setup-file off --first-boot "dmpstore -all -l Setup.var"),\
              $(if $(filter disk,$(DEMO_BOOT)),--copy DiskSmartDxe.efi $$copy --run "$(DEMO_PLATFORM) -load DiskSmartDxe.efi$$bridge",\
              --load DiskSmartDxe.efi $$copy --run "$(DEMO_PLATFORM)$$bridge"))
DEMO_ORDER = $(if $(filter disk,$(DEMO_BOOT)),--boot-order esp,$(if $(filter all,$(DEMO_BOOT)),,$(error DEMO_BOOT: all or disk, not $(DEMO_BOOT))))

.PHONY: all build deps host host-asan efi efi-aa64 test demo demo-screen dist deb sign clean size bench help

# The Makefile's head comment, which lists the targets and settings.
help:
	@sed -n '/^#/!q; s/^# \{0,1\}//p' $(firstword $(MAKEFILE_LIST))

all: build

build: host host-asan efi

# Configure once; Ninja re-runs CMake by itself when the build files change.
host host-asan efi efi-aa64:
	@test -f build/$@/build.ninja || cmake --preset $@
	cmake --build --preset $@

# The UEFI images for both machines.
efi: efi-aa64

deps:
	@bash scripts/deps.sh

# The integration kit (INF, .dec, headers, dependency expressions, FDF lines,
# INTEGRATION.md) made from the images of the efi preset.
dist: deps
	@$(MAKE) --no-print-directory efi
	cmake --build --preset efi --target dist

# The reader with its service, manual page and alerting rules, built by
# dpkg-buildpackage out of tree (scripts/make-deb.sh).
deb:
	@bash scripts/deps.sh --deb
	@bash scripts/make-deb.sh

# Every step runs even when an earlier one failed; the last line sums up.
define step
echo "=== $(1)"; if $(2); then passed="$$passed $(1)"; else failed="$$failed $(1)"; fi;
endef
# A step that needs what this machine was not given.
define skip
echo "=== $(1): skipped ($(2))"; skipped="$$skipped $(1)";
endef

test: deps
	@passed=; failed=; skipped=; start=$$SECONDS; \
	$(call step,host,$(MAKE) --no-print-directory host && ctest --preset host $(BUILT_TESTS)) \
	$(call step,host-asan,$(MAKE) --no-print-directory host-asan && ctest --preset host-asan $(BUILT_TESTS)) \
	$(call step,efi,$(MAKE) --no-print-directory efi) \
	$(call step,image,DISKSMART_REQUIRE_IMAGE=1 ctest --preset host $(IMAGE_TESTS) --no-tests=error) \
	$(call step,kit,$(MAKE) --no-print-directory dist && DISKSMART_REQUIRE_KIT=1 ctest --preset host -R '^KitTest\.' --no-tests=error) \
	$(call step,firmware,$(MAKE) --no-print-directory firmware && ctest --test-dir build/efi -L firmware --output-on-failure --no-tests=error) \
	$(if $(EDK2),$(call step,kit-check,$(MAKE) --no-print-directory kit-check EDK2="$(EDK2)"),$(call skip,kit-check,no EDK2=PATH)) \
	$(call step,doc-figures,$(MAKE) --no-print-directory bench-build && $(PYTHON) scripts/doc-figures.py --source $(DOC_FIGURE_SOURCES)) \
	$(call step,repro,bash scripts/repro-check.sh) \
	$(call step,sign,ctest --test-dir build/efi -L sign --output-on-failure --no-tests=error) \
	$(call step,qemu,ctest --test-dir build/efi -L qemu --output-on-failure -j $(CTEST_JOBS) --no-tests=error) \
	$(call step,qemu-aa64,ctest --test-dir build/efi-aa64 -L qemu --output-on-failure -j $(CTEST_JOBS) --no-tests=error) \
	$(call step,deb,$(MAKE) --no-print-directory deb && $(PYTHON) tests/os/package_test.py) \
	$(call step,debian,bash scripts/deps.sh --debian && $(PYTHON) scripts/debian-image.py base >/dev/null && ctest --test-dir build/efi -L '^debian$$' --output-on-failure -j 2 --no-tests=error) \
	$(call step,bench-boot,$(MAKE) --no-print-directory bench-boot BENCH_BOOT_RUNS=1 BENCH_BOOT_JOBS=1) \
	echo "make test: $$((SECONDS - start)) s; passed:$${passed:- none}; failed:$${failed:- none}$${skipped:+; skipped:$$skipped}"; \
	[ -z "$$failed" ]

# A machine the demo has not: one line, before anything is built.
DEMO_ARCH_CHECK = $(if $(filter x64 aa64,$(ARCH)),,$(error ARCH=$(ARCH): the demo's machines are x64 (OVMF) and aa64 (AAVMF)))

demo: deps
	$(DEMO_ARCH_CHECK)@$(MAKE) --no-print-directory $(if $(filter 1,$(DEMO_FIRMWARE)),firmware,efi)
	@$(DEMO_BRIDGE); echo "demo: NVMe drives $(DEMO_NVME) x $(DEMO_NAMESPACES) namespaces, critical warning $(DEMO_WARNING); SATA disks $(DEMO_SATA); Setup switch $(DEMO_SETUP)$(if $(filter 1,$(DEMO_FIRMWARE)),; the firmware image: $$($(FIRMWARE_SAYS)))$(if $(filter disk,$(DEMO_BOOT)),; boot order: the ESP disk alone)"; \
	$(PYTHON) scripts/qemu-run.py --interactive --arch $(ARCH) --image-dir $(DEMO_IMAGE_DIR) $(DEMO_DISKS) $(DEMO_ORDER) $(DEMO_IMAGES) $(DEMO_TOOL)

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

# Secure Boot signatures (sbsign) of every driver and application image, each
# checked with sbverify; the pass phrase of a protected key comes from the
# environment or the command line as KEY_PASS (scripts/sign.sh).
sign: deps
	@$(MAKE) --no-print-directory efi
	@bash scripts/sign.sh "$(KEY)" "$(CERT)" build/efi build/signed

# The kit in an EDK II platform build (scripts/kit-check.py): EDK II's C
# tools built once in build/kit-check/, a throw-away workspace with the kit
# and the platform of tests/kit/edk2/, `build`, the volume it made checked
# against the kit, its files put into OVMF's image (tools/fwimage) and booted.
# EDK2=PATH: an EDK II tree or a tarball of one (read, never written).
EDK2 ?=
.PHONY: kit-check
kit-check:
	$(if $(EDK2),,$(error kit-check needs an EDK II tree: make kit-check EDK2=PATH, a tree or a tarball of one such as edk2-c5aa7e7d94c0.tar.xz))
	@bash scripts/deps.sh --kit-check
	@$(MAKE) --no-print-directory dist
	@cmake --build --preset efi --target fwimage_tool
	@$(PYTHON) scripts/kit-check.py --edk2 "$(EDK2)" --kit build/dist/DiskSmart --fwimage build/efi/tools/fwimage

# The firmware image, made from the kit's files (the cmake target depends on dist).
.PHONY: firmware
# F1_TIMEOUT=N: the driver in the image ends its F1 wait after N seconds
# (0, the default: it waits for F1); the kit's image is left as built.
# CONNECT_STORAGE=0: the platform part in the image does not connect the
# storage controllers at ready-to-boot (1, the default, does). A value given
# stays in build/efi's cache for later builds (make demo DEMO_FIRMWARE=1,
# make test) until given again; the last line says which the images have.
FIRMWARE_VALUES = $(if $(F1_TIMEOUT),-DDISKSMART_F1_TIMEOUT=$(F1_TIMEOUT)) \
                  $(if $(CONNECT_STORAGE),-DDISKSMART_CONNECT_STORAGE=$(CONNECT_STORAGE))
# What build/firmware's images have (the values of the last configuration).
FIRMWARE_SAYS = awk '/^f1-timeout/ { t = $$2 } /^connect-storage/ { c = $$2 } END { \
                  printf "%s, %s", t == 0 ? "the F1 wait without time-out" : "F1 time-out " t " s", \
                  c == 0 ? "the storage controllers left unconnected" : "the storage controllers connected" }' \
                build/efi/firmware-drivers/values.txt
firmware: deps
	@$(MAKE) --no-print-directory efi
	@cmake $(FIRMWARE_VALUES) build/efi >/dev/null
	cmake --build --preset efi --target firmware
	@echo "firmware: build/firmware/OVMF_CODE_4M.disksmart.fd build/firmware/AAVMF_CODE.disksmart.fd: $$($(FIRMWARE_SAYS))"

# What the drivers built into the firmware cost at boot (a benchmark, not a
# test): Debian's image and the firmware image booted side by side, and the
# firmware image with the ESP disk alone in the boot order, its storage
# controllers' connection on and off (a variant image), each BENCH_BOOT_RUNS
# times, BENCH_BOOT_JOBS groups at once (about 10 minutes).
BENCH_BOOT_RUNS ?= 160
BENCH_BOOT_JOBS ?= 2
.PHONY: bench-boot
bench-boot: firmware
	cmake --build --preset efi --target firmware-variants
	$(PYTHON) scripts/bench-boot.py --runs $(BENCH_BOOT_RUNS) --jobs $(BENCH_BOOT_JOBS)

# Sections, largest functions and tables (from the link maps), compressed
# sizes and budgets of the driver and the bridge, for both machines; a
# table of every image.
size: deps
	@$(MAKE) --no-print-directory efi
	@$(PYTHON) scripts/size-report.py --image-dir build/efi --image-dir build/efi-aa64

# The benchmark, in its own optimised build (preset bench). make test runs
# no benchmark; its step doc-figures counts the instructions (bench-build).
bench: bench-build
	@$(PYTHON) scripts/bench.py

.PHONY: bench-build
bench-build:
	@bash scripts/deps.sh --bench
	@test -f build/bench/build.ninja || cmake --preset bench
	cmake --build --preset bench

# The documents' figures from what the commands print now: each source's
# command built first (scripts/doc-figures.py; make test's step doc-figures
# checks them). EDK2=PATH: make kit-check's volume lines too.
DOC_FIGURE_SOURCES = cost size firmware bench ctest $(if $(EDK2),kit-check)
.PHONY: doc-figures
doc-figures: deps
	@$(MAKE) --no-print-directory host firmware bench-build $(if $(EDK2),kit-check EDK2="$(EDK2)")
	@$(PYTHON) scripts/doc-figures.py --update --source $(DOC_FIGURE_SOURCES)

clean:
	rm -rf build
