#include "rpc/CommunicationVVC.h"

#include "platform/RemoteSession.h"
#include "system/LoadVVC.h"

CCommunicationVVC::CCommunicationVVC(const char* name, const char* arguments, bool trace)
    : CCommunicationWTS(name, arguments, trace) {
  typeName_ = "VVC";
}

CCommunicationVVC::~CCommunicationVVC() { Close(); }

CLoadWTS& CCommunicationVVC::ChannelLoader() { return LoadVVC(); }

bool IsViewSession() { return LoadVVC().VDP_IsViewSession(kWtsCurrentSession) != 0; }
