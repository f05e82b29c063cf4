// The status-code router's registration protocol: a handler registered here
// receives every status code reported in DXE.
#pragma once

#include "uefi/Base.h"
#include "uefi/Protocol/StatusCode.h"

inline constexpr EFI_GUID gEfiRscHandlerProtocolGuid = EfiGuid("86212936-0E76-41C8-A03A-2AF2FC1C39E2");

// Registered at TPL_HIGH_LEVEL a handler runs inside the report; below that
// it runs later from an event, and Data points into the router's copy.
typedef EFI_STATUS(EFIAPI *EFI_RSC_HANDLER_CALLBACK)(EFI_STATUS_CODE_TYPE CodeType, EFI_STATUS_CODE_VALUE Value,
                                                      UINT32 Instance, const EFI_GUID *CallerId,
                                                      const EFI_STATUS_CODE_DATA *Data);

struct EFI_RSC_HANDLER_PROTOCOL {
  EFI_STATUS(EFIAPI *Register)(EFI_RSC_HANDLER_CALLBACK Callback, EFI_TPL Tpl);
  EFI_STATUS(EFIAPI *Unregister)(EFI_RSC_HANDLER_CALLBACK Callback);
};
static_assert(sizeof(EFI_RSC_HANDLER_PROTOCOL) == 16 && __builtin_offsetof(EFI_RSC_HANDLER_PROTOCOL, Unregister) == 8);
EFI_BIND_PROTOCOL_GUID(EFI_RSC_HANDLER_PROTOCOL, gEfiRscHandlerProtocolGuid);
