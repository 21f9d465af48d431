# The firmware image tool (tools/fwimage): its library for the tests in
# host_tests, and the command itself. The codec is liblzma's.
find_library(DISKSMART_LZMA_LIBRARY lzma REQUIRED)
find_path(DISKSMART_LZMA_INCLUDE lzma.h REQUIRED)

add_library(fwimage_lib STATIC ${CMAKE_SOURCE_DIR}/tools/fwimage/fwimage.cpp
            ${CMAKE_SOURCE_DIR}/tools/fwimage/lzma_codec.cpp)
target_include_directories(fwimage_lib PUBLIC ${CMAKE_SOURCE_DIR}/tools/fwimage ${DISKSMART_LZMA_INCLUDE})
target_link_libraries(fwimage_lib PUBLIC pe_lib depex_lib ${DISKSMART_LZMA_LIBRARY})
target_compile_options(fwimage_lib PRIVATE -Wall -Wextra -Werror)

add_executable(fwimage ${CMAKE_SOURCE_DIR}/tools/fwimage/main.cpp)
target_link_libraries(fwimage PRIVATE fwimage_lib)
target_compile_options(fwimage PRIVATE -Wall -Wextra -Werror)

target_link_libraries(host_tests PRIVATE fwimage_lib)
target_compile_definitions(host_tests PRIVATE DISKSMART_FWIMAGE="$<TARGET_FILE:fwimage>"
                           DISKSMART_OVMF_CODE="/usr/share/OVMF/OVMF_CODE_4M.fd")
