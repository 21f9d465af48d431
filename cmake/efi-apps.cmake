# The shipped images beside the driver (bridge/, platform/, diag/), the EFI
# programs of the real-firmware tests (tests/efi/), and the tests that boot
# them in OVMF or AAVMF under QEMU (tests/qemu/*.args, run by scripts/qemu-run.py;
# label "qemu").

# The hooks bridge: hands the disks of standard ATA and NVMe pass-thru
# drivers to the driver's hooks (docs/bridge.md).
file(GLOB DISKSMART_BRIDGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bridge/*.cpp)
disksmart_efi_image(DiskSmartBridgeDxe
  SUBSYSTEM 11
  ENTRY DiskSmartBridgeEntry
  SOURCES ${DISKSMART_BRIDGE_SOURCES}
  LIB)

# The platform's part as a DXE driver dispatched from flash: boot message
# protocol from its start, the storage controllers connected and
# READY_NOTIFY_PROTOCOL at the first ready-to-boot signal.
file(GLOB DISKSMART_PLATFORM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/*.cpp)
disksmart_efi_image(DiskSmartPlatformDxe
  SUBSYSTEM 11
  ENTRY PlatformDxeEntry
  SOURCES ${DISKSMART_PLATFORM_SOURCES}
  LIB)

# The disk-health tool for the UEFI shell (smartctl's options over
# DISK_SMART_PROTOCOL); its decoders are host-tested (cmake/host-diag.cmake).
file(GLOB DISKSMART_DIAG_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/diag/*.cpp)
disksmart_efi_image(DiskSmartDiag
  SUBSYSTEM efi_application
  ENTRY DiskSmartDiagEntry
  SOURCES ${DISKSMART_DIAG_SOURCES}
  LIB)

# Test programs (tests/efi/).
# Loaded after the driver: reports the hooks protocol and the driver's HII strings.
disksmart_efi_image(DiskSmartProbe
  SUBSYSTEM efi_application
  ENTRY ProbeEntry
  SOURCES ${CMAKE_SOURCE_DIR}/tests/efi/probe/probe.cpp)

# The platform stand-in run from the shell: boot message protocol, status
# code echo, exclusion marker, "Setup" switch, the storage controllers
# connected, then READY_NOTIFY_PROTOCOL.
disksmart_efi_image(DiskSmartPlatform
  SUBSYSTEM efi_application
  ENTRY PlatformEntry
  SOURCES ${CMAKE_SOURCE_DIR}/tests/efi/shell_platform/platform.cpp
  LIB)

# Calls DISK_SMART_PROTOCOL on every handle that carries it, as a firmware
# component would, and checks the answers of QEMU's disks.
disksmart_efi_image(DiskSmartCheck
  SUBSYSTEM efi_application
  ENTRY SmartCheckEntry
  SOURCES ${CMAKE_SOURCE_DIR}/tests/efi/smartcheck/smartcheck.cpp
  LIB)

# A boot loader of our own for firmware whose shell may not run (Secure
# Boot): loads and starts the images its plan file names.
# Counts the boot manager's calls of the driver's health protocol
# (firmware_driver_health_count).
disksmart_efi_image(DiskSmartHealthCount
  SUBSYSTEM 11
  ENTRY HealthCountEntry
  SOURCES ${CMAKE_SOURCE_DIR}/tests/efi/health_count/health_count.cpp)

# Measures what the variable service takes for the report's variable: the
# largest report written and read back, and the largest size accepted
# (variable_limit, on both machines).
disksmart_efi_image(DiskSmartVariableLimit
  SUBSYSTEM efi_application
  ENTRY VariableLimitEntry
  SOURCES ${CMAKE_SOURCE_DIR}/tests/efi/variable_limit/variable_limit.cpp)

# A bus driver's part for SATA disks of tables the host gives through fw_cfg
# (identity, S.M.A.R.T. data page): the disks handed to the hooks, their
# commands answered (fake_disks, and the firmware variant "signs").
file(GLOB DISKSMART_FAKE_DISKS_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/efi/fake_disks/*.cpp)
disksmart_efi_image(DiskSmartFakeDisks
  SUBSYSTEM 11
  ENTRY FakeDisksEntry
  SOURCES ${DISKSMART_FAKE_DISKS_SOURCES})

disksmart_efi_image(DiskSmartLoader
  SUBSYSTEM efi_application
  ENTRY LoaderEntry
  SOURCES ${CMAKE_SOURCE_DIR}/tests/efi/loader/loader.cpp)

enable_testing()
# The system's interpreter first: a wrapper script in between would outlive a kill.
find_program(DISKSMART_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(DISKSMART_PYTHON NAMES python3 REQUIRED)
# Each tree boots its own images: x86-64 ones in OVMF (tests qemu_NAME), AArch64
# ones in AAVMF (qemu_aa64_NAME, every case but those with a line "# arch: x64",
# the ones that need what AAVMF lacks: SATA, for one, as it has no AHCI driver).
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(arch aa64)
  set(prefix qemu_aa64_)
else()
  set(arch x64)
  set(prefix qemu_)
endif()
file(GLOB DISKSMART_QEMU_CASES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/qemu/*.args)
foreach(case ${DISKSMART_QEMU_CASES})
  get_filename_component(name ${case} NAME_WE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${case})
  # "# arch: x64 (why)": the machines a case runs on (both without the line).
  file(STRINGS ${case} arches REGEX "^# arch:")
  if(arches)
    string(REGEX REPLACE "^# arch:([ a-z0-9]*).*" "\\1" arches "${arches}")
    separate_arguments(arches)
    list(FIND arches ${arch} found)
    if(found LESS 0)
      continue()
    endif()
  endif()
  add_test(NAME ${prefix}${name}
           COMMAND ${DISKSMART_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/qemu-run.py --name ${prefix}${name} --arch ${arch}
                   --image-dir ${CMAKE_BINARY_DIR} --log ${CMAKE_BINARY_DIR}/qemu/${name}.log @${case})
  # The runner kills QEMU at its own limit (120 s unless the case says otherwise).
  set_tests_properties(${prefix}${name} PROPERTIES LABELS qemu TIMEOUT 300)
  # A case whose file has a line "# disabled: REASON" is listed but not run.
  file(STRINGS ${case} disabled REGEX "^# disabled: ")
  if(disabled)
    set_tests_properties(${prefix}${name} PROPERTIES DISABLED TRUE)
  endif()
endforeach()

# `make sign`: scripts/sign.sh with keys the test makes itself, its failures
# among them (label "sign"); the script is the same for both machines.
if(arch STREQUAL "x64")
  add_test(NAME sign_script COMMAND bash ${CMAKE_SOURCE_DIR}/tests/sign/sign_test.sh ${CMAKE_SOURCE_DIR}/scripts/sign.sh
                                    ${CMAKE_BINARY_DIR})
  set_tests_properties(sign_script PROPERTIES LABELS sign TIMEOUT 120)
endif()
