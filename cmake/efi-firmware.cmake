# The firmware images (target firmware, not part of the default build):
# Debian's OVMF code image with the kit's x86-64 drivers in its DXE volume,
# build/firmware/OVMF_CODE_4M.disksmart.fd, and Debian's AAVMF code image
# with the kit's AArch64 drivers (NAME/AARCH64/), build/firmware/
# AAVMF_CODE.disksmart.fd, made by tools/fwimage (built here for the build
# machine, like the .uni compiler). Tests (label "firmware"): firmware_build
# builds them for the tests that boot them (fixture firmware_image; the
# efi-aa64 tree's qemu_aa64_firmware_* cases boot the AAVMF one, which
# `make test` builds in its firmware step before them), firmware_uefiextract
# and firmware_uefiextract_aa64 check them against the kit's INFs with
# UEFIExtract; firmware_variants_build and firmware_uefiextract_* do the same
# for the images of fixed values that the QEMU cases boot (target
# firmware-variants, below).
set(DISKSMART_OVMF_CODE /usr/share/OVMF/OVMF_CODE_4M.fd CACHE FILEPATH "OVMF code image the firmware image is made from")
set(DISKSMART_AAVMF_CODE /usr/share/AAVMF/AAVMF_CODE.fd CACHE FILEPATH
    "AAVMF code image the AArch64 firmware image is made from")
set(DISKSMART_FIRMWARE_DIR ${CMAKE_SOURCE_DIR}/build/firmware CACHE PATH "Where the firmware image is written")
set(DISKSMART_FIRMWARE ${DISKSMART_FIRMWARE_DIR}/OVMF_CODE_4M.disksmart.fd)
set(DISKSMART_FIRMWARE_AA64 ${DISKSMART_FIRMWARE_DIR}/AAVMF_CODE.disksmart.fd)

