# The figures and the long random-board run need full optimisation and no
# sanitizers. A Release build without sanitizers has them itself; any other
# build builds them, with the rest of `cmake --build`, in a Release sub-build
# at ${CMAKE_BINARY_DIR}/release (the first time takes a few minutes). The
# sub-build builds everything, so that every source also passes GCC's -O3
# warnings with warnings as errors; it leaves out its own fuzz sub-build.
#
# - `cmake --build build --target bench` runs tarvik_bench: how fast the
#   simulator boots the module, reads captures, and decodes LPC recordings.
# - `random.release.shard_N` (label random) run the random differential test
#   on TARVIK_RANDOM_RELEASE_BOARDS boards per shard, on seeds the sanitized
#   shards do not draw.

add_executable(tarvik_bench ${CMAKE_SOURCE_DIR}/tests/bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/bench_lpc.cpp)
target_link_libraries(tarvik_bench PRIVATE tarvik_test_support tarvik_cli)
tarvik_host_target(tarvik_bench)
add_dependencies(tarvik_bench tarvik_image tarvik-sim lpc-wave)
target_compile_definitions(tarvik_bench PRIVATE TARVIK_SIM_TOOL="$<TARGET_FILE:tarvik-sim>"
  TARVIK_LPC_WAVE_TOOL="$<TARGET_FILE:lpc-wave>")

set(TARVIK_RANDOM_RELEASE_BOARDS 1344 CACHE STRING
    "Boards per shard of the random.release tests (16 shards)")

if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT TARVIK_SANITIZE)
  set(TARVIK_RELEASE_DIR ${CMAKE_BINARY_DIR})
  add_custom_target(bench COMMAND tarvik_bench DEPENDS tarvik_bench USES_TERMINAL)
else()
  set_target_properties(tarvik_bench PROPERTIES EXCLUDE_FROM_ALL ON)
  include(ExternalProject)
  set(TARVIK_RELEASE_DIR ${CMAKE_BINARY_DIR}/release)
  cmake_host_system_information(RESULT TARVIK_CORES QUERY NUMBER_OF_LOGICAL_CORES)
  set(TARVIK_RELEASE_BUILD_JOBS ${TARVIK_CORES} CACHE STRING "Parallel jobs of the Release sub-build")
  ExternalProject_Add(release_build
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${TARVIK_RELEASE_DIR}
    PREFIX ${CMAKE_BINARY_DIR}/release-stamp
    CMAKE_GENERATOR ${CMAKE_GENERATOR}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DTARVIK_SANITIZE=OFF -DTARVIK_FUZZ_SUBBUILD=OFF
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --parallel ${TARVIK_RELEASE_BUILD_JOBS}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)
  add_custom_target(bench COMMAND ${TARVIK_RELEASE_DIR}/tarvik_bench DEPENDS release_build
    USES_TERMINAL)
endif()

# The sanitized shards' boards are the first 16 * 224 seeds; these go on
# from there.
foreach(shard RANGE 0 15)
  add_test(NAME random.release.shard_${shard}
    COMMAND ${TARVIK_RELEASE_DIR}/tests/image_random_test
            --gtest_filter=Shards/RandomBoards.ImageMatchesHost/shard_${shard})
  set_tests_properties(random.release.shard_${shard} PROPERTIES
    LABELS random
    ENVIRONMENT "TARVIK_BOARDS_PER_SHARD=${TARVIK_RANDOM_RELEASE_BOARDS};TARVIK_SEED_OFFSET=3584")
endforeach()
