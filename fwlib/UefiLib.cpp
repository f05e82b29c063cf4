#include "fwlib/UefiLib.h"

#include "fwlib/MemoryAllocation.h"

namespace {

// The throw-away member of a signalled group needs a function, but has nothing to do.
VOID EFIAPI EmptyNotify(EFI_EVENT, VOID *) {}

}  // namespace

EFI_EVENT EfiCreateProtocolNotifyEvent(const EFI_GUID *ProtocolGuid, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                       VOID *NotifyContext, VOID **Registration) {
  if (ProtocolGuid == nullptr || NotifyFunction == nullptr || Registration == nullptr) return nullptr;
  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &Event))) return nullptr;
  if (EFI_ERROR(gBS->RegisterProtocolNotify(ProtocolGuid, Event, Registration))) {
    gBS->CloseEvent(Event);
    return nullptr;
  }
  // One initial run: the key already hands out the instances installed before.
  gBS->SignalEvent(Event);
  return Event;
}

EFI_STATUS EfiCreateEventReadyToBootEx(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                       EFI_EVENT *ReadyToBootEvent) {
  if (ReadyToBootEvent == nullptr) return EFI_INVALID_PARAMETER;
  // Event groups, and so ReadyToBoot, came with UEFI 2.0.
  if (gST->Hdr.Revision < EFI_2_00_SYSTEM_TABLE_REVISION) return EFI_UNSUPPORTED;
  // A member without a function of its own is still a member.
  return gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction != nullptr ? NotifyFunction : EmptyNotify,
                            NotifyContext, &gEfiEventReadyToBootGuid, ReadyToBootEvent);
}

EFI_STATUS EfiEventGroupSignal(const EFI_GUID *EventGroup) {
  if (EventGroup == nullptr) return EFI_INVALID_PARAMETER;
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EmptyNotify, nullptr, EventGroup, &Event);
  if (EFI_ERROR(Status)) return Status;
  Status = gBS->SignalEvent(Event);
  gBS->CloseEvent(Event);
  return Status;
}

EFI_STATUS GetVariable3(const CHAR16 *Name, const EFI_GUID *Guid, VOID **Value, UINTN *Size, UINT32 *Attr) {
  if (Name == nullptr || Guid == nullptr || Value == nullptr) return EFI_INVALID_PARAMETER;
  *Value = nullptr;
  if (Size != nullptr) *Size = 0;
  if (Attr != nullptr) *Attr = 0;
  UINTN DataSize = 0;
  EFI_STATUS Status = gRT->GetVariable(Name, Guid, nullptr, &DataSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  // One byte at least, so that an empty variable still gets a buffer to own.
  VOID *Data = AllocatePool(DataSize != 0 ? DataSize : 1);
  if (Data == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT32 Attributes = 0;
  Status = gRT->GetVariable(Name, Guid, &Attributes, &DataSize, Data);
  if (EFI_ERROR(Status)) {
    FreePool(Data);
    return Status;
  }
  *Value = Data;
  if (Size != nullptr) *Size = DataSize;
  if (Attr != nullptr) *Attr = Attributes;
  return EFI_SUCCESS;
}

EFI_STATUS GetVariable2(const CHAR16 *Name, const EFI_GUID *Guid, VOID **Value, UINTN *Size) {
  return GetVariable3(Name, Guid, Value, Size, nullptr);
}

EFI_STATUS GetEfiGlobalVariable2(const CHAR16 *Name, VOID **Value, UINTN *Size) {
  return GetVariable3(Name, &gEfiGlobalVariableGuid, Value, Size, nullptr);
}
