# The LPC room: readers of logic-analyzer recordings and the LPC decoder.
# It knows nothing of the module or the simulator; tarvik-sim links it, and
# its tests (tests/lpc) link nothing else of the project.
set(TARVIK_LPC_DIR ${CMAKE_SOURCE_DIR}/Tools/lpc)
file(GLOB TARVIK_LPC_SOURCES CONFIGURE_DEPENDS ${TARVIK_LPC_DIR}/*.cpp)
# The waveform writer puts session files together with libzip.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)

function(tarvik_lpc_library suffix setup)
  add_library(tarvik_lpc${suffix} STATIC ${TARVIK_LPC_SOURCES})
  target_include_directories(tarvik_lpc${suffix} PUBLIC ${CMAKE_SOURCE_DIR}/Tools)
  target_link_libraries(tarvik_lpc${suffix} PUBLIC PkgConfig::LIBZIP)
  cmake_language(CALL ${setup} tarvik_lpc${suffix})
endfunction()

tarvik_lpc_library("" tarvik_host_target)
if(TARVIK_SANITIZE)
  tarvik_lpc_library(_plain tarvik_plain_target)
else()
  add_library(tarvik_lpc_plain ALIAS tarvik_lpc)
endif()
