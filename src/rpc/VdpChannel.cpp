#include "rpc/VdpChannel.h"

#include <atomic>

namespace {

std::atomic<const VdpChannelMaker*> g_maker{nullptr};

}  // namespace

void VdpChannelSetMaker(const VdpChannelMaker* maker) { g_maker.store(maker); }

const VdpChannelMaker* VdpChannelGetMaker() { return g_maker.load(); }
