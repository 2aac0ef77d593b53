# The module under a real PEI Foundation: Debian's IA32 OVMF booted in QEMU.
#   qemu.ovmf_boot    (label qemu) inserts TarvikPeim.ffs both ways, boots
#                     both and the unmodified firmware, compares the module's
#                     port accesses with tarvik-sim's prediction.
#   ovmf.insert       (label ovmf) the insertion tool's results and errors.
#   ovmf.boot_inputs  (label ovmf) the boot tool's refusals of bad input, and
#                     its reason when QEMU itself refuses the firmware.

# The prediction is tarvik-sim's: `tarvik-sim boot --board qemu-q35 --format json`.
set(TARVIK_QEMU_TEST_ENV
  TARVIK_IMAGE_DIR=${TARVIK_IMAGE_DIR}
  TARVIK_SOURCE_DIR=${CMAKE_SOURCE_DIR}
  TARVIK_SIM=$<TARGET_FILE:tarvik-sim-test>)

add_test(NAME qemu.ovmf_boot
  COMMAND ${TARVIK_PYTHON} -B ${CMAKE_SOURCE_DIR}/tests/qemu/ovmf_boot_test.py)
# Exit 77 means a tool or the firmware is missing: CTest shows it as skipped,
# never as passed.
set_tests_properties(qemu.ovmf_boot PROPERTIES
  LABELS qemu TIMEOUT 900 SKIP_RETURN_CODE 77 ENVIRONMENT "${TARVIK_QEMU_TEST_ENV}")

add_test(NAME ovmf.insert
  COMMAND ${TARVIK_PYTHON} -B ${CMAKE_SOURCE_DIR}/tests/qemu/ovmf_insert_test.py)
set_tests_properties(ovmf.insert PROPERTIES
  LABELS ovmf TIMEOUT 600 SKIP_RETURN_CODE 77 ENVIRONMENT "${TARVIK_QEMU_TEST_ENV}")

add_test(NAME ovmf.boot_inputs
  COMMAND ${TARVIK_PYTHON} -B ${CMAKE_SOURCE_DIR}/tests/qemu/ovmf_boot_inputs_test.py)
set_tests_properties(ovmf.boot_inputs PROPERTIES
  LABELS ovmf TIMEOUT 300 SKIP_RETURN_CODE 77 ENVIRONMENT "${TARVIK_QEMU_TEST_ENV}")
