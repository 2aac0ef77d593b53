# `cmake --build build --target bench`: how fast the simulator boots the
# module. Figures only mean something without sanitizers and with full
# optimisation, so from any other build the target configures and builds a
# Release sub-build in ${CMAKE_BINARY_DIR}/release and runs the bench there.

add_executable(tarvik_bench ${CMAKE_SOURCE_DIR}/tests/bench.cpp)
target_link_libraries(tarvik_bench PRIVATE tarvik_test_support tarvik_cli)
tarvik_host_target(tarvik_bench)
add_dependencies(tarvik_bench tarvik_image)
set_target_properties(tarvik_bench PROPERTIES EXCLUDE_FROM_ALL ON)

if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT TARVIK_SANITIZE)
  add_custom_target(bench COMMAND tarvik_bench DEPENDS tarvik_bench USES_TERMINAL)
else()
  set(TARVIK_RELEASE_DIR ${CMAKE_BINARY_DIR}/release)
  add_custom_target(bench
    COMMAND ${CMAKE_COMMAND} -S ${CMAKE_SOURCE_DIR} -B ${TARVIK_RELEASE_DIR} -G ${CMAKE_GENERATOR}
      -DCMAKE_BUILD_TYPE=Release -DTARVIK_SANITIZE=OFF
    COMMAND ${CMAKE_COMMAND} --build ${TARVIK_RELEASE_DIR} --target bench
    USES_TERMINAL
    VERBATIM)
endif()
