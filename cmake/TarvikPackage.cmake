# Packs the IA32 image for firmware integrators, next to TarvikPeim.efi:
#   TarvikPeim.depex     PEI dependency expression (TRUE, END)
#   TarvikPeim.ui        user-interface name, UTF-16LE
#   TarvikPeim.te        TE form of the image, for execution in place
#   TarvikPeim.ffs       PEIM file: dependency, [raw filler], PE32, UI
#   TarvikPeim-te.ffs    the same with a TE section
#   TarvikPeimBinary.inf binary-module description of the files above
#   TarvikPeimTeBinary.inf the same with the TE image

set(TARVIK_MODULE_INF ${PKG}/TarvikPeim/TarvikPeim.inf)
set(TARVIK_BINARY_INF ${PKG}/TarvikPeim/TarvikPeimBinary.inf)
set(TARVIK_TE_BINARY_INF ${PKG}/TarvikPeim/TarvikPeimTeBinary.inf)
set(TARVIK_FFS_TOOLS
  ${CMAKE_SOURCE_DIR}/Tools/ffs/mkffs.py
  ${CMAKE_SOURCE_DIR}/Tools/ffs/imagefile.py
  ${CMAKE_SOURCE_DIR}/Tools/ffs/pi.py
  ${CMAKE_SOURCE_DIR}/Tools/ffs/te.py
  ${CMAKE_SOURCE_DIR}/Tools/ffs/inf.py)
set(TARVIK_PACKAGE_OUTPUTS
  ${TARVIK_IMAGE_DIR}/TarvikPeim.depex
  ${TARVIK_IMAGE_DIR}/TarvikPeim.ui
  ${TARVIK_IMAGE_DIR}/TarvikPeim.te
  ${TARVIK_IMAGE_DIR}/TarvikPeim.ffs
  ${TARVIK_IMAGE_DIR}/TarvikPeim-te.ffs)

add_custom_command(
  OUTPUT ${TARVIK_PACKAGE_OUTPUTS} ${TARVIK_IMAGE_DIR}/TarvikPeimBinary.inf
    ${TARVIK_IMAGE_DIR}/TarvikPeimTeBinary.inf
  COMMAND ${TARVIK_PYTHON} -B ${CMAKE_SOURCE_DIR}/Tools/ffs/mkffs.py
    --inf ${TARVIK_MODULE_INF} --efi ${TARVIK_IMAGE} --out-dir ${TARVIK_IMAGE_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${TARVIK_BINARY_INF} ${TARVIK_IMAGE_DIR}/TarvikPeimBinary.inf
  COMMAND ${CMAKE_COMMAND} -E copy ${TARVIK_TE_BINARY_INF} ${TARVIK_IMAGE_DIR}/TarvikPeimTeBinary.inf
  DEPENDS ${TARVIK_IMAGE} ${TARVIK_MODULE_INF} ${TARVIK_BINARY_INF} ${TARVIK_TE_BINARY_INF}
    ${TARVIK_FFS_TOOLS}
  COMMENT "Packing the IA32 image into FFS files"
  VERBATIM)
add_custom_target(tarvik_package ALL
  DEPENDS ${TARVIK_PACKAGE_OUTPUTS} ${TARVIK_IMAGE_DIR}/TarvikPeimBinary.inf
    ${TARVIK_IMAGE_DIR}/TarvikPeimTeBinary.inf)

add_dependencies(size-report tarvik_package)

# Checked by an independent parser (UEFIExtract) and against the tree.
set(TARVIK_PACKAGE_TEST_ENV
  TARVIK_IMAGE_DIR=${TARVIK_IMAGE_DIR}
  TARVIK_SOURCE_DIR=${CMAKE_SOURCE_DIR})
foreach(test description_rules ffs_volume image_headers package_files pi_format rebase tool_help)
  add_test(NAME package.${test}
    COMMAND ${TARVIK_PYTHON} -B ${CMAKE_SOURCE_DIR}/tests/package/${test}_test.py)
  set_tests_properties(package.${test} PROPERTIES
    LABELS package ENVIRONMENT "${TARVIK_PACKAGE_TEST_ENV}")
endforeach()

# The same sources give the same bytes: the build's own commands run again,
# twice, into fresh folders (it replays Ninja's commands; exit 77 otherwise).
add_test(NAME package.reproducible_image
  COMMAND ${TARVIK_PYTHON} -B ${CMAKE_SOURCE_DIR}/tests/package/reproducible_image_test.py)
set_tests_properties(package.reproducible_image PROPERTIES
  LABELS package SKIP_RETURN_CODE 77
  ENVIRONMENT "TARVIK_IMAGE_DIR=${TARVIK_IMAGE_DIR};TARVIK_BUILD_DIR=${CMAKE_BINARY_DIR};TARVIK_NINJA=${CMAKE_MAKE_PROGRAM}")
