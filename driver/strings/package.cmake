# The driver's string source and the GUID of its package list, shared by
# the host build (which compiles it into a C++ source for the tests) and the
# EFI build (which carries it as the image's "HII" resource).
set(DISKSMART_STRINGS_UNI ${CMAKE_SOURCE_DIR}/driver/strings/DiskSmartDxe.uni)
set(DISKSMART_STRINGS_GUID D57C852E-809F-45CF-A377-D77BC0CB78EE)
