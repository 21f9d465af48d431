# The Debian package of the Linux reader and a Debian 12 system booted by the
# firmware image (label debian: make test's step "debian", after
# scripts/deps.sh --debian). The package is made as `make deb` makes it
# (build/deb/), the system's disk by scripts/debian-image.py (build/debian/;
# its base system cached outside the clone by package list, in
# ~/.cache/disksmart/, which make test's step makes first so that its
# progress shows), and tests/debian/boot_test.py boots it with a failing
# NVMe drive and with healthy drives; tests/debian/signs_test.py boots it
# twice with the firmware variant "signs", a disk's early signs growing
# between the boots, and receives Alertmanager's notification.
set(DISKSMART_DEB_DIR ${CMAKE_SOURCE_DIR}/build/deb)
add_test(NAME debian_deb COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/make-deb.sh ${DISKSMART_DEB_DIR})
set_tests_properties(debian_deb PROPERTIES LABELS debian FIXTURES_SETUP debian_deb TIMEOUT 300)
add_test(NAME debian_disk
         COMMAND ${DISKSMART_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/debian-image.py disk --deb ${DISKSMART_DEB_DIR})
set_tests_properties(debian_disk PROPERTIES LABELS debian FIXTURES_SETUP debian_disk FIXTURES_REQUIRED debian_deb
                     TIMEOUT 1200)
add_test(NAME debian_package_root COMMAND ${DISKSMART_PYTHON} ${CMAKE_SOURCE_DIR}/tests/debian/package_root_test.py)
set_tests_properties(debian_package_root PROPERTIES LABELS debian FIXTURES_REQUIRED "debian_deb;debian_disk"
                     TIMEOUT 300)
foreach(case failing healthy stale)
  add_test(NAME debian_boot_${case} COMMAND ${DISKSMART_PYTHON} ${CMAKE_SOURCE_DIR}/tests/debian/boot_test.py ${case})
  set_tests_properties(debian_boot_${case} PROPERTIES LABELS debian TIMEOUT 900 PROCESSORS 2
                       FIXTURES_REQUIRED "debian_disk;firmware_variants")
endforeach()
add_test(NAME debian_signs COMMAND ${DISKSMART_PYTHON} ${CMAKE_SOURCE_DIR}/tests/debian/signs_test.py)
set_tests_properties(debian_signs PROPERTIES LABELS debian TIMEOUT 900 PROCESSORS 2
                     FIXTURES_REQUIRED "debian_disk;firmware_variants")
