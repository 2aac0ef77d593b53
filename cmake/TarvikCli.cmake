# tarvik-sim: the simulated board on the command line.
#
# Everything but main() is a library, so that tests can reach the
# annotation and the file formats directly. Included after tests/, so that
# the command-line test binary can be given the tool's path.

find_package(CLI11 CONFIG REQUIRED)
find_package(tomlplusplus CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
# Captures: JSON Lines through simdjson's on-demand parser, gzip and xz
# files decompressed as they are read; SHA-256 for --version from Nettle.
find_package(simdjson CONFIG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(LibLZMA REQUIRED)
pkg_check_modules(NETTLE REQUIRED IMPORTED_TARGET nettle)

# One library a folder of Tools/tarvik-sim, each a job: inputs/ (the files
# and numbers a user gives), capture/ (reading a real bus's accesses),
# meaning/ (what an access means), models/ (the boot summary and the check's
# result, as plain data), report/ (the text, JSON and HTML outputs), check/
# (holding a capture against the module) and cli/ (the subcommands). Each
# links only the rooms below it: check and report know nothing of each
# other (tests/lint/rooms_check.sh holds the includes to the same order).
# tarvik_cli<suffix> is all of them; main.cpp is the command line.
set(TARVIK_CLI_DIR ${CMAKE_SOURCE_DIR}/Tools/tarvik-sim)
foreach(part inputs capture meaning models report check cli)
  file(GLOB TARVIK_CLI_${part}_SOURCES CONFIGURE_DEPENDS ${TARVIK_CLI_DIR}/${part}/*.cpp)
endforeach()
# The HTML report's stylesheet and script, compiled in.
set(TARVIK_REPORT_DIR ${TARVIK_CLI_DIR}/report)
set(TARVIK_REPORT_ASSETS ${CMAKE_BINARY_DIR}/generated/ReportAssets.h)
add_custom_command(OUTPUT ${TARVIK_REPORT_ASSETS}
  COMMAND ${CMAKE_COMMAND} -DOUT=${TARVIK_REPORT_ASSETS} -DCSS=${TARVIK_REPORT_DIR}/report.css
          -DJS=${TARVIK_REPORT_DIR}/report.js -P ${CMAKE_SOURCE_DIR}/cmake/EmbedReportAssets.cmake
  DEPENDS ${TARVIK_REPORT_DIR}/report.css ${TARVIK_REPORT_DIR}/report.js
          ${CMAKE_SOURCE_DIR}/cmake/EmbedReportAssets.cmake
  COMMENT "Embedding the HTML report's stylesheet and script")

function(tarvik_cli_library suffix setup)
  set(libs)
  foreach(part inputs capture meaning models report check cli)
    set(lib tarvik_cli_${part}${suffix})
    add_library(${lib} STATIC ${TARVIK_CLI_${part}_SOURCES})
    target_include_directories(${lib} PUBLIC ${TARVIK_CLI_DIR})
    cmake_language(CALL ${setup} ${lib})
    list(APPEND libs ${lib})
  endforeach()
  # Logic-analyzer recordings are among the files a user gives.
  target_link_libraries(tarvik_cli_inputs${suffix} PUBLIC tarvik_sim${suffix}
    tarvik_lpc${suffix} tomlplusplus::tomlplusplus)
  target_link_libraries(tarvik_cli_capture${suffix} PUBLIC tarvik_cli_inputs${suffix}
    simdjson::simdjson ZLIB::ZLIB LibLZMA::LibLZMA tarvik_lpc${suffix})
  target_link_libraries(tarvik_cli_meaning${suffix} PUBLIC tarvik_cli_inputs${suffix})
  # The check's result names the capture's format and view.
  target_link_libraries(tarvik_cli_models${suffix} PUBLIC tarvik_cli_meaning${suffix}
    tarvik_cli_capture${suffix})
  target_sources(tarvik_cli_report${suffix} PRIVATE ${TARVIK_REPORT_ASSETS})
  target_include_directories(tarvik_cli_report${suffix} PRIVATE ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(tarvik_cli_report${suffix} PUBLIC tarvik_cli_models${suffix}
    nlohmann_json::nlohmann_json)
  target_link_libraries(tarvik_cli_check${suffix} PUBLIC tarvik_cli_models${suffix})
  target_link_libraries(tarvik_cli_cli${suffix} PUBLIC tarvik_cli_check${suffix}
    tarvik_cli_report${suffix} PkgConfig::NETTLE)
  target_compile_definitions(tarvik_cli_cli${suffix} PUBLIC TARVIK_VERSION="${PROJECT_VERSION}")
  add_library(tarvik_cli${suffix} INTERFACE)
  target_link_libraries(tarvik_cli${suffix} INTERFACE ${libs} CLI11::CLI11)
endfunction()

tarvik_cli_library("" tarvik_host_target)
if(TARVIK_SANITIZE)
  tarvik_cli_library(_plain tarvik_plain_target)
else()
  add_library(tarvik_cli_plain ALIAS tarvik_cli)
endif()

# build/tarvik-sim: what the README runs, optimised and without sanitizers.
add_executable(tarvik-sim ${CMAKE_SOURCE_DIR}/Tools/tarvik-sim/main.cpp)
target_link_libraries(tarvik-sim PRIVATE tarvik_cli_plain)
tarvik_plain_target(tarvik-sim)
add_dependencies(tarvik-sim tarvik_image)

# build/tests/tarvik-sim: the same tool with the test variant's sanitizers,
# which the command-line and scenario tests run.
add_executable(tarvik-sim-test ${CMAKE_SOURCE_DIR}/Tools/tarvik-sim/main.cpp)
target_link_libraries(tarvik-sim-test PRIVATE tarvik_cli)
tarvik_host_target(tarvik-sim-test)
set_target_properties(tarvik-sim-test PROPERTIES OUTPUT_NAME tarvik-sim
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(tarvik-sim-test tarvik_image)

set(TARVIK_SCENARIO_DIR ${CMAKE_SOURCE_DIR}/scenarios)

if(TARGET cli_test)
  target_link_libraries(cli_test PRIVATE tarvik_cli)
  target_compile_definitions(cli_test PRIVATE
    TARVIK_SIM_BINARY="$<TARGET_FILE:tarvik-sim-test>"
    TARVIK_PLAIN_SIM_BINARY="$<TARGET_FILE:tarvik-sim>"
    TARVIK_SCENARIO_DIR="${TARVIK_SCENARIO_DIR}")
  add_dependencies(cli_test tarvik-sim tarvik-sim-test)
endif()

if(TARGET lpc_command_test)
  target_link_libraries(lpc_command_test PRIVATE tarvik_cli)
  target_compile_definitions(lpc_command_test PRIVATE
    TARVIK_SIM_BINARY="$<TARGET_FILE:tarvik-sim-test>"
    TARVIK_LPC_DATA="${CMAKE_SOURCE_DIR}/tests/data/lpc")
  add_dependencies(lpc_command_test tarvik-sim-test)
endif()

if(TARGET check_test)
  target_link_libraries(check_test PRIVATE tarvik_cli)
  target_compile_definitions(check_test PRIVATE TARVIK_SIM_BINARY="$<TARGET_FILE:tarvik-sim-test>")
  add_dependencies(check_test tarvik-sim-test)
endif()

# Every shipped scenario must meet its own expectations: on the host build,
# and on the shipped image, which is what a user runs by default.
file(GLOB TARVIK_SCENARIOS CONFIGURE_DEPENDS ${TARVIK_SCENARIO_DIR}/*.toml)
foreach(scenario ${TARVIK_SCENARIOS})
  get_filename_component(name ${scenario} NAME_WE)
  add_test(NAME scenario.native.${name}
    COMMAND tarvik-sim-test run --executor native ${scenario})
  add_test(NAME scenario.image.${name} COMMAND tarvik-sim-test run ${scenario})
  set_tests_properties(scenario.native.${name} scenario.image.${name}
    PROPERTIES LABELS scenario)
endforeach()

# Every output of the shipped scenarios and of a set of checks, byte for byte
# against tests/data/golden (--record writes it anew; see the script).
add_test(NAME golden.outputs
  COMMAND ${TARVIK_PYTHON} -B ${CMAKE_SOURCE_DIR}/tests/golden/outputs_test.py
          --tool $<TARGET_FILE:tarvik-sim-test>)
set_tests_properties(golden.outputs PROPERTIES LABELS golden TIMEOUT 600)
