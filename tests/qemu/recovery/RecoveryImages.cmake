# The EFI side of the recovery bench: the test platform driver loaded as the
# first Driver####, and the applications the flows boot. The build links every
# image as a boot-service driver; an application is a copy marked as one.
function(add_recovery_application NAME)
  add_efi_image(${NAME}Driver SOURCES ${ARGN} ${FWLIB_IMAGE_SOURCES})
  mark_efi_application(${NAME} ${NAME}Driver)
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
sign_efi_image(NextOption)
sign_efi_image(WinReStandIn)

# ---- The five flows -----------------------------------------------------------
# add_recovery_flow(<name> CONFIG <recovery.cfg lines>... [TIMEOUT <s>] [MANUAL]
#   [ARGS <more run_recovery.py options>...])
# One run: the test platform and KelvaneBootDxe as Driver0100/0101 (signed),
# "Next option" (signed) as the only Boot#### of the bench, the unsigned
# recovery image served at /RecoveryImage.efi, the platform's recovery.cfg and
# the run's CA next to the drivers; the checks are flow_<name>.expect.
function(add_recovery_flow NAME)
  cmake_parse_arguments(FLOW "MANUAL" "TIMEOUT" "CONFIG;ARGS" ${ARGN})
  if(NOT FLOW_TIMEOUT)
    set(FLOW_TIMEOUT 180)
  endif()
  set(config ${CMAKE_CURRENT_BINARY_DIR}/flow_${NAME}.cfg)
  list(JOIN FLOW_CONFIG "\n" lines)
  file(WRITE ${config} "${lines}\n")
  set(manual "")
  if(FLOW_MANUAL)
    set(manual MANUAL)
  endif()
  add_recovery_run(flow_${NAME} ${manual} TIMEOUT ${FLOW_TIMEOUT} ARGS
    --file RecoveryQemuPlatform.efi=${FW_SIGNED_IMAGE_DIR}/RecoveryQemuPlatform.efi
    --file KelvaneBootDxe.efi=${FW_SIGNED_IMAGE_DIR}/KelvaneBootDxe.efi
    --file NextOption.efi=${FW_SIGNED_IMAGE_DIR}/NextOption.efi
    --file recovery.cfg=${config} --file ca.der=@ca.der
    --driver RecoveryQemuPlatform.efi --driver KelvaneBootDxe.efi --boot "Next option=NextOption.efi"
    # The driver draws its controller nonces with RDRAND, which QEMU's default
    # CPU model lacks (an invalid opcode there).
    --qemu-arg=-cpu --qemu-arg=qemu64,+rdrand
    ${FLOW_ARGS}
    --expect-file ${CMAKE_CURRENT_SOURCE_DIR}/flow_${NAME}.expect)
endfunction()

set(recovery_uri "uri https://10.0.2.100/RecoveryImage.efi")

# 1. HTTPS recovery with Secure Boot suspended: the fetch suspends it and
#    resets; the next boot fetches, provisions the CA, creates the option that
#    OVMF boots over HTTPS; the unsigned image runs; the boot after restores
#    Secure Boot; the last one is clean.
add_recovery_flow(https CONFIG "request https" ${recovery_uri} "limit 6"
  ARGS --serve RecoveryImage.efi=${FW_IMAGE_DIR}/RecoveryImage.efi)

# 2. The server has no image: 404, the next option's ReadyToBoot resets warm,
#    Secure Boot comes back, then the clean-up.
add_recovery_flow(not_found CONFIG "request https" ${recovery_uri} "limit 6")
# 3. The server's certificate is signed by a CA the controller did not hand out.
add_recovery_flow(untrusted_server CONFIG "request https" ${recovery_uri} "limit 6"
  ARGS --server-ca untrusted --serve RecoveryImage.efi=${FW_IMAGE_DIR}/RecoveryImage.efi)
# 4. The request keeps Secure Boot on: OVMF refuses the unsigned image.
add_recovery_flow(keep_secure_boot CONFIG "request https-keep" ${recovery_uri} "limit 5"
  ARGS --serve RecoveryImage.efi=${FW_IMAGE_DIR}/RecoveryImage.efi)
# 5. Local recovery (WinRE) from a second volume with the Windows files.
set(winre_bcd ${CMAKE_CURRENT_BINARY_DIR}/flow_winre.BCD)
file(WRITE ${winre_bcd} "a stand-in boot configuration store\n")
add_recovery_flow(winre CONFIG "request winre" "optional RQ-WINRE-10" "limit 4"
  ARGS --file 1:EFI/Microsoft/Recovery/BCD=${winre_bcd}
       --file 1:EFI/Microsoft/Boot/bootmgfw.efi=${FW_SIGNED_IMAGE_DIR}/WinReStandIn.efi)
