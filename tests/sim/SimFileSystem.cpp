#include "sim/SimFileSystem.h"

#include <utility>

#include "sim/SimStatus.h"

SimFile* SimFile::Child(u16 childId) const {
  for (const auto& child : children) {
    if (child->id == childId) return child.get();
  }
  return nullptr;
}

SimFileSystem::SimFileSystem() : master_(std::make_unique<SimFile>()) {
  master_->id = kSimMasterFileId;
  master_->dedicated = true;
  ResetSelection();
}

SimFile* SimFileSystem::Walk(SimFile* from, std::span<const u16> path) const {
  SimFile* file = from;
  for (u16 id : path) {
    if (!file->dedicated) return nullptr;
    file = file->Child(id);
    if (!file) return nullptr;
  }
  return file;
}

SimFile* SimFileSystem::Find(std::span<const u16> path) const { return Walk(master_.get(), path); }

SimFile* SimFileSystem::Add(std::span<const u16> path, bool dedicated) {
  if (path.empty()) return nullptr;
  SimFile* parent = Find(path.first(path.size() - 1));
  const u16 id = path.back();
  if (!parent || !parent->dedicated || id == kSimMasterFileId || parent->Child(id)) return nullptr;
  auto file = std::make_unique<SimFile>();
  file->id = id;
  file->dedicated = dedicated;
  file->parent = parent;
  parent->children.push_back(std::move(file));
  return parent->children.back().get();
}

bool SimFileSystem::AddDf(std::span<const u16> path) { return Add(path, true) != nullptr; }

bool SimFileSystem::AddEf(std::span<const u16> path, std::vector<u8> content) {
  SimFile* file = Add(path, false);
  if (!file) return false;
  file->content = std::move(content);
  return true;
}

void SimFileSystem::ResetSelection() {
  currentDf_ = master_.get();
  currentEf_ = nullptr;
}

void SimFileSystem::MakeCurrent(SimFile* file) {
  if (file->dedicated) {
    currentDf_ = file;
    currentEf_ = nullptr;
  } else {
    currentDf_ = file->parent;
    currentEf_ = file;
  }
}

u16 SimFileSystem::SelectById(u16 id) {
  SimFile* df = currentDf_;
  SimFile* found = nullptr;
  if (id == kSimMasterFileId) {
    found = master_.get();
  } else if (id == df->id) {
    found = df;
  } else if ((found = df->Child(id)) == nullptr && df->parent) {
    found = df->parent->id == id ? df->parent : df->parent->Child(id);
  }
  if (!found) return kSwFileNotFound;
  MakeCurrent(found);
  return kSwOk;
}

u16 SimFileSystem::SelectPath(std::span<const u16> path, bool fromMaster) {
  if (path.empty()) return kSwWrongLength;
  if (fromMaster && path.front() == kSimMasterFileId) path = path.subspan(1);
  SimFile* file = Walk(fromMaster ? master_.get() : currentDf_, path);
  if (!file) return kSwFileNotFound;
  MakeCurrent(file);
  return kSwOk;
}

std::vector<u16> SimFileSystem::PathOf(const SimFile* file) {
  std::vector<u16> path;
  for (const SimFile* f = file; f && f->parent; f = f->parent) path.insert(path.begin(), f->id);
  return path;
}

u16 SimFileSystem::SelectByCommand(u8 p1, std::span<const u8> data, const SimFile* named) {
  auto selectDf = [this](const SimFile* df) -> u16 {
    if (!df) return kSwFileNotFound;
    const std::vector<u16> path = PathOf(df);
    if (path.empty()) {
      ResetSelection();
      return kSwOk;
    }
    return SelectPath(path, true);
  };
  if (p1 == 0x04) return selectDf(named);
  if (data.size() % 2 != 0) return kSwWrongData;
  std::vector<u16> ids;
  for (size_t i = 0; i < data.size(); i += 2) ids.push_back(static_cast<u16>((data[i] << 8) | data[i + 1]));
  switch (p1) {
    case 0x00:
    case 0x01:
    case 0x02:
      if (ids.size() > 1) return kSwWrongData;
      return SelectById(ids.empty() ? kSimMasterFileId : ids[0]);
    case 0x03:
      return currentDf_->parent ? selectDf(currentDf_->parent) : kSwFileNotFound;
    case 0x08:
    case 0x09:
      if (ids.empty()) {
        ResetSelection();
        return kSwOk;
      }
      return SelectPath(ids, p1 == 0x08);
    default:
      return kSwWrongP1P2;
  }
}
