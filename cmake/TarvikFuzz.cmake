# Fuzz targets: one per reader of the files users bring (scenarios, NVRAM and
# CMOS files, images, captures in each format) and one that decodes its input
# into a whole board.
#
# A target is tests/fuzz/<name>_fuzz.cpp (LLVMFuzzerTestOneInput), its corpus
# tests/fuzz/corpus/<name>/ and, where it helps, tests/fuzz/<name>.dict.
# Adding one is a line below; FLAGS go to libFuzzer. Each is built twice:
# - here, with the corpus runner: `corpus.<name>` feeds it every corpus file
#   (the seeds and the inputs of past findings) on every build;
# - in the clang sub-build at build/fuzz (TARVIK_FUZZ=ON), with libFuzzer,
#   where `fuzz.<name>` (label fuzz) fuzzes it for TARVIK_FUZZ_SECONDS.

set(TARVIK_FUZZ_DIR ${CMAKE_SOURCE_DIR}/tests/fuzz)
set(TARVIK_FUZZ_SECONDS 25 CACHE STRING "How long each fuzz.<name> test fuzzes its target")
option(TARVIK_FUZZ_SUBBUILD "Build the libFuzzer targets in a clang sub-build" ON)

if(TARVIK_FUZZ)
  add_custom_target(fuzzers)
