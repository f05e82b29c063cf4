// The dynamic PCD database behind PCD_PROTOCOL and the PCD information
// protocols, with the EDK II DXE PCD driver's set rules. Declarations are part
// of the machine (they survive resets); values start from the declared ones at
// every boot. Every set attempt is logged, refusals included.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "uefi/Uefi.h"

namespace sim {

enum class PcdType { Uint8, Uint16, Uint32, Uint64, Bool, Pointer };

// Datum size of a fixed-width type (1, 2, 4, 8, 1); 0 for Pointer.
UINTN PcdTypeSize(PcdType Type);
const char *PcdTypeName(PcdType Type);  // "UINT8" ... "BOOLEAN", "VOID*"

class PcdDatabase {
 public:
  struct Token {
    UINTN Number;
    PcdType Type;
    UINTN MaximumSize;  // Pointer: the maximum; others: the datum size
    std::string Name;   // optional, reported by GetInfo
    UINT64 Value;       // fixed-width types
    std::vector<UINT8> Bytes;  // Pointer: MaximumSize bytes of storage
    UINTN Size;                // Pointer: current size
  };

  // Which set service a caller used.
  enum class Width { Set8, Set16, Set32, Set64, SetBool, SetPtr };

  struct SetAttempt {
    unsigned Boot;
    UINTN Token;
    Width Used;
    UINT64 Value;               // fixed-width sets
    std::vector<UINT8> Bytes;   // SetPtr: the bytes offered
    EFI_STATUS Status;
  };

  // Declares (or redeclares) a token with its type and initial value; token 0
  // is reserved and a PlatformFault.
  void Declare(UINTN Number, PcdType Type, UINT64 Value, const std::string &Name = {});
  void DeclarePtr(UINTN Number, UINTN MaximumSize, std::vector<UINT8> Value, const std::string &Name = {});
  bool IsDeclared(UINTN Number) const { return Tokens_.count(Number) != 0; }
  const Token *Find(UINTN Number) const;

  // The current value for tests (PlatformFault when undeclared or a pointer).
  UINT64 Value(UINTN Number) const;
  std::vector<UINT8> PtrValue(UINTN Number) const;  // current size bytes

  // Service behaviour. Get of an undeclared token or of another width is a
  // PlatformFault (undefined in real firmware). Set of another width:
  // EFI_INVALID_PARAMETER, value unchanged. SetPtr above the maximum:
  // EFI_INVALID_PARAMETER with *SizeOfBuffer = the maximum. Set-callbacks run
  // before the value is stored, with the new data and size.
  UINT64 Get(UINTN Number, UINTN Size) const;
  VOID *GetPtr(UINTN Number);
  UINTN GetSize(UINTN Number) const;
  EFI_STATUS Set(UINTN Number, Width Used, UINT64 Value);
  EFI_STATUS SetPtr(UINTN Number, UINTN *SizeOfBuffer, const VOID *Buffer);
  EFI_STATUS CallbackOnSet(UINTN Number, PCD_PROTOCOL_CALLBACK Callback);
  EFI_STATUS CancelCallback(UINTN Number, PCD_PROTOCOL_CALLBACK Callback);
  // Tokens in ascending order; 0 starts, EFI_NOT_FOUND (and 0) after the last.
  EFI_STATUS GetNextToken(UINTN *Number) const;
  EFI_STATUS GetInfo(UINTN Number, EFI_PCD_INFO *Info) const;

  void SetSku(UINTN Sku) { Sku_ = Sku; }
  UINTN Sku() const { return Sku_; }

  // Whether the platform installs PCD_PROTOCOL and the info protocols at all
  // (a platform without a PCD database); takes effect at the next boot.
  void SetProtocolInstalled(bool Installed) { Installed_ = Installed; }
  bool ProtocolInstalled() const { return Installed_; }

  const std::vector<SetAttempt> &Log() const { return Log_; }
  void ClearLog() { Log_.clear(); }

  // A new boot: values back to the declared ones, callbacks dropped, SKU 0.
  void Reset();
  void SetBoot(unsigned Boot) { Boot_ = Boot; }

 private:
  Token &Require(UINTN Number, const char *Operation);
  const Token &Require(UINTN Number, const char *Operation) const;

  std::map<UINTN, Token> Tokens_;
  std::map<UINTN, Token> Declared_;
  std::multimap<UINTN, PCD_PROTOCOL_CALLBACK> Callbacks_;
  std::vector<SetAttempt> Log_;
  UINTN Sku_ = 0;
  bool Installed_ = true;
  unsigned Boot_ = 0;
};

const char *PcdWidthName(PcdDatabase::Width Width);  // "Set8" ... "SetPtr"

// The protocol instances the platform installs; they serve the active
// platform's database. The GUID-qualified (Ex) members and GetNextTokenSpace
// are not simulated (a PlatformFault): this platform has one token space.
PCD_PROTOCOL *PcdProtocol();
EFI_GET_PCD_INFO_PROTOCOL *EfiGetPcdInfoProtocol();
GET_PCD_INFO_PROTOCOL *GetPcdInfoProtocol();

}  // namespace sim
