# EFI build: PE32+ images for x86-64 or AArch64 firmware, as the toolchain
# file names the processor (efi-toolchain.cmake, efi-toolchain-aa64.cmake).
# Sources are compiled by the cross toolchain into object libraries and
# linked by lld-link through an explicit command, so every linker option is
# ours. The sections keep lld-link's default alignment of 4 KiB for both
# machines (the image check verifies it). Section data is aligned to 64 bytes in the file, as in the
# images of the firmware itself (OVMF's DXE drivers use 0x40, or 0x1000
# throughout), instead of the linker's 512: the padding would take flash.
include(${CMAKE_SOURCE_DIR}/driver/strings/package.cmake)

# Header dependencies: on a Generic system CMake gives clang no depfile
# option, and a changed header would rebuild nothing.
set(CMAKE_DEPFILE_FLAGS_C "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")

# Code generation for firmware: no red zone (interrupt handlers share the
# stack), no stack protector or probes (no runtime to provide them), no
# standard headers but the compiler's own, and no build paths in the output.
# Optimised for size whatever the build type, across the whole image
# (link-time optimisation: lld-link compiles the image as one unit).
set(DISKSMART_EFI_CXX_FLAGS ${DRIVER_CXX_FLAGS} -Oz -flto -mgeneral-regs-only -fno-stack-protector -mno-red-zone -mno-stack-arg-probe
    -nostdlibinc -fno-asynchronous-unwind-tables
    -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
    -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)

# The machine lld-link writes, from the processor the toolchain file names.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(DISKSMART_EFI_MACHINE x64)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(DISKSMART_EFI_MACHINE arm64)
  # UEFI's AArch64 binding: x18 is the platform register, which UEFI code
  # leaves alone (the OS that calls it may keep something there); clang's
  # Windows target reserves it already (the images are the same with the
  # flag or without), the flag says so whatever the target. The binding
  # also has the MMU on and unaligned accesses to memory allowed, and the
  # images touch no device memory themselves (the pass-thru drivers do): no
  # -mstrict-align, which would cost the driver 128 bytes and the bridge 192,
  # over its budget (docs/aarch64.md).
  list(APPEND DISKSMART_EFI_CXX_FLAGS -ffixed-x18)
else()
  message(FATAL_ERROR "UEFI images for '${CMAKE_SYSTEM_PROCESSOR}': x86_64 or aarch64")
endif()

