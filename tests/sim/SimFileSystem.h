// The file tree of a simulated card: a master file, dedicated files and
// transparent elementary files named by 2-byte file ids, with the current
// DF and EF that SELECT moves.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "core/Types.h"

constexpr u16 kSimMasterFileId = 0x3F00;

struct SimFile {
  u16 id = 0;
  bool dedicated = false;
  std::vector<u8> content;  // EF body
  SimFile* parent = nullptr;
  std::vector<std::unique_ptr<SimFile>> children;

  SimFile* Child(u16 childId) const;
};

class SimFileSystem {
 public:
  SimFileSystem();

  // Creates a DF or an EF at a path of file ids below the master file (the
  // master file's own id left out). False when the parent is missing or not
  // a DF, or when its id is taken.
  bool AddDf(std::span<const u16> path);
  bool AddEf(std::span<const u16> path, std::vector<u8> content);
  // The file at the path below the master file, null when absent.
  SimFile* Find(std::span<const u16> path) const;

  // The master file becomes current, no EF is.
  void ResetSelection();

  // The selections of SELECT; each answers the status word and moves the
  // current files only on success.
  // By file id: the MF, the current DF, a child of it, its parent, or a
  // child of its parent.
  u16 SelectById(u16 id);
  // A path of ids from the MF (the MF's id may lead) or from the current DF.
  u16 SelectPath(std::span<const u16> path, bool fromMaster);

  // SELECT by its P1 over the command data: 00 to 02 by file id (no data:
  // the MF), 03 the parent DF, 04 the DF found by its name (given; null:
  // not found), 08 and 09 a path from the MF or the current DF (empty: the
  // MF). The status word.
  u16 SelectByCommand(u8 p1, std::span<const u8> data, const SimFile* named);
  // The ids from below the master file down to the file.
  static std::vector<u16> PathOf(const SimFile* file);

  const SimFile* CurrentDf() const { return currentDf_; }
  const SimFile* CurrentEf() const { return currentEf_; }
  // The file that the last selection named (the current EF, else the DF).
  const SimFile* Selected() const { return currentEf_ ? currentEf_ : currentDf_; }

 private:
  SimFile* Walk(SimFile* from, std::span<const u16> path) const;
  SimFile* Add(std::span<const u16> path, bool dedicated);
  void MakeCurrent(SimFile* file);

  std::unique_ptr<SimFile> master_;
  SimFile* currentDf_ = nullptr;
  SimFile* currentEf_ = nullptr;
};
