# Builds build/image/TarvikPeim.efi: a PE32 (i386, EFI boot service driver)
# with base relocations, no imports and section alignment = file alignment.

find_program(TARVIK_CLANG NAMES clang++-14 clang++ REQUIRED)
find_program(TARVIK_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)
find_program(TARVIK_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

set(TARVIK_IMAGE_DIR ${CMAKE_BINARY_DIR}/image)
file(MAKE_DIRECTORY ${TARVIK_IMAGE_DIR})

set(TARVIK_IMAGE_CFLAGS
  --target=i686-pc-windows-msvc -std=c++17
  -ffreestanding -nostdlib -nostdinc++ -fno-builtin
  -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-threadsafe-statics -fno-stack-protector -fno-jump-tables
  -mno-sse -mno-sse2 -mno-mmx -mno-80387 -msoft-float
  # Size first: minimal-size code, arguments in registers inside the image,
  # and link-time optimisation across the module's files.
  -Oz -mregparm=3 -flto -ffunction-sections -fdata-sections
  -Wall -Wextra -Werror
  -I${PKG}/Include -I${PKG})

file(GLOB TARVIK_IMAGE_SOURCES CONFIGURE_DEPENDS
  ${PKG}/TarvikPeim/*.cpp
  ${PKG}/Library/PlatformAccess/*.cpp
  ${PKG}/Library/PlatformAccess/Ia32/*.cpp
  ${PKG}/Library/PchSupport/*.cpp)

set(TARVIK_IMAGE_OBJECTS)
foreach(src ${TARVIK_IMAGE_SOURCES})
  file(RELATIVE_PATH rel ${PKG} ${src})
  string(REPLACE "/" "_" objname ${rel})
  set(obj ${TARVIK_IMAGE_DIR}/obj/${objname}.obj)
  add_custom_command(
    OUTPUT ${obj}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TARVIK_IMAGE_DIR}/obj
    COMMAND ${TARVIK_CLANG} ${TARVIK_IMAGE_CFLAGS} -MD -MF ${obj}.d -c ${src} -o ${obj}
    DEPENDS ${src}
    DEPFILE ${obj}.d
    COMMENT "IA32 ${rel}"
    VERBATIM)
  list(APPEND TARVIK_IMAGE_OBJECTS ${obj})
endforeach()

set(TARVIK_IMAGE ${TARVIK_IMAGE_DIR}/TarvikPeim.efi)
set(TARVIK_IMAGE_MAP ${TARVIK_IMAGE_DIR}/TarvikPeim.map)
# The linker's own output; the shipped image is the same with the DOS stub
# and the unused data directories taken out of its headers.
set(TARVIK_LINKED_IMAGE ${TARVIK_IMAGE_DIR}/obj/TarvikPeim.linked.efi)
set(TARVIK_LINKED_MAP ${TARVIK_IMAGE_DIR}/obj/TarvikPeim.linked.map)
add_custom_command(
  OUTPUT ${TARVIK_IMAGE} ${TARVIK_IMAGE_MAP}
  # lld_link.py drops lld-link's one warning that does not apply here.
  COMMAND ${TARVIK_PYTHON} -B ${CMAKE_SOURCE_DIR}/Tools/image/lld_link.py ${TARVIK_LLD_LINK}
    /nologo /subsystem:efi_boot_service_driver /entry:TarvikPeimEntry
    /nodefaultlib /filealign:32 /align:32 /base:0 /fixed:no /dynamicbase
    /opt:ref /opt:icf /merge:.rdata=.text /merge:.bss=.data
    /debug:none /map:${TARVIK_LINKED_MAP} /out:${TARVIK_LINKED_IMAGE}
    ${TARVIK_IMAGE_OBJECTS}
  COMMAND ${TARVIK_PYTHON} ${CMAKE_SOURCE_DIR}/Tools/image/compact_headers.py
    ${TARVIK_LINKED_IMAGE} ${TARVIK_LINKED_MAP} ${TARVIK_IMAGE} ${TARVIK_IMAGE_MAP}
  COMMAND ${TARVIK_PYTHON} ${CMAKE_SOURCE_DIR}/Tools/image/check_image.py
    ${TARVIK_IMAGE} ${TARVIK_IMAGE_MAP}
  DEPENDS ${TARVIK_IMAGE_OBJECTS} ${CMAKE_SOURCE_DIR}/Tools/image/check_image.py
    ${CMAKE_SOURCE_DIR}/Tools/image/lld_link.py
    ${CMAKE_SOURCE_DIR}/Tools/image/compact_headers.py
  COMMENT "Linking and checking the IA32 image"
  VERBATIM)
add_custom_target(tarvik_image ALL DEPENDS ${TARVIK_IMAGE})

add_custom_target(size-report
  COMMAND ${TARVIK_PYTHON} ${CMAKE_SOURCE_DIR}/Tools/image/check_image.py --report
    ${TARVIK_IMAGE} ${TARVIK_IMAGE_MAP}
  COMMAND ${TARVIK_PYTHON} -B ${CMAKE_SOURCE_DIR}/Tools/ffs/size_report.py ${TARVIK_IMAGE_DIR}
  DEPENDS tarvik_image
  USES_TERMINAL)
