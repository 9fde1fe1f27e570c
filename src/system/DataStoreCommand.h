// The tool command "-resource": builds the embedded data store from a folder
// into a module or a ".db" file, writes the difference of two modules'
// stores, extracts a store, puts a file or text into a module as a named
// resource or gets one out, and moves a module's icon images to and from
// files. Release preparation only; the outcome is told by trace lines.
#pragma once

#include "core/Types.h"

// Chooses the subcommand by its first words (ASCII case ignored): "load ",
// "diff ", "extract ", "set ", "get ", "icon load ", "icon extract ".
void DataStoreCommand(const char* text);

void DataStoreLoadCommand(const char* arguments);
void DataStoreDiffCommand(const char* arguments);
void DataStoreExtractCommand(const char* arguments);
void ResourceSetCommand(const char* arguments);
void ResourceGetCommand(const char* arguments);
void DataStoreIconLoadCommand(const char* arguments);
void DataStoreIconExtractCommand(const char* arguments);
