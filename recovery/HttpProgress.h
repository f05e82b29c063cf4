// Following the recovery boot once it starts: the HTTP boot driver's progress
// callback and the HTTP driver's event callback (bound to the recovery
// option's load-file handle), the status-code handler that turns the boot
// manager's load and start failures into failure events, and the
// ReadyToBoot and ExitBootServices handlers around them.
#pragma once

#include "uefi/Base.h"
#include "uefi/DevicePath.h"
#include "uefi/Protocol/HttpBootCallback.h"
#include "uefi/Protocol/HttpCallback.h"
#include "uefi/Protocol/ReportStatusCodeHandler.h"
#include "uefi/Protocol/StatusCode.h"

namespace recovery {

// Console progress of the download; always EFI_SUCCESS, so it never stops the boot.
EFI_STATUS EFIAPI HttpBootProgressCallback(EFI_HTTP_BOOT_CALLBACK_PROTOCOL *This,
                                           EFI_HTTP_BOOT_CALLBACK_DATA_TYPE DataType, BOOLEAN Received,
                                           UINT32 DataLength, VOID *Data);

// DNS, TLS and session outcomes as events.
VOID EFIAPI HttpEventCallback(EDKII_HTTP_CALLBACK_PROTOCOL *This, EDKII_HTTP_CALLBACK_EVENT Event,
                              EFI_STATUS EventStatus);

// Installs the two callbacks: the progress callback on the first load-file
// handle whose path matches the recovery target's, the event callback on a
// handle of its own.
VOID BindHttpCallbacks();
// Uninstalls what BindHttpCallbacks installed.
VOID UnbindHttpCallbacks();

// The node walk that matches a load-file handle's path (HandlePath) with the
// target's (TargetPath): hardware and MAC nodes equal byte for byte; IPv4,
// IPv6 and URI nodes of the same sub-type equal whatever they hold; DNS
// nodes stepped over. Each path is walked within its own MaxSize bytes: a
// node shorter than its header or running past them ends the walk as no match.
bool HttpBootPathMatches(const EFI_DEVICE_PATH_PROTOCOL *HandlePath, UINTN HandleMaxSize,
                         const EFI_DEVICE_PATH_PROTOCOL *TargetPath, UINTN TargetMaxSize);

// The boot manager's load-error and start-failure reports as failure events,
// read from its EFI_RETURN_STATUS_EXTENDED_DATA (a record of another shape, or
// none, sends nothing). EFI_UNSUPPORTED for any report but a DXE boot-service
// driver error code, else EFI_SUCCESS.
EFI_STATUS EFIAPI BootFailureStatusHandler(EFI_STATUS_CODE_TYPE CodeType, EFI_STATUS_CODE_VALUE Value,
                                           UINT32 Instance, const EFI_GUID *CallerId,
                                           const EFI_STATUS_CODE_DATA *Data);

// Registered by the option's creation: ReadyToBoot at TPL_CALLBACK,
// ExitBootServices at TPL_NOTIFY, no context.
VOID EFIAPI RecoveryReadyToBootNotify(EFI_EVENT Event, VOID *Context);
VOID EFIAPI RecoveryExitBootServicesNotify(EFI_EVENT Event, VOID *Context);

}  // namespace recovery
