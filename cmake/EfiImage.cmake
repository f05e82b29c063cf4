# add_efi_image(<name> SOURCES <files...> [ENTRY <symbol>])
#
# Compiles the sources freestanding with clang++ for x86_64-unknown-windows
# and links a PE32+ boot-service driver with lld-link. The host compiler does
# not matter: the image has its own toolchain, driven by custom commands.
#
# What keeps an image small (every image of the build gets it):
# - each function and object in a section of its own, link-time optimisation
#   (the objects are LLVM bitcode, lld-link generates the code of the whole
#   image at once) and /opt:ref /opt:icf: code and data no entry point reaches
#   stay out, identical functions are kept once;
# - -Oz, except for the sources of FW_IMAGE_SPEED_SOURCES (-Os);
# - /filealign:32 (EDK II's X64 release link, OVMF's own drivers use 64) with
#   the default 4 KiB section alignment, so that the firmware can still give
#   each section its own page attributes.
find_program(FW_CLANGXX NAMES clang++ clang++-14)
find_program(FW_LLD_LINK NAMES lld-link lld-link-14)
find_program(FW_READOBJ NAMES llvm-readobj llvm-readobj-14)

if(FW_BUILD_IMAGES AND (NOT FW_CLANGXX OR NOT FW_LLD_LINK))
  message(FATAL_ERROR "EFI images need clang++ and lld-link (Debian packages clang and lld)")
endif()

set(FW_IMAGE_CXXFLAGS
  --target=x86_64-unknown-windows -std=c++20
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -mno-red-zone -fno-stack-protector -mno-stack-arg-probe
  -ffunction-sections -fdata-sections -flto
  -g0 -Wall -Wextra -Werror -Wno-missing-field-initializers
  -I${PROJECT_SOURCE_DIR})
set(FW_IMAGE_OPT_SIZE -Oz)
set(FW_IMAGE_OPT_SPEED -Os)

# Sources on a measured path that -Oz makes slower than -Os (instructions of
# our own code per call, counted with callgrind on the benchmarks of
# tests/hotplug and tests/recovery built with clang): at -Oz the padding of a
# downstream port that misses the cache walks the topology 60 % slower, and a
# chunk whose progress line is printed costs 6 % more (the formatter, and the
# print templates instantiated in the progress callback's source). With these
# three at -Os and the rest at -Oz, every measured case costs as much as at
# -Os or less.
set(FW_IMAGE_SPEED_SOURCES
  ${PROJECT_SOURCE_DIR}/hotplug/PciTopology.cpp
  ${PROJECT_SOURCE_DIR}/fwlib/Print.cpp
  ${PROJECT_SOURCE_DIR}/recovery/HttpProgress.cpp)

set(FW_IMAGES "" CACHE INTERNAL "EFI images of this build")
set(FW_IMAGE_DIR ${PROJECT_BINARY_DIR}/images)

function(add_efi_image NAME)
  if(NOT FW_BUILD_IMAGES)
    return()
  endif()
  cmake_parse_arguments(IMG "" "ENTRY" "SOURCES" ${ARGN})
  if(NOT IMG_ENTRY)
    set(IMG_ENTRY EfiMain)
  endif()
  set(objects "")
  foreach(src IN LISTS IMG_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(REPLACE "/" "_" objname ${rel})
    set(obj ${PROJECT_BINARY_DIR}/efi-obj/${NAME}/${objname}.obj)
    set(opt ${FW_IMAGE_OPT_SIZE})
    if(abs IN_LIST FW_IMAGE_SPEED_SOURCES)
      set(opt ${FW_IMAGE_OPT_SPEED})
    endif()
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/efi-obj/${NAME}
      COMMAND ${FW_CLANGXX} ${FW_IMAGE_CXXFLAGS} ${opt} -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "EFI ${NAME}: ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(out ${FW_IMAGE_DIR}/${NAME}.efi)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${FW_IMAGE_DIR}
    COMMAND ${FW_LLD_LINK} /nologo /subsystem:efi_boot_service_driver /nodefaultlib
            /entry:${IMG_ENTRY} /dll /implib:${PROJECT_BINARY_DIR}/efi-obj/${NAME}/${NAME}.lib /debug:none /opt:ref /opt:icf /filealign:32
            /out:${out} ${objects}
    DEPENDS ${objects}
    COMMENT "EFI ${NAME}.efi"
    VERBATIM)
  add_custom_target(${NAME}_efi ALL DEPENDS ${out})
  set(FW_IMAGES ${FW_IMAGES} ${out} CACHE INTERNAL "EFI images of this build")
endfunction()
