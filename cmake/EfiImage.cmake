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

# ---- Packaging for EDK II platforms ------------------------------------------
# add_edk2_module(<name> INF <binary module INF> DEPEX <dependency expression>)
#   puts the binary module of image <name> into edk2/<name>/ of the build
#   folder: the INF, <name>.efi and <name>.depex (the expression compiled by
#   tools/fvpack); target <name>_edk2.
# add_firmware_volume(<file> MODULES <name>...)
#   writes the firmware volume edk2/<file> (or <file>, when absolute) with one DRIVER file per module of
#   add_edk2_module (or an absolute path of a binary module INF, made by
#   TARGETS); target <file without extension>_fv.
#
# Images in edk2/ are unsigned unless the integrator names a key:
# -DFW_SIGNING_KEY=<PEM private key> -DFW_SIGNING_CERT=<PEM certificate> signs
# them with sbsign.
set(FW_SIGNING_KEY "" CACHE FILEPATH "Private key (PEM) that signs the images of edk2/ (empty: unsigned)")
set(FW_SIGNING_CERT "" CACHE FILEPATH "Certificate (PEM) of FW_SIGNING_KEY")
set(FW_EDK2_DIR ${PROJECT_BINARY_DIR}/edk2)
set(FW_FVPACK ${PROJECT_SOURCE_DIR}/tools/fvpack/fvpack.py)
if(FW_BUILD_IMAGES)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
endif()
if(FW_BUILD_IMAGES AND FW_SIGNING_KEY)
  find_program(FW_SBSIGN NAMES sbsign)
  if(NOT FW_SIGNING_CERT OR NOT FW_SBSIGN)
    message(FATAL_ERROR "FW_SIGNING_KEY needs FW_SIGNING_CERT and sbsign (Debian package sbsigntool)")
  endif()
endif()

function(add_edk2_module NAME)
  if(NOT FW_BUILD_IMAGES)
    return()
  endif()
  cmake_parse_arguments(MOD "" "INF;DEPEX" "" ${ARGN})
  get_filename_component(inf ${MOD_INF} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(depex ${MOD_DEPEX} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(dir ${FW_EDK2_DIR}/${NAME})
  set(image ${FW_IMAGE_DIR}/${NAME}.efi)
  set(sign "")
  set(sign_inputs "")
  if(FW_SIGNING_KEY)
    set(sign --key ${FW_SIGNING_KEY} --cert ${FW_SIGNING_CERT} --sbsign ${FW_SBSIGN})
    set(sign_inputs ${FW_SIGNING_KEY} ${FW_SIGNING_CERT})
  endif()
  get_filename_component(inf_name ${inf} NAME)
  add_custom_command(
    OUTPUT ${dir}/${inf_name} ${dir}/${NAME}.efi ${dir}/${NAME}.depex
    COMMAND ${Python3_EXECUTABLE} ${FW_FVPACK} module ${inf} ${image} ${depex} ${dir} ${sign}
    DEPENDS ${inf} ${depex} ${image} ${FW_FVPACK} ${sign_inputs}
    COMMENT "EDK II module edk2/${NAME}"
    VERBATIM)
  add_custom_target(${NAME}_edk2 ALL DEPENDS ${dir}/${inf_name} ${dir}/${NAME}.efi ${dir}/${NAME}.depex)
  if(TARGET ${NAME}_efi)
    add_dependencies(${NAME}_edk2 ${NAME}_efi)
  endif()
endfunction()

function(add_firmware_volume FILE)
  if(NOT FW_BUILD_IMAGES)
    return()
  endif()
  cmake_parse_arguments(FV "" "" "MODULES;TARGETS" ${ARGN})
  set(infs "")
  set(inputs "")
  set(targets ${FV_TARGETS})
  foreach(module IN LISTS FV_MODULES)
    if(IS_ABSOLUTE ${module})
      list(APPEND infs ${module})
      list(APPEND inputs ${module})
    else()
      list(APPEND infs ${FW_EDK2_DIR}/${module}/${module}.inf)
      list(APPEND inputs ${FW_EDK2_DIR}/${module}/${module}.inf ${FW_EDK2_DIR}/${module}/${module}.efi
                         ${FW_EDK2_DIR}/${module}/${module}.depex)
      list(APPEND targets ${module}_edk2)
    endif()
  endforeach()
  if(IS_ABSOLUTE ${FILE})
    set(out ${FILE})
  else()
    set(out ${FW_EDK2_DIR}/${FILE})
  endif()
  get_filename_component(stem ${FILE} NAME_WE)
  file(RELATIVE_PATH shown ${PROJECT_BINARY_DIR} ${out})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${Python3_EXECUTABLE} ${FW_FVPACK} volume ${out} ${infs}
    DEPENDS ${inputs} ${FW_FVPACK}
    COMMENT "Firmware volume ${shown}"
    VERBATIM)
  add_custom_target(${stem}_fv ALL DEPENDS ${out})
  if(targets)
    add_dependencies(${stem}_fv ${targets})
  endif()
endfunction()
