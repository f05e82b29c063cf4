/*
 * Captures what is written through two simulated UEFI text outputs and tracks the cursor and
 * attribute a real console would report. The constructor gives both outputs the same function
 * table, and callers reach these functions through the protocol pointers. The output functions
 * first turn This back into its Output with Self, which faults once the owner is marked as ended,
 * and then update that output's Mode. OutputString also appends to Text, which the UTF-8 getters
 * convert later. Clear readies the same object for another boot.
 */
#include "sim/Console.h"

#include "sim/Faults.h"
#include "sim/Text.h"

namespace sim {

namespace {

constexpr INT32 kColumns = 80;
constexpr INT32 kRows = 25;
constexpr UINTN kTextLimit = 0x100000;  // characters; bounds the walk of a driver's string

// Member goes into the fault message only. The NULL test has to come first, because Owner is read
// through This.
ConsoleCapture::Output &Self(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const char *Member) {
  if (This == nullptr) Fault(std::string("EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL.") + Member + " called with a NULL This");
  auto &Out = *reinterpret_cast<ConsoleCapture::Output *>(This);
  if (Out.Owner->Ended())
    Fault(std::string(Out.Name) + "." + Member + " called after ExitBootServices");
  return Out;
}

// Puts mode, attribute and cursor position back, but leaves CursorVisible and the captured Text
// alone.
EFI_STATUS EFIAPI OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN) {
  auto &Out = Self(This, "Reset");
  Out.Mode.Mode = 0;
  Out.Mode.Attribute = 0x07;
  Out.Mode.CursorColumn = 0;
  Out.Mode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
  auto &Out = Self(This, "OutputString");
  if (String == nullptr) return EFI_INVALID_PARAMETER;
  UINTN N = 0;
  while (String[N] != 0) {
    // The terminator must lie within the first 0x100000 characters, so the longest accepted string
    // has 0xFFFFF. A fault comes before anything is appended.
    if (++N == kTextLimit) Fault(std::string(Out.Name) + ".OutputString: string not terminated within 1 Mi characters");
  }
  // The capture keeps control characters as written; the loop below affects just the cursor.
  Out.Text.append(String, N);
  for (UINTN I = 0; I < N; ++I) {
    CHAR16 C = String[I];
    if (C == u'\r') {
      Out.Mode.CursorColumn = 0;
    } else if (C == u'\n') {
      // A line feed keeps the column. On row 24 the row stays put, as on a screen that scrolls.
      if (Out.Mode.CursorRow < kRows - 1) ++Out.Mode.CursorRow;
    } else if (C == u'\b') {
      if (Out.Mode.CursorColumn > 0) --Out.Mode.CursorColumn;
    } else if (++Out.Mode.CursorColumn == kColumns) {
      // Wrapping happens at once: 80 printable characters from column 0 of row 0 leave the cursor
      // at column 0 of row 1, and a CR LF after them moves it to row 2.
      Out.Mode.CursorColumn = 0;
      if (Out.Mode.CursorRow < kRows - 1) ++Out.Mode.CursorRow;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
  // Called for its checks alone; the result is not needed.
  Self(This, "TestString");
  return String == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns, UINTN *Rows) {
  Self(This, "QueryMode");
  if (Columns == nullptr || Rows == nullptr) return EFI_INVALID_PARAMETER;
  if (ModeNumber != 0) return EFI_UNSUPPORTED;
  *Columns = kColumns;
  *Rows = kRows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber) {
  auto &Out = Self(This, "SetMode");
  if (ModeNumber != 0) return EFI_UNSUPPORTED;
  Out.Mode.CursorColumn = 0;
  Out.Mode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  auto &Out = Self(This, "SetAttribute");
  if (Attribute > 0x7F) return EFI_UNSUPPORTED;
  Out.Mode.Attribute = static_cast<INT32>(Attribute);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  auto &Out = Self(This, "ClearScreen");
  Out.Mode.CursorColumn = 0;
  Out.Mode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
  auto &Out = Self(This, "SetCursorPosition");
  // Compared as unsigned before the narrowing casts, so a huge value is refused instead of turning
  // negative. The last accepted position is column 79, row 24.
  if (Column >= static_cast<UINTN>(kColumns) || Row >= static_cast<UINTN>(kRows)) return EFI_UNSUPPORTED;
  Out.Mode.CursorColumn = static_cast<INT32>(Column);
  Out.Mode.CursorRow = static_cast<INT32>(Row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  auto &Out = Self(This, "EnableCursor");
  Out.Mode.CursorVisible = Visible;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

// Nobody types on the simulated keyboard.
EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
  if (This == nullptr || Key == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_NOT_READY;
}

// Template for both outputs. Mode stays null here because it must point at the Mode of the
// particular Output.
constexpr EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL kOutput = {
    .Reset = OutReset, .OutputString = OutputString, .TestString = TestString, .QueryMode = QueryMode,
    .SetMode = SetMode, .SetAttribute = SetAttribute, .ClearScreen = ClearScreen,
    .SetCursorPosition = SetCursorPosition, .EnableCursor = EnableCursor, .Mode = nullptr};

}  // namespace

ConsoleCapture::ConsoleCapture() {
  for (Output *O : {&Out_, &Err_}) {
    O->Protocol = kOutput;
    O->Mode = EFI_SIMPLE_TEXT_OUTPUT_MODE{1, 0, 0x07, 0, 0, TRUE};
    // This pointer and Owner refer into this object, so it must stay at the address where it was
    // constructed.
    O->Protocol.Mode = &O->Mode;
    O->Owner = this;
  }
  Out_.Name = "ConOut";
  Err_.Name = "StdErr";
  In_ = EFI_SIMPLE_TEXT_INPUT_PROTOCOL{InReset, ReadKeyStroke, nullptr};
}

// The sim:: qualifier is needed: inside the class, plain Utf8 would find this member instead of
// the conversion function.
std::string ConsoleCapture::Utf8() const { return sim::Utf8(Out_.Text); }
std::string ConsoleCapture::ErrorUtf8() const { return sim::Utf8(Err_.Text); }

void ConsoleCapture::Clear() {
  for (Output *O : {&Out_, &Err_}) {
    O->Text.clear();
    // Assigned in place, so Protocol.Mode and protocol pointers already handed out remain valid.
    O->Mode = EFI_SIMPLE_TEXT_OUTPUT_MODE{1, 0, 0x07, 0, 0, TRUE};
  }
  Ended_ = false;
}

}  // namespace sim
