# The module built from source inside a stock EDK II tree (ctest -L edk2):
#   edk2.source_build  builds BaseTools' C tools once per build tree, builds
#                      TarvikDebugPkg.dsc with GCC and CLANGPDB into a volume
#                      by the PEIM rule with Align = Auto, and the binary INF
#                      into another, boots each module file right after the
#                      PEI core of Debian's IA32 OVMF, and checks the boot's
#                      trace with `tarvik-sim check --image` of its image.
#
# The EDK II snapshot (edk2-<commit>.tar.xz) is looked for in TARVIK_EDK2_DIR,
# by default the shared folder beside the clone. Without it the test reports
# itself as skipped and says what it needs.

set(_edk2_default ${CMAKE_SOURCE_DIR}/../shared/edk2)
foreach(_candidate ${CMAKE_SOURCE_DIR}/../shared/edk2 ${CMAKE_SOURCE_DIR}/../../shared/edk2)
  file(GLOB _snapshot ${_candidate}/edk2-*.tar.xz)
  if(_snapshot)
    set(_edk2_default ${_candidate})
    break()
  endif()
endforeach()
get_filename_component(_edk2_default ${_edk2_default} ABSOLUTE)
set(TARVIK_EDK2_DIR ${_edk2_default} CACHE PATH
  "Folder holding the EDK II snapshot edk2-<commit>.tar.xz that the source-build test builds in")

add_test(NAME edk2.source_build
  COMMAND ${TARVIK_PYTHON} -B ${CMAKE_SOURCE_DIR}/tests/edk2/source_build_test.py)
# Exit 77: no snapshot, or a tool missing; CTest shows it as skipped.
set_tests_properties(edk2.source_build PROPERTIES
  LABELS edk2 TIMEOUT 1200 SKIP_RETURN_CODE 77
  ENVIRONMENT "TARVIK_EDK2_DIR=${TARVIK_EDK2_DIR};TARVIK_IMAGE_DIR=${TARVIK_IMAGE_DIR};TARVIK_EDK2_HOST=${CMAKE_BINARY_DIR}/edk2-host;TARVIK_SOURCE_DIR=${CMAKE_SOURCE_DIR};TARVIK_SIM=$<TARGET_FILE:tarvik-sim-test>")
