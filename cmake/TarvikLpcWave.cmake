# lpc-wave: the waveform writer on the command line, for tests and the
# bench. It reads boots' captures, so it links tarvik-sim's capture library
# as well as the LPC room, and lives outside the room.
set(TARVIK_LPC_WAVE_DIR ${CMAKE_SOURCE_DIR}/Tools/lpc-wave)
add_library(tarvik_lpc_wave STATIC ${TARVIK_LPC_WAVE_DIR}/BootCycles.cpp)
target_include_directories(tarvik_lpc_wave PUBLIC ${TARVIK_LPC_WAVE_DIR})
target_link_libraries(tarvik_lpc_wave PUBLIC tarvik_lpc_plain tarvik_cli_plain)
tarvik_plain_target(tarvik_lpc_wave)
add_executable(lpc-wave ${TARVIK_LPC_WAVE_DIR}/main.cpp)
target_link_libraries(lpc-wave PRIVATE tarvik_lpc_wave CLI11::CLI11)
tarvik_plain_target(lpc-wave)

# The boot's cycles under test, built with the test variant's sanitizers.
if(TARGET lpc_boot_cycles_test)
  target_sources(lpc_boot_cycles_test PRIVATE ${TARVIK_LPC_WAVE_DIR}/BootCycles.cpp)
  target_include_directories(lpc_boot_cycles_test PRIVATE ${TARVIK_LPC_WAVE_DIR})
  target_link_libraries(lpc_boot_cycles_test PRIVATE tarvik_cli tarvik_lpc)
  target_compile_definitions(lpc_boot_cycles_test PRIVATE
    TARVIK_SIM_BINARY="$<TARGET_FILE:tarvik-sim>")
  add_dependencies(lpc_boot_cycles_test tarvik-sim)
endif()

# check on waveforms the writer draws of the scenarios' boots.
if(TARGET check_recording_test)
  target_sources(check_recording_test PRIVATE ${TARVIK_LPC_WAVE_DIR}/BootCycles.cpp)
  target_include_directories(check_recording_test PRIVATE ${TARVIK_LPC_WAVE_DIR})
  target_link_libraries(check_recording_test PRIVATE tarvik_cli tarvik_lpc)
  target_compile_definitions(check_recording_test PRIVATE
    TARVIK_SIM_BINARY="$<TARGET_FILE:tarvik-sim>"
    TARVIK_SCENARIO_DIR="${CMAKE_SOURCE_DIR}/scenarios")
  add_dependencies(check_recording_test tarvik-sim)
endif()
