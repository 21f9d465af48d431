# The firmware image: Debian's OVMF code image with the drivers in its DXE
# volume, made by tools/fwimage (built here for the build machine, like the
# .uni compiler) and written to build/firmware/OVMF_CODE_4M.disksmart.fd;
# part of the default build. Its check with UEFIExtract is the test
# firmware_uefiextract (label "firmware").
set(DISKSMART_OVMF_CODE /usr/share/OVMF/OVMF_CODE_4M.fd CACHE FILEPATH "OVMF code image the firmware image is made from")
set(DISKSMART_FIRMWARE_DIR ${CMAKE_SOURCE_DIR}/build/firmware CACHE PATH "Where the firmware image is written")
set(DISKSMART_FIRMWARE ${DISKSMART_FIRMWARE_DIR}/OVMF_CODE_4M.disksmart.fd)

set(DISKSMART_FWIMAGE ${CMAKE_BINARY_DIR}/tools/fwimage)
file(GLOB DISKSMART_FWIMAGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/fwimage/*.cpp)
add_custom_command(
  OUTPUT ${DISKSMART_FWIMAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tools
  COMMAND ${DISKSMART_HOST_CXX} -std=c++20 -O2 -I${CMAKE_SOURCE_DIR}/tools/pe -o ${DISKSMART_FWIMAGE}
          ${DISKSMART_FWIMAGE_SOURCES} ${CMAKE_SOURCE_DIR}/tools/pe/pe_image.cpp -llzma
  DEPENDS ${DISKSMART_FWIMAGE_SOURCES} ${CMAKE_SOURCE_DIR}/tools/fwimage/fwimage.h
          ${CMAKE_SOURCE_DIR}/tools/pe/pe_image.cpp ${CMAKE_SOURCE_DIR}/tools/pe/pe_image.h
  COMMENT "Building the firmware image tool for the build machine"
  VERBATIM)

# Dependency expressions: PUSH each GUID, AND them, END (none: TRUE, END).
function(disksmart_depex OUT)
  set(ops "")
  set(count 0)
  foreach(guid ${ARGN})
    string(APPEND ops "b+=b'\\x02'+uuid.UUID('${guid}').bytes_le;")
    if(count GREATER 0)
      string(APPEND ops "b+=b'\\x03';")
    endif()
    math(EXPR count "${count} + 1")
  endforeach()
  if(count EQUAL 0)
    set(ops "b+=b'\\x06';")
  endif()
  add_custom_command(
    OUTPUT ${OUT}
    COMMAND ${DISKSMART_PYTHON} -c "import uuid;b=b'';${ops}b+=b'\\x08';open('${OUT}','wb').write(b)"
    COMMENT "Writing the dependency expression ${OUT}"
    VERBATIM)
endfunction()

set(gEfiHiiDatabaseProtocolGuid EF9FC172-A1B2-4693-B327-6D32FC416042)
set(gEfiVariableArchProtocolGuid 1E5668E2-8481-11D4-BCF1-0080C73C8881)
set(gEfiVariableWriteArchProtocolGuid 6441F818-6362-4E44-B570-7DBA31DD2453)

# name | FILE_GUID | what its entry point needs (GUIDs separated by commas)
set(DISKSMART_FIRMWARE_DRIVERS
    "DiskSmartDxe|A13BFF51-F42E-40F8-8DD4-7970DC12949B|${gEfiHiiDatabaseProtocolGuid}"
    "DiskSmartBridgeDxe|A1708A24-A29D-4BDD-9AB1-EEE0BA637F83|"
    "DiskSmartPlatformDxe|32F7F2CB-F69C-41FD-B9BD-A232489F9CC5|${gEfiVariableArchProtocolGuid},${gEfiVariableWriteArchProtocolGuid}")

set(add_args)
set(check_args)
set(inputs)
foreach(entry ${DISKSMART_FIRMWARE_DRIVERS})
  string(REPLACE "|" ";" fields "${entry}")
  string(REPLACE "," ";" fields "${fields}")
  list(GET fields 0 name)
  list(GET fields 1 guid)
  list(SUBLIST fields 2 -1 needs)
  if(NOT TARGET ${name})
    continue()  # not built (yet)
  endif()
  set(depex ${CMAKE_BINARY_DIR}/firmware/${name}.depex)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/firmware)
  disksmart_depex(${depex} ${needs})
  list(APPEND add_args --add ${guid} ${name} ${depex} ${CMAKE_BINARY_DIR}/${name}.efi)
  list(APPEND check_args --file ${guid} ${name} ${depex} ${CMAKE_BINARY_DIR}/${name}.efi)
  list(APPEND inputs ${depex} ${CMAKE_BINARY_DIR}/${name}.efi)
endforeach()

add_custom_command(
  OUTPUT ${DISKSMART_FIRMWARE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${DISKSMART_FIRMWARE_DIR}
  COMMAND ${DISKSMART_FWIMAGE} --in ${DISKSMART_OVMF_CODE} --out ${DISKSMART_FIRMWARE} ${add_args}
  DEPENDS ${DISKSMART_FWIMAGE} ${DISKSMART_OVMF_CODE} ${inputs}
  COMMENT "Adding the drivers to the DXE volume of ${DISKSMART_OVMF_CODE}"
  VERBATIM)
add_custom_target(firmware ALL DEPENDS ${DISKSMART_FIRMWARE})

add_test(NAME firmware_uefiextract
         COMMAND ${DISKSMART_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/check-firmware.py ${DISKSMART_FIRMWARE} ${check_args})
set_tests_properties(firmware_uefiextract PROPERTIES LABELS firmware TIMEOUT 120)
