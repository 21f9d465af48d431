# The Linux reader of the check's report (os/disksmart-report) against the
# variables the driver's host tests leave (ReportSamples, tests/driver/
# report_test.cpp), hostile files and small /sys trees (tests/os).
set(DISKSMART_REPORT_SAMPLES ${CMAKE_BINARY_DIR}/os-report-samples)
target_compile_definitions(host_tests PRIVATE DISKSMART_REPORT_SAMPLES="${DISKSMART_REPORT_SAMPLES}")
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_test(NAME os_report_samples COMMAND host_tests --gtest_filter=ReportSamples.*)
set_tests_properties(os_report_samples PROPERTIES FIXTURES_SETUP os_report_samples)
add_test(NAME os_report_reader
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/os/reader_test.py)
set_tests_properties(os_report_reader PROPERTIES FIXTURES_REQUIRED os_report_samples
                     ENVIRONMENT "DISKSMART_REPORT_SAMPLES=${DISKSMART_REPORT_SAMPLES}")
# The reader's hostile reports, written out for DiskSmartDiag.efi's --report,
# which must refuse each of them as the reader does.
set(DISKSMART_HOSTILE_REPORTS ${CMAKE_BINARY_DIR}/os-report-hostile)
add_test(NAME os_report_hostile_files
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/os/hostile_reports.py ${DISKSMART_HOSTILE_REPORTS})
set_tests_properties(os_report_hostile_files PROPERTIES FIXTURES_SETUP os_report_hostile)
add_test(NAME diag_refuses_the_readers_hostile_reports
         COMMAND host_tests --gtest_filter=DiagBootReport.RefusesTheReadersHostileReports)
set_tests_properties(diag_refuses_the_readers_hostile_reports PROPERTIES FIXTURES_REQUIRED os_report_hostile
                     ENVIRONMENT "DISKSMART_HOSTILE_REPORTS=${DISKSMART_HOSTILE_REPORTS}")
