// The process-wide card settings of section "SmartCard", read when the
// reader supervisor starts and used by every card.
#pragma once

#include "core/Types.h"

class CConfig;

struct CardSettings {
  bool calculateUsedTime = true;
  u32 commandChaining = 255;  // data bytes per chained command; 0 no chaining
  bool blockRawAlgorithm = false;
  u32 keySizeRsa = 0;  // high 16 bits the largest, low 16 bits the smallest size
  u32 keySizeEcc = 0;
  bool useInternalUpdate = true;  // the supervisor's switch of the update counter
};

CardSettings& CardGetSettings();

// Holds a configuration object for a scope and hands it back at its end.
class CardConfigHold {
 public:
  explicit CardConfigHold(CConfig* config) : config(config) {}
  ~CardConfigHold();
  CardConfigHold(const CardConfigHold&) = delete;
  CardConfigHold& operator=(const CardConfigHold&) = delete;
  CConfig* config;
};
// A boolean setting: "true", "yes", "1" or "false", "no", "0" (any case);
// anything else, or no value, gives the default.
bool CardConfigBool(CConfig* config, const char* section, const char* key, bool defaultValue);
// Reads the keys present; absent keys keep their defaults.
void CardReadSettings(CConfig* config);
// The supervisor's name for it, on the shared configuration.
void LoadCardSettings();
