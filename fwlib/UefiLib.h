// Protocol, event and variable helpers over gBS and gRT (EDK II UefiLib).
#pragma once

#include "fwlib/Globals.h"
#include "uefi/Uefi.h"

namespace fwlib {

// Locates the first instance of protocol P (GUID bound to the type).
// Statuses: those of gBS->LocateProtocol (EFI_NOT_FOUND, EFI_INVALID_PARAMETER).
template <class P>
EFI_STATUS LocateProtocol(P **Interface) {
  if (Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  return gBS->LocateProtocol(&kProtocolGuid<P>, nullptr, reinterpret_cast<VOID **>(Interface));
}

// Protocol P on Handle. Statuses: those of gBS->HandleProtocol.
template <class P>
EFI_STATUS HandleProtocol(EFI_HANDLE Handle, P **Interface) {
  if (Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  return gBS->HandleProtocol(Handle, &kProtocolGuid<P>, reinterpret_cast<VOID **>(Interface));
}

}  // namespace fwlib

// Creates an EVT_NOTIFY_SIGNAL event that runs NotifyFunction whenever
// ProtocolGuid is installed or reinstalled, registers it (*Registration gets
// the key that LocateProtocol/LocateHandle take for ByRegisterNotify) and
// signals it once, so the function also runs for instances installed before.
// The key hands out every instance once, those installed before the
// registration included (the first run gets them), then each one installed or
// reinstalled later. Returns the event, or NULL when it could not be created
// or registered (nothing is left behind).
EFI_EVENT EfiCreateProtocolNotifyEvent(const EFI_GUID *ProtocolGuid, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                       VOID *NotifyContext, VOID **Registration);

// Creates an event in the ReadyToBoot group (NotifyFunction optional: a
// member that does nothing). Statuses: those of gBS->CreateEventEx;
// EFI_INVALID_PARAMETER for a NULL ReadyToBootEvent; EFI_UNSUPPORTED below a
// UEFI 2.0 system table.
EFI_STATUS EfiCreateEventReadyToBootEx(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                       EFI_EVENT *ReadyToBootEvent);

// Signals every member of the event group EventGroup: creates a throw-away
// member, signals it and closes it. Statuses: those of CreateEventEx and
// SignalEvent.
EFI_STATUS EfiEventGroupSignal(const EFI_GUID *EventGroup);

// Reads a variable into a new pool buffer (*Value; *Size, optional, gets its
// size); the caller frees it.
// On failure *Value is NULL and *Size 0. Statuses: EFI_SUCCESS; those of
// gRT->GetVariable (EFI_NOT_FOUND...); EFI_OUT_OF_RESOURCES; EFI_INVALID_PARAMETER
// for NULL Name, Guid or Value.
EFI_STATUS GetVariable2(const CHAR16 *Name, const EFI_GUID *Guid, VOID **Value, UINTN *Size);

// GetVariable2 that also returns the variable's attributes (Attr optional).
EFI_STATUS GetVariable3(const CHAR16 *Name, const EFI_GUID *Guid, VOID **Value, UINTN *Size, UINT32 *Attr);

// GetVariable2 in the EFI_GLOBAL_VARIABLE namespace.
EFI_STATUS GetEfiGlobalVariable2(const CHAR16 *Name, VOID **Value, UINTN *Size);
