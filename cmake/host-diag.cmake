# DiskSmartDiag's decoders and output (efi/diag/, all but the image's entry
# file) in the host tests (tests/diag_*_test.cpp).
file(GLOB DISKSMART_DIAG_HOST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/efi/diag/*.cpp)
list(FILTER DISKSMART_DIAG_HOST_SOURCES EXCLUDE REGEX "/efi/diag/diag\\.cpp$")
add_library(disksmart_diag STATIC ${DISKSMART_DIAG_HOST_SOURCES})
target_include_directories(disksmart_diag PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/driver)
target_compile_options(disksmart_diag PRIVATE ${DRIVER_CXX_FLAGS})
target_link_libraries(host_tests PRIVATE disksmart_diag)
