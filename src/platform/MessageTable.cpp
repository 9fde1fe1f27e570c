#include "platform/MessageTable.h"

#include <cstring>

namespace {

struct Message {
  u32 code;
  const char* text;
};

constexpr Message kMessages[] = {
    {1, "Incorrect function."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {87, "The parameter is incorrect."},
    {120, "This function is not supported on this system."},
    {234, "More data is available."},
    {259, "No more data is available."},
    {353, "The maximum number of sessions has been reached."},
    {1168, "Element not found."},
    {1223, "The operation was canceled by the user."},
    {1627, "Function failed during execution."},

    {0x80090001, "Bad UID."},
    {0x80090002, "Bad Hash."},
    {0x80090003, "Bad Key."},
    {0x80090004, "Bad Length."},
    {0x80090005, "Bad Data."},
    {0x80090006, "Invalid Signature."},
    {0x80090007, "Bad Version of provider."},
    {0x80090008, "Invalid algorithm specified."},
    {0x80090009, "Invalid flags specified."},
    {0x8009000A, "Invalid type specified."},
    {0x8009000B, "Key not valid for use in specified state."},
    {0x8009000D, "Key does not exist."},
    {0x8009000E, "Insufficient memory available for the operation."},
    {0x80090010, "Access denied."},
    {0x80090011, "Object was not found."},
    {0x80090020, "An internal error occurred."},
    {0x80090022, "Provider could not perform the action since the context was acquired as silent."},
    {0x80090023, "The security token does not have storage space available for an additional container."},
    {0x80090026, "The supplied handle is invalid."},
    {0x80090027, "The parameter is incorrect."},
    {0x80090028, "The buffer supplied to a function was too small."},
    {0x80090029, "The requested operation is not supported."},
    {0x8009002A, "No more data is available."},
    {0x8009002D, "An internal consistency check failed."},

    {0x80100001, "An internal consistency check failed."},
    {0x80100002, "The action was cancelled by an SCardCancel request."},
    {0x80100003, "The supplied handle was invalid."},
    {0x80100004, "One or more of the supplied parameters could not be properly interpreted."},
    {0x80100005, "Registry startup information is missing or invalid."},
    {0x80100006, "Not enough memory available to complete this command."},
    {0x80100007, "An internal consistency timer has expired."},
    {0x80100008, "The data buffer to receive returned data is too small for the returned data."},
    {0x80100009, "The specified reader name is not recognized."},
    {0x8010000A, "The user-specified timeout value has expired."},
    {0x8010000B, "The smart card cannot be accessed because of other connections outstanding."},
    {0x8010000C, "The operation requires a Smart Card, but no Smart Card is currently in the device."},
    {0x8010000D, "The specified smart card name is not recognized."},
    {0x8010000E, "The system could not dispose of the media in the requested manner."},
    {0x8010000F,
     "The requested protocols are incompatible with the protocol currently in use with the smart card."},
    {0x80100010, "The reader or smart card is not ready to accept commands."},
    {0x80100011, "One or more of the supplied parameters values could not be properly interpreted."},
    {0x80100012, "The action was cancelled by the system, presumably to log off or shut down."},
    {0x80100013, "An internal communications error has been detected."},
    {0x80100014, "An internal error has been detected, but the source is unknown."},
    {0x80100015, "An ATR obtained from the registry is not a valid ATR string."},
    {0x80100016, "An attempt was made to end a non-existent transaction."},
    {0x80100017, "The specified reader is not currently available for use."},
    {0x80100019, "The PCI Receive buffer was too small."},
    {0x8010001A, "The reader driver does not meet minimal requirements for support."},
    {0x8010001B, "The reader driver did not produce a unique reader name."},
    {0x8010001C, "The smart card does not meet minimal requirements for support."},
    {0x8010001D, "The Smart Card Resource Manager is not running."},
    {0x8010001E, "The Smart Card Resource Manager has shut down."},
    {0x80100022, "This smart card does not support the requested feature."},
    {0x8010002E, "Cannot find a smart card reader."},
    {0x80100065, "The reader cannot communicate with the smart card, due to ATR configuration conflicts."},
    {0x80100066, "The smart card is not responding to a reset."},
    {0x80100067,
     "Power has been removed from the smart card, so that further communication is not possible."},
    {0x80100068, "The smart card has been reset, so any shared state information is invalid."},
    {0x80100069, "The smart card has been removed, so that further communication is not possible."},
    {0x8010006B, "The card cannot be accessed because the wrong PIN was presented."},
    {0x8010006C,
     "The card cannot be accessed because the maximum number of PIN entry attempts has been reached."},
    {0x80100070, "The requested item could not be found in the cache."},
    {0x80100071, "The requested cache item is too old and was deleted from the cache."},
    {0x80100072, "The new cache item exceeds the maximum per-item size defined for the cache."},
};

const char* FindMessage(u32 code) {
  for (const Message& m : kMessages) {
    if (m.code == code) return m.text;
  }
  return nullptr;
}

}  // namespace

u32 MessageTableFormat(u32 code, char* buffer, u32 size) {
  if (!buffer || size == 0) return 0;
  buffer[0] = 0;
  const char* text = FindMessage(code);
  if (!text) return 0;
  size_t length = std::strlen(text);
  if (length + 3 > size) return 0;  // the message, CR LF and the terminator
  std::memcpy(buffer, text, length);
  std::memcpy(buffer + length, "\r\n", 3);
  return static_cast<u32>(length + 2);
}
