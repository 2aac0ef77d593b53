# tarvik-sim's HTML reports in headless chromium (ctest -L browser), and the
# README's screenshot of one (cmake --build <dir> --target report-screenshot).

add_executable(report_fixtures ${CMAKE_SOURCE_DIR}/tests/browser/report_fixtures.cpp)
target_link_libraries(report_fixtures PRIVATE tarvik_cli)
tarvik_host_target(report_fixtures)

add_test(NAME browser.report
  COMMAND ${TARVIK_PYTHON} -B ${CMAKE_SOURCE_DIR}/tests/browser/html_report_test.py)
# Exit 77: no chromium. CTest shows the test as skipped, never as passed.
set_tests_properties(browser.report PROPERTIES
  LABELS browser TIMEOUT 600 SKIP_RETURN_CODE 77
  ENVIRONMENT "TARVIK_SIM=$<TARGET_FILE:tarvik-sim>;TARVIK_LPC_WAVE=$<TARGET_FILE:lpc-wave>;TARVIK_REPORT_FIXTURES=$<TARGET_FILE:report_fixtures>;TARVIK_SOURCE_DIR=${CMAKE_SOURCE_DIR}")

add_custom_target(report-screenshot
  COMMAND ${TARVIK_PYTHON} -B ${CMAKE_SOURCE_DIR}/Tools/report/screenshot.py
          $<TARGET_FILE:tarvik-sim> ${CMAKE_SOURCE_DIR}/docs/tarvik-sim-report.png
          boot --s3 --request --cmos valid
  DEPENDS tarvik-sim USES_TERMINAL)

if(TARGET report_data_test)
  target_link_libraries(report_data_test PRIVATE tarvik_cli)
endif()
