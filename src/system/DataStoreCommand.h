// The tool command "-resource": builds the embedded data store from a folder
// into a module or a ".db" file, writes the difference of two modules'
// stores, extracts a store, puts a file or text into a module as a named
// resource or gets one out, and moves a module's icon images to and from
// files. Release preparation only; trace lines tell the outcome, the
// result whether it came about.
#pragma once

#include "core/Types.h"

constexpr int kDataStoreCommandDone = 0;
constexpr int kDataStoreCommandFailed = 1;
constexpr int kDataStoreCommandUnknown = -1;

// Chooses the subcommand by its first words (ASCII case ignored): "load ",
// "diff ", "extract ", "set ", "get ", "icon load ", "icon extract ".
// Done, failed, or unknown when no subcommand word begins the text.
int DataStoreCommand(const char* text);

// Each true when it did its work: false for a missing option or source and
// for a write that failed. "diff" of equal stores writes nothing and is done.
bool DataStoreLoadCommand(const char* arguments);
bool DataStoreDiffCommand(const char* arguments);
bool DataStoreExtractCommand(const char* arguments);
bool ResourceSetCommand(const char* arguments);
bool ResourceGetCommand(const char* arguments);
bool DataStoreIconLoadCommand(const char* arguments);
bool DataStoreIconExtractCommand(const char* arguments);
