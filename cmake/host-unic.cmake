# The .uni compiler, its library for the tests, and the driver's string
# package compiled into a C++ source that the host tests register.
include(${CMAKE_SOURCE_DIR}/driver/strings/package.cmake)

add_library(unic_lib STATIC ${CMAKE_SOURCE_DIR}/tools/unic/unic.cpp)
target_include_directories(unic_lib PUBLIC ${CMAKE_SOURCE_DIR}/tools/unic)
target_compile_options(unic_lib PRIVATE -Wall -Wextra -Werror)

add_executable(unic ${CMAKE_SOURCE_DIR}/tools/unic/main.cpp)
target_link_libraries(unic PRIVATE unic_lib)
target_compile_options(unic PRIVATE -Wall -Wextra -Werror)

set(DISKSMART_STRINGS_CXX ${CMAKE_BINARY_DIR}/generated/string_package.cpp)
add_custom_command(
  OUTPUT ${DISKSMART_STRINGS_CXX}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND unic --guid ${DISKSMART_STRINGS_GUID} --cxx ${DISKSMART_STRINGS_CXX}
          --symbol kDiskSmartStringPackage ${DISKSMART_STRINGS_UNI}
  DEPENDS unic ${DISKSMART_STRINGS_UNI}
  COMMENT "Compiling the driver's string package"
  VERBATIM)

target_sources(host_tests PRIVATE ${DISKSMART_STRINGS_CXX})
target_link_libraries(host_tests PRIVATE unic_lib)
target_compile_definitions(host_tests PRIVATE DISKSMART_STRINGS_UNI="${DISKSMART_STRINGS_UNI}"
                           DISKSMART_STRINGS_GUID="${DISKSMART_STRINGS_GUID}")
target_compile_definitions(host_tests PRIVATE DISKSMART_UNIC="$<TARGET_FILE:unic>")