elseif(TARVIK_FUZZ_SUBBUILD AND (CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR
                                  CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
  # libFuzzer comes with clang; Debian ships it in libclang-rt-14-dev.
  find_program(TARVIK_FUZZ_CLANG NAMES clang-14 clang)
  find_program(TARVIK_FUZZ_CLANGXX NAMES clang++-14 clang++)
  if(TARVIK_FUZZ_CLANGXX)
    execute_process(COMMAND ${TARVIK_FUZZ_CLANGXX} -print-file-name=libclang_rt.fuzzer-x86_64.a
      OUTPUT_VARIABLE TARVIK_LIBFUZZER OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(TARVIK_LIBFUZZER AND IS_ABSOLUTE "${TARVIK_LIBFUZZER}" AND EXISTS "${TARVIK_LIBFUZZER}")
    include(ExternalProject)
    set(TARVIK_FUZZ_BUILD_DIR ${CMAKE_BINARY_DIR}/fuzz)
    set(TARVIK_FUZZ_BUILD_JOBS 4 CACHE STRING "Parallel jobs of the fuzz sub-build")
    ExternalProject_Add(fuzz_build
      SOURCE_DIR ${CMAKE_SOURCE_DIR}
      BINARY_DIR ${TARVIK_FUZZ_BUILD_DIR}
      PREFIX ${CMAKE_BINARY_DIR}/fuzz-stamp
      CMAKE_GENERATOR Ninja
      CMAKE_ARGS -DCMAKE_C_COMPILER=${TARVIK_FUZZ_CLANG} -DCMAKE_CXX_COMPILER=${TARVIK_FUZZ_CLANGXX}
                 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_FUZZ=ON
      BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target fuzzers
                    --parallel ${TARVIK_FUZZ_BUILD_JOBS}
      BUILD_ALWAYS ON
      INSTALL_COMMAND ""
      USES_TERMINAL_BUILD ON)
  else()
    message(STATUS "No libFuzzer (clang, libclang-rt-14-dev): the fuzz.* tests are left out")
  endif()
endif()

function(tarvik_fuzz_target name)
  cmake_parse_arguments(F "" "" "LIBS;SEEDS;FLAGS" ${ARGN})
  set(source ${TARVIK_FUZZ_DIR}/${name}_fuzz.cpp)
  set(corpus ${TARVIK_FUZZ_DIR}/corpus/${name})
  if(TARVIK_FUZZ)
    add_executable(${name}_fuzz ${source})
    target_include_directories(${name}_fuzz PRIVATE ${TARVIK_FUZZ_DIR} ${CMAKE_SOURCE_DIR}/Tools/tarvik-sim)
    target_link_libraries(${name}_fuzz PRIVATE ${F_LIBS})
    target_compile_definitions(${name}_fuzz PRIVATE TARVIK_SCENARIO_DIR="${CMAKE_SOURCE_DIR}/scenarios")
    target_compile_options(${name}_fuzz PRIVATE ${TARVIK_HOST_WARNINGS} ${TARVIK_SAN_FLAGS}
                                                -fsanitize=fuzzer)
    target_link_options(${name}_fuzz PRIVATE ${TARVIK_SAN_FLAGS} -fsanitize=fuzzer)
    add_dependencies(fuzzers ${name}_fuzz)
    if(TARGET tarvik_image)
      add_dependencies(${name}_fuzz tarvik_image)
    endif()
    return()
  endif()

  add_executable(${name}_corpus ${source} ${TARVIK_FUZZ_DIR}/CorpusRunner.cpp)
  target_include_directories(${name}_corpus PRIVATE ${TARVIK_FUZZ_DIR} ${CMAKE_SOURCE_DIR}/Tools/tarvik-sim)
  target_link_libraries(${name}_corpus PRIVATE ${F_LIBS})
  target_compile_definitions(${name}_corpus PRIVATE TARVIK_SCENARIO_DIR="${CMAKE_SOURCE_DIR}/scenarios")
  tarvik_host_target(${name}_corpus)
  add_dependencies(${name}_corpus tarvik_image)
  add_test(NAME corpus.${name} COMMAND ${name}_corpus ${corpus} ${F_SEEDS})
  # The corpus is small: boot every board input on the image too.
  set_tests_properties(corpus.${name} PROPERTIES LABELS corpus
                       ENVIRONMENT TARVIK_BOARD_IMAGE_EVERY=1)

  if(TARGET fuzz_build)
    set(dict ${TARVIK_FUZZ_DIR}/${name}.dict)
    if(NOT EXISTS ${dict})
      set(dict "")
    endif()
    add_test(NAME fuzz.${name}
      COMMAND ${TARVIK_FUZZ_DIR}/run_fuzzer.sh ${TARVIK_FUZZ_BUILD_DIR}/${name}_fuzz
              ${TARVIK_FUZZ_SECONDS} ${CMAKE_BINARY_DIR}/fuzz-runs/${name} "${dict}"
              ${F_FLAGS} ${corpus} ${F_SEEDS})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()

tarvik_fuzz_target(scenario LIBS tarvik_cli SEEDS ${CMAKE_SOURCE_DIR}/scenarios)
tarvik_fuzz_target(nvram LIBS tarvik_cli SEEDS ${CMAKE_SOURCE_DIR}/scenarios/cmos)
tarvik_fuzz_target(cmos LIBS tarvik_cli SEEDS ${CMAKE_SOURCE_DIR}/scenarios/cmos)
tarvik_fuzz_target(image LIBS tarvik_sim)
# A board whose EC outlasts the module's wait takes 100,000s of accesses to
# boot; favour the quick inputs, or those take over the run.
tarvik_fuzz_target(board LIBS tarvik_test_support FLAGS -entropic_scale_per_exec_time=1)
tarvik_fuzz_target(capture_jsonl LIBS tarvik_cli)
tarvik_fuzz_target(capture_qemu LIBS tarvik_cli)
tarvik_fuzz_target(capture_csv LIBS tarvik_cli)
# The LPC room's readers: session files' checks (then libsigrok on what they
# pass), VCD and raw samples in blocks, and the channel mapping.
tarvik_fuzz_target(lpc_session LIBS tarvik_lpc)
tarvik_fuzz_target(lpc_stream LIBS tarvik_lpc)
tarvik_fuzz_target(lpc_channels LIBS tarvik_lpc)
# The LPC decoder on arbitrary samples, fed in chunks, as runs and as wider
# samples, which must agree; its outputs checked line by line.
tarvik_fuzz_target(lpc_decoder LIBS tarvik_lpc nlohmann_json::nlohmann_json)
