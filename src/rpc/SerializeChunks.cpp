// CSerialize: long requests in chunks, long replies in parts, and the
// worker threads of a server.
#include "rpc/Serialize.h"

bool CSerialize::ReceiveRequestChunk(bool, const u8*, u32, u8*, u32* replyLength) {
  if (replyLength) *replyLength = 0;
  return false;
}

bool CSerialize::SendResponsePart(bool, const u8*, u32, u8*, u32* replyLength) {
  if (replyLength) *replyLength = 0;
  return false;
}

SerializeTransfer* CSerialize::GetTransfer(const u8*, bool) { return nullptr; }
void CSerialize::RemoveTransfer(const u8*) {}
void CSerialize::RemoveAllTransfers() {}
void CSerialize::RemoveIdleTransfers() {}
SerializeWorker* CSerialize::GetWorker(u32) { return nullptr; }
SerializeWorker* CSerialize::StartWorker(const u8*, u32, u32) { return nullptr; }
void CSerialize::WorkerLoop(SerializeWorker*) {}
bool CSerialize::CollectWorkerResult(SerializeWorker*, u8*, u32*) { return false; }
void CSerialize::ResetWorker(SerializeWorker*) {}
void CSerialize::ClearIdleWorkers() {}
void CSerialize::StopWorker(SerializeWorker*) {}
void CSerialize::StopAllWorkers() { workerEvent_.reset(); workerMode_ = kWorkerOff; }
u32 CSerialize::CountTransfers() { return 0; }
u32 CSerialize::CountWorkers() { return 0; }
