// The driver's string package list, compiled from driver/strings at build
// time for the host tests (the image carries the same bytes as a resource).
#pragma once

extern const unsigned char kDiskSmartStringPackage[];
extern const unsigned int kDiskSmartStringPackageSize;