set(DISKSMART_FWIMAGE ${CMAKE_BINARY_DIR}/tools/fwimage)
file(GLOB DISKSMART_FWIMAGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/fwimage/*.cpp)
add_custom_command(
  OUTPUT ${DISKSMART_FWIMAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tools
  COMMAND ${DISKSMART_HOST_CXX} -std=c++20 -O2 -I${CMAKE_SOURCE_DIR}/tools/pe -I${CMAKE_SOURCE_DIR}/tools/depex
          -o ${DISKSMART_FWIMAGE} ${DISKSMART_FWIMAGE_SOURCES} ${CMAKE_SOURCE_DIR}/tools/pe/pe_image.cpp
          ${CMAKE_SOURCE_DIR}/tools/depex/depex.cpp -llzma
  DEPENDS ${DISKSMART_FWIMAGE_SOURCES} ${CMAKE_SOURCE_DIR}/tools/fwimage/fwimage.h
          ${CMAKE_SOURCE_DIR}/tools/pe/pe_image.cpp ${CMAKE_SOURCE_DIR}/tools/pe/pe_image.h
          ${CMAKE_SOURCE_DIR}/tools/depex/depex.cpp ${CMAKE_SOURCE_DIR}/tools/depex/depex.h
  COMMENT "Building the firmware image tool for the build machine"
  VERBATIM)
# The tool alone, for `make kit-check` (it puts the .ffs files an EDK II
# build made into OVMF's image, and those of its AARCH64 build into AAVMF's).
add_custom_target(fwimage_tool DEPENDS ${DISKSMART_FWIMAGE})

# The drivers, as the kit (efi-dist.cmake, target dist) has them: image,
# dependency expression and UI name in build/dist/DiskSmart/NAME/. The
# platform part goes in when this tree builds it. The kit is made anew
# whenever the firmware target is built; the firmware image is made again
# when the images, the kit's generator or the expression compiler change.
set(DISKSMART_FIRMWARE_DRIVERS
    DiskSmartDxe A13BFF51-F42E-40F8-8DD4-7970DC12949B
    DiskSmartBridgeDxe A1708A24-A29D-4BDD-9AB1-EEE0BA637F83
    DiskSmartPlatformDxe 32F7F2CB-F69C-41FD-B9BD-A232489F9CC5)

# The driver goes in with the F1 time-out DISKSMART_F1_TIMEOUT (seconds; 0,
# the default, waits for F1; `make firmware F1_TIMEOUT=N`), the platform part
# with its storage controllers' connection DISKSMART_CONNECT_STORAGE (1, the
# default, connects them; `make firmware CONNECT_STORAGE=0`), each set by
# scripts/f1-timeout.py in a copy of its image: the kit's images stay as built.
set(DISKSMART_F1_TIMEOUT 0 CACHE STRING "F1 time-out in seconds of the driver in the firmware image (0: wait for F1)")
set(DISKSMART_CONNECT_STORAGE 1 CACHE STRING
    "1: the platform part in the firmware image connects the storage controllers at ready-to-boot; 0: it does not")
foreach(value DISKSMART_F1_TIMEOUT DISKSMART_CONNECT_STORAGE)
  if(NOT ${value} MATCHES "^[0-9]+$" OR ${value} GREATER 4294967295)
    message(FATAL_ERROR "${value}: a number from 0 to 4294967295, not '${${value}}'")
  endif()
endforeach()

# disksmart_firmware_image(OUT FOLDER F1_TIMEOUT CONNECT_STORAGE CHECK_ARGS_VAR [ARCH [EXTRA_VAR]])
# The code image OUT: Debian's with the kit's drivers in its DXE volume, the
# driver's and the platform part's values set in copies of their images in
# FOLDER (where a value is not the image's own). CHECK_ARGS_VAR gets the
# arguments of scripts/check-firmware.py for it. ARCH x64 (the default):
# OVMF's image and the x86-64 images (the kit's NAME/, this tree's); aa64:
# AAVMF's and the AArch64 ones (the kit's NAME/AARCH64/, the efi-aa64 tree's).
# EXTRA_VAR names a list of further drivers, GUID NAME DEPEX PE each, put
# into the volume after the kit's (test-only drivers of a variant).
function(disksmart_firmware_image out folder f1 connect check_args_var)
  set(arch x64)
  if(ARGC GREATER 5)
    set(arch ${ARGV5})
  endif()
  set(extra)
  if(ARGC GREATER 6)
    set(extra ${${ARGV6}})
  endif()
  if(arch STREQUAL "aa64")
    set(base ${DISKSMART_AAVMF_CODE})
    set(images ${DISKSMART_AA64_IMAGE_DIR})
    set(kit_sub /AARCH64)
    set(check_args --arch aa64)
  else()
    set(base ${DISKSMART_OVMF_CODE})
    set(images ${CMAKE_BINARY_DIR})
    set(kit_sub)
    set(check_args)
  endif()
  set(drivers ${DISKSMART_FIRMWARE_DRIVERS})
  set(add_args)
  set(inputs ${CMAKE_SOURCE_DIR}/scripts/make-kit.py ${DISKSMART_DEPEX})
  # Rewritten only when a value changes, so that the copies are made again then.
  file(CONFIGURE OUTPUT ${folder}/values.txt CONTENT "f1-timeout ${f1}\nconnect-storage ${connect}\n")
  while(drivers)
    list(POP_FRONT drivers name guid)
    if(NOT TARGET ${name})
      continue()
    endif()
    set(kit ${DISKSMART_KIT_DIR}/${name})
    set(pe ${kit}${kit_sub}/${name}.efi)
    set(symbol)
    if(name STREQUAL "DiskSmartDxe" AND NOT f1 EQUAL 0)
      set(symbol gDiskSmartF1Timeout)
      set(value ${f1})
    elseif(name STREQUAL "DiskSmartPlatformDxe" AND NOT connect EQUAL 1)
      set(symbol gDiskSmartConnectStorage)
      set(value ${connect})
    endif()
    if(symbol)
      set(pe ${folder}/${name}.efi)
      add_custom_command(
        OUTPUT ${pe}
        COMMAND ${DISKSMART_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/f1-timeout.py --map ${images}/${name}.map
                --symbol ${symbol} set ${images}/${name}.efi ${value} ${pe}
        DEPENDS ${images}/${name}.efi ${folder}/values.txt ${CMAKE_SOURCE_DIR}/scripts/f1-timeout.py
        COMMENT "${name}.efi with ${symbol} = ${value}"
        VERBATIM)
      list(APPEND inputs ${pe})
      # The PE32 section holds the patched copy, not the kit's image.
      list(APPEND check_args --file ${guid} ${name} ${kit}/${name}.depex ${pe})
    else()
      list(APPEND check_args --inf ${kit}/${name}.inf)
    endif()
    list(APPEND add_args --add ${guid} ${name} ${kit}/${name}.depex ${pe})
    list(APPEND inputs ${images}/${name}.efi)
  endwhile()
  while(extra)
    list(POP_FRONT extra guid name depex pe)
    list(APPEND add_args --add ${guid} ${name} ${depex} ${pe})
    list(APPEND check_args --file ${guid} ${name} ${depex} ${pe})
    list(APPEND inputs ${depex} ${pe})
  endwhile()
  get_filename_component(out_dir ${out} DIRECTORY)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${DISKSMART_FWIMAGE} --in ${base} --out ${out} ${add_args}
    DEPENDS ${DISKSMART_FWIMAGE} ${base} ${inputs}
    COMMENT "Adding the drivers to the DXE volume of ${base}: ${out}"
    VERBATIM)
  set(${check_args_var} ${check_args} PARENT_SCOPE)
endfunction()

# The AArch64 images the AAVMF image is made from are the efi-aa64 tree's:
# the firmware target builds that tree first (configured from its preset
# when it is not yet), so that this tree's firmware target alone makes both
# images, and the kit (dist) is made after it, with its AARCH64/ folders.
set(DISKSMART_FIRMWARE_AA64_IMAGES)
foreach(name DiskSmartDxe DiskSmartBridgeDxe DiskSmartPlatformDxe)
  list(APPEND DISKSMART_FIRMWARE_AA64_IMAGES ${DISKSMART_AA64_IMAGE_DIR}/${name}.efi ${DISKSMART_AA64_IMAGE_DIR}/${name}.map)
endforeach()
add_custom_target(firmware_aa64_images
  COMMAND sh -c "test -f '${DISKSMART_AA64_IMAGE_DIR}/CMakeCache.txt' || '${CMAKE_COMMAND}' --preset efi-aa64 >/dev/null"
  COMMAND ${CMAKE_COMMAND} --build ${DISKSMART_AA64_IMAGE_DIR} --target DiskSmartDxe DiskSmartBridgeDxe DiskSmartPlatformDxe
  BYPRODUCTS ${DISKSMART_FIRMWARE_AA64_IMAGES}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  COMMENT "Building the AArch64 images (the efi-aa64 tree)"
  VERBATIM)
add_dependencies(dist firmware_aa64_images)

disksmart_firmware_image(${DISKSMART_FIRMWARE} ${CMAKE_BINARY_DIR}/firmware-drivers ${DISKSMART_F1_TIMEOUT}
                         ${DISKSMART_CONNECT_STORAGE} check_args)
disksmart_firmware_image(${DISKSMART_FIRMWARE_AA64} ${CMAKE_BINARY_DIR}/firmware-drivers-aa64 ${DISKSMART_F1_TIMEOUT}
                         ${DISKSMART_CONNECT_STORAGE} check_args_aa64 aa64)
add_custom_target(firmware DEPENDS ${DISKSMART_FIRMWARE} ${DISKSMART_FIRMWARE_AA64})
add_dependencies(firmware dist)

# Images of fixed values, for the QEMU cases (tests/qemu/*.args naming
# firmware-variants/; every case that boots a firmware image boots one of
# these) and for make bench-boot, whatever `make firmware` was given: plain,
# the defaults (the driver waits for F1, the platform part connects the
# storage controllers), for both machines; the F1 time-out at 3 s; the
# storage controllers' connection off. Target firmware-variants, in
# build/efi/firmware-variants/ (the AAVMF one too: the efi-aa64 tree's cases
# name ../efi/firmware-variants/).
# "signs" is f1-3 with the test-only DiskSmartFakeDisks (tests/efi/fake_disks/)
# dispatched after the driver: SATA disks of the tables that QEMU's fw_cfg file
# opt/disksmart/disks gives at each boot (the Debian case debian_signs), none
# without that file.
set(DISKSMART_FIRMWARE_VARIANTS_DIR ${CMAKE_BINARY_DIR}/firmware-variants)
set(DISKSMART_FIRMWARE_VARIANTS)
set(DISKSMART_FAKE_DISKS_DEPEX ${DISKSMART_FIRMWARE_VARIANTS_DIR}/DiskSmartFakeDisks.depex)
# The hooks protocol's GUID as the public header defines it, read as the
# kit's .dec takes it (scripts/make-kit.py's read_guid).
execute_process(
  COMMAND ${DISKSMART_PYTHON} -c "import importlib.util as u, sys; s = u.spec_from_file_location('kit', sys.argv[1]); \
m = u.module_from_spec(s); s.loader.exec_module(m); \
print(m.read_guid(sys.argv[2], 'include/DiskSmartHooks.h', 'DISK_SMART_HOOKS_PROTOCOL_GUID'))"
          ${CMAKE_SOURCE_DIR}/scripts/make-kit.py ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE DISKSMART_HOOKS_GUID OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/include/DiskSmartHooks.h)
add_custom_command(
  OUTPUT ${DISKSMART_FAKE_DISKS_DEPEX}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${DISKSMART_FIRMWARE_VARIANTS_DIR}
  COMMAND ${DISKSMART_DEPEX} --guid gDiskSmartHooksProtocolGuid=${DISKSMART_HOOKS_GUID}
          --out ${DISKSMART_FAKE_DISKS_DEPEX} gDiskSmartHooksProtocolGuid
  DEPENDS ${DISKSMART_DEPEX}
  COMMENT "The dependency expression of DiskSmartFakeDisks: the hooks protocol"
  VERBATIM)
set(signs_extra 0B7E5C1D-3F2A-4E68-A9D4-6F1C2B8E7A35 DiskSmartFakeDisks ${DISKSMART_FAKE_DISKS_DEPEX}
    ${CMAKE_BINARY_DIR}/DiskSmartFakeDisks.efi)
foreach(variant "x64;plain;0;1" "aa64;plain;0;1" "x64;f1-3;3;1" "x64;connect-0;0;0" "x64;signs;3;1;signs_extra")
  list(GET variant 0 arch)
  list(GET variant 1 label)
  list(GET variant 2 f1)
  list(GET variant 3 connect)
  set(extra_var)
  list(LENGTH variant fields)
  if(fields GREATER 4)
    list(GET variant 4 extra_var)
  endif()
  if(arch STREQUAL "aa64")
    set(image ${DISKSMART_FIRMWARE_VARIANTS_DIR}/AAVMF_CODE.${label}.fd)
    set(label ${label}_aa64)
  else()
    set(image ${DISKSMART_FIRMWARE_VARIANTS_DIR}/OVMF_CODE_4M.${label}.fd)
  endif()
  disksmart_firmware_image(${image} ${DISKSMART_FIRMWARE_VARIANTS_DIR}/${label} ${f1} ${connect} variant_check_args
                           ${arch} ${extra_var})
  list(APPEND DISKSMART_FIRMWARE_VARIANTS ${image})
  add_test(NAME firmware_uefiextract_${label}
           COMMAND ${DISKSMART_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/check-firmware.py ${image} ${variant_check_args})
  # (The kit's INFs are read while no build makes the kit anew.)
  set_tests_properties(firmware_uefiextract_${label} PROPERTIES LABELS firmware TIMEOUT 120
                       FIXTURES_REQUIRED firmware_variants RESOURCE_LOCK firmware_kit)
endforeach()
add_custom_target(firmware-variants DEPENDS ${DISKSMART_FIRMWARE_VARIANTS})
add_dependencies(firmware-variants dist)

add_test(NAME firmware_build COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target firmware)
set_tests_properties(firmware_build PROPERTIES LABELS firmware FIXTURES_SETUP firmware_image TIMEOUT 300)
add_test(NAME firmware_uefiextract
         COMMAND ${DISKSMART_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/check-firmware.py ${DISKSMART_FIRMWARE} ${check_args})
set_tests_properties(firmware_uefiextract PROPERTIES LABELS firmware TIMEOUT 120 FIXTURES_REQUIRED firmware_image)
add_test(NAME firmware_uefiextract_aa64
         COMMAND ${DISKSMART_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/check-firmware.py ${DISKSMART_FIRMWARE_AA64}
                 ${check_args_aa64})
set_tests_properties(firmware_uefiextract_aa64 PROPERTIES LABELS firmware TIMEOUT 120 FIXTURES_REQUIRED firmware_image)
add_test(NAME firmware_variants_build COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target firmware-variants)
set_tests_properties(firmware_variants_build PROPERTIES LABELS firmware FIXTURES_SETUP firmware_variants TIMEOUT 300
                     RESOURCE_LOCK firmware_kit)
set_tests_properties(firmware_build firmware_uefiextract firmware_uefiextract_aa64 PROPERTIES RESOURCE_LOCK firmware_kit)
# The QEMU cases that boot it (tests/qemu/firmware_*.args), and those that
# boot a variant.
foreach(case ${DISKSMART_QEMU_CASES})
  get_filename_component(name ${case} NAME_WE)
  # (A case for the other machine alone is no test of this build.)
  if(name MATCHES "^firmware_" AND TEST qemu_${name})
    file(STRINGS ${case} variant REGEX "firmware-variants/")
    if(variant)
      set_tests_properties(qemu_${name} PROPERTIES FIXTURES_REQUIRED "firmware_image;firmware_variants")
    else()
      set_tests_properties(qemu_${name} PROPERTIES FIXTURES_REQUIRED firmware_image)
    endif()
  endif()
endforeach()