# Routines the compiler may call on its own, and the anchor that keeps the
# relocation section present; every image carries them. They stay ordinary
# objects: calls that code generation itself emits (memset, memcpy) need a
# definition after the link-time optimisation has run.
file(GLOB DISKSMART_EFI_RT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/driver/rt/*.cpp)
add_library(disksmart_rt_objects OBJECT ${DISKSMART_EFI_RT_SOURCES})
target_include_directories(disksmart_rt_objects PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(disksmart_rt_objects PRIVATE ${DISKSMART_EFI_CXX_FLAGS} -fno-builtin -fno-lto)

# Python runs the header packer after each link.
find_program(DISKSMART_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(DISKSMART_PYTHON NAMES python3 REQUIRED)

set(DISKSMART_EFI_SUBSYSTEM_10 efi_application)
set(DISKSMART_EFI_SUBSYSTEM_11 efi_boot_service_driver)
set(DISKSMART_EFI_SUBSYSTEM_12 efi_runtime_driver)

# The shared code of lib/, compiled once with the images' flags; its objects
# go into every image that names it (LIB), where link-time optimisation keeps
# only what the image calls.
add_library(disksmart_lib_objects OBJECT ${DISKSMART_LIB_SOURCES})
target_include_directories(disksmart_lib_objects PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_compile_options(disksmart_lib_objects PRIVATE ${DISKSMART_EFI_CXX_FLAGS})

# disksmart_efi_image(NAME SUBSYSTEM <efi_application|efi_boot_service_driver|10|11>
#                     ENTRY <symbol> SOURCES <files...> [LIB] [RESOURCE <file.res>])
#
# Builds ${CMAKE_BINARY_DIR}/NAME.efi, part of the default build (target
# NAME). The sources are compiled with the driver's flags, with the
# repository root and include/ on the include path (more can be added to the
# object library NAME_objects), and linked with driver/rt (memory routines
# and the relocation anchor) and, with LIB, the shared code of lib/.
# RESOURCE names a compiled resource file (.res) produced by a custom command
# of this directory; it is linked into the image's resource section.
function(disksmart_efi_image NAME)
  cmake_parse_arguments(PARSE_ARGV 1 IMG "LIB" "SUBSYSTEM;ENTRY;RESOURCE" "SOURCES")
  if(NOT IMG_SUBSYSTEM OR NOT IMG_ENTRY OR NOT IMG_SOURCES)
    message(FATAL_ERROR "disksmart_efi_image(${NAME}): SUBSYSTEM, ENTRY and SOURCES are required")
  endif()
  if(DEFINED DISKSMART_EFI_SUBSYSTEM_${IMG_SUBSYSTEM})
    set(IMG_SUBSYSTEM ${DISKSMART_EFI_SUBSYSTEM_${IMG_SUBSYSTEM}})
  endif()
  if(NOT IMG_SUBSYSTEM MATCHES "^efi_(application|boot_service_driver|runtime_driver)$")
    message(FATAL_ERROR "disksmart_efi_image(${NAME}): unknown subsystem '${IMG_SUBSYSTEM}'")
  endif()

  add_library(${NAME}_objects OBJECT ${IMG_SOURCES})
  target_include_directories(${NAME}_objects PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
  target_compile_options(${NAME}_objects PRIVATE ${DISKSMART_EFI_CXX_FLAGS})

  set(objects $<TARGET_OBJECTS:${NAME}_objects> $<TARGET_OBJECTS:disksmart_rt_objects>)
  if(IMG_LIB)
    list(APPEND objects $<TARGET_OBJECTS:disksmart_lib_objects>)
  endif()

  set(image ${CMAKE_BINARY_DIR}/${NAME}.efi)
  set(resource_args)
  if(IMG_RESOURCE)
    set(resource_args ${IMG_RESOURCE})
  endif()
  # Linked to a temporary name, checked, packed, then renamed, so that a
  # failed step leaves no image behind. Read-only data goes into the code
  # section (read and execute, nothing writable); writable data stays apart.
  # The link map (NAME.map) is what `make size` reads. /lldsavetemps keeps the
  # object that link-time optimisation compiled (NAME.efi.tmp.lto.obj) for the
  # object check.
  set(linked ${image}.tmp)
  add_custom_command(
    OUTPUT ${image} ${CMAKE_BINARY_DIR}/${NAME}.map
    COMMAND ${DISKSMART_LLD_LINK} /nologo /WX /machine:${DISKSMART_EFI_MACHINE} /subsystem:${IMG_SUBSYSTEM} /entry:${IMG_ENTRY}
            /nodefaultlib /Brepro /dynamicbase /nxcompat /filealign:64 /opt:ref /opt:icf
            /merge:.rdata=.text /include:DiskSmartRelocAnchor /lldsavetemps
            /map:${CMAKE_BINARY_DIR}/${NAME}.map
            /debug:none /out:${linked} ${objects} ${resource_args}
    # No global constructors or destructors: nothing would run them.
    COMMAND ${CMAKE_COMMAND} -DREADOBJ=${DISKSMART_LLVM_READOBJ} -P ${CMAKE_SOURCE_DIR}/cmake/efi-check-objects.cmake
            ${objects} ${linked}.lto.obj
    # The headers in one 512-byte unit (tools/pe/pack_headers.py).
    COMMAND ${DISKSMART_PYTHON} ${CMAKE_SOURCE_DIR}/tools/pe/pack_headers.py ${linked}
    COMMAND ${CMAKE_COMMAND} -E rename ${linked} ${image}
    DEPENDS ${NAME}_objects ${objects} ${IMG_RESOURCE}
            ${CMAKE_SOURCE_DIR}/cmake/efi-check-objects.cmake ${CMAKE_SOURCE_DIR}/tools/pe/pack_headers.py
    COMMENT "Linking UEFI image ${NAME}.efi"
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target(${NAME} ALL DEPENDS ${image})
endfunction()

# The .uni compiler runs on the build machine: build it with the host's C++
# compiler, outside the cross toolchain.
find_program(DISKSMART_HOST_CXX NAMES clang++ c++ g++ REQUIRED)
set(DISKSMART_UNIC ${CMAKE_BINARY_DIR}/tools/unic)
file(GLOB DISKSMART_UNIC_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/unic/*.cpp
     ${CMAKE_SOURCE_DIR}/tools/unic/*.h)
list(FILTER DISKSMART_UNIC_SOURCES INCLUDE REGEX "\\.cpp$")
add_custom_command(
  OUTPUT ${DISKSMART_UNIC}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tools
  COMMAND ${DISKSMART_HOST_CXX} -std=c++20 -O2 -o ${DISKSMART_UNIC} ${DISKSMART_UNIC_SOURCES}
  DEPENDS ${DISKSMART_UNIC_SOURCES} ${CMAKE_SOURCE_DIR}/tools/unic/unic.h
  COMMENT "Building the .uni compiler for the build machine"
  VERBATIM)

# The driver's package list, then the resource file that carries it.
set(DISKSMART_HII ${CMAKE_BINARY_DIR}/DiskSmartDxe.hii)
set(DISKSMART_RES ${CMAKE_BINARY_DIR}/DiskSmartDxe.res)
add_custom_command(
  OUTPUT ${DISKSMART_HII}
  COMMAND ${DISKSMART_UNIC} --guid ${DISKSMART_STRINGS_GUID} --bin ${DISKSMART_HII} ${DISKSMART_STRINGS_UNI}
  DEPENDS ${DISKSMART_UNIC} ${DISKSMART_STRINGS_UNI}
  COMMENT "Compiling the driver's string package"
  VERBATIM)
add_custom_command(
  OUTPUT ${DISKSMART_RES}
  # llvm-rc reads any argument that starts with "/" as an option (a source
  # under /c... would be taken for its code-page option): "--" ends them.
  COMMAND ${DISKSMART_LLVM_RC} /no-preprocess /FO ${DISKSMART_RES} -- ${CMAKE_SOURCE_DIR}/driver/strings/DiskSmartDxe.rc
  DEPENDS ${DISKSMART_HII} ${CMAKE_SOURCE_DIR}/driver/strings/DiskSmartDxe.rc
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Compiling the image's resources"
  VERBATIM)

disksmart_efi_image(DiskSmartDxe
  SUBSYSTEM efi_boot_service_driver
  ENTRY DiskSmartEntry
  SOURCES ${DRIVER_SOURCES}
  LIB
  RESOURCE ${DISKSMART_RES})
target_include_directories(DiskSmartDxe_objects PRIVATE ${CMAKE_SOURCE_DIR}/driver)

# EFI applications and drivers used by the real-firmware tests.
if(EXISTS ${CMAKE_SOURCE_DIR}/cmake/efi-apps.cmake)
  include(${CMAKE_SOURCE_DIR}/cmake/efi-apps.cmake)
endif()

# The integration kit (`make dist`) and the firmware image with the kit's
# drivers in OVMF's DXE volume: made from the x86-64 images.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  include(${CMAKE_SOURCE_DIR}/cmake/efi-dist.cmake)
  include(${CMAKE_SOURCE_DIR}/cmake/efi-firmware.cmake)
  include(${CMAKE_SOURCE_DIR}/cmake/efi-debian.cmake)
endif()
