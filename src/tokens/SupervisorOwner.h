// CSupervisorOwner: what the reader supervisor asks of the PKCS#11 core
// above it. The core implements it and hands itself to the supervisor it
// creates; the supervisor calls it outside its own lock.
#pragma once

#include "core/Types.h"
#include "pkcs11/Pkcs11Definitions.h"

class CHandlerSC;

class CSupervisorOwner {
 public:
  virtual ~CSupervisorOwner();

  // A new reader's slot: a smart-card token bound to the handler.
  virtual CK_RV InsertSmartCardSlot(u32 slotId, CHandlerSC* handler) = 0;
  // The reader went: 0 when the slot was removed.
  virtual CK_RV RemoveSmartCardSlot(u32 slotId) = 0;
  // A slot event; a card that went ends the slot's sessions first.
  virtual void LogoutSlotAndSignal(u32 slotId, bool present) = 0;
  // The other token kinds' change checks after a periodic detection pass.
  virtual CK_RV PollTokenEvents(u32 bits) = 0;
};

// Token changes the card layer sees (a card inserted or removed) count
// towards the process-wide event counter of the PKCS#11 core, which
// registers the function that counts; unregistered they are not counted.
void TokenCountChange();
