# The EFI side of the recovery bench: the test platform driver loaded as the
# first Driver####, and the applications the flows boot. The build links every
# image as a boot-service driver; an application is a copy marked as one.
function(add_recovery_application NAME)
  add_efi_image(${NAME}Driver SOURCES ${ARGN} ${FWLIB_IMAGE_SOURCES})
  set(app ${FW_IMAGE_DIR}/${NAME}.efi)
  add_custom_command(
    OUTPUT ${app}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/../facts/mark_application.py
            ${FW_IMAGE_DIR}/${NAME}Driver.efi ${app}
    DEPENDS ${FW_IMAGE_DIR}/${NAME}Driver.efi ${CMAKE_CURRENT_SOURCE_DIR}/../facts/mark_application.py
    COMMENT "EFI ${NAME}.efi (application)"
    VERBATIM)
  add_custom_target(${NAME}_efi ALL DEPENDS ${app})
endfunction()

add_efi_image(RecoveryQemuPlatform SOURCES RecoveryQemuPlatform.cpp ${FWLIB_IMAGE_SOURCES})
# Served over HTTPS and left unsigned.
add_recovery_application(RecoveryImage RecoveryImage.cpp)
# Signed by the bench: the option after the recovery option, and the local
# recovery volume's Windows boot manager.
add_recovery_application(NextOption NextOption.cpp)
add_recovery_application(WinReStandIn WinReStandIn.cpp)
sign_efi_image(RecoveryQemuPlatform)
sign_efi_image(KelvaneBootDxe)
sign_efi_image(NextOption SOURCE ${FW_IMAGE_DIR}/NextOption.efi TARGETS NextOption_efi)
sign_efi_image(WinReStandIn SOURCE ${FW_IMAGE_DIR}/WinReStandIn.efi TARGETS WinReStandIn_efi)
