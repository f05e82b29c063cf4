// The service-binding shape every network service uses to create and destroy
// its child handles.
#pragma once

#include "uefi/Base.h"

struct EFI_SERVICE_BINDING_PROTOCOL {
  // ChildHandle in/out: NULL asks for a new handle, otherwise the protocol is
  // added to the handle given.
  EFI_STATUS(EFIAPI *CreateChild)(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
  EFI_STATUS(EFIAPI *DestroyChild)(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);
};
static_assert(sizeof(EFI_SERVICE_BINDING_PROTOCOL) == 16);
static_assert(__builtin_offsetof(EFI_SERVICE_BINDING_PROTOCOL, DestroyChild) == 8);
