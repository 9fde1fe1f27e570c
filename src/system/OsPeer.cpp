#include "system/OsPeer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/Context.h"
#include "platform/PlatformProfile.h"
#include "system/OsError.h"
#include "system/OsProcess.h"

namespace {

constexpr u32 kErrorInvalidHandle = 6;
constexpr u32 kErrorNotSupported = 50;
constexpr u32 kServicesSessionId = 0;
constexpr u32 kProfileSessionId = 1;

bool AccountName(uid_t uid, std::string* name) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 1024);
  passwd entry{};
  passwd* result = nullptr;
  while (getpwuid_r(uid, &entry, scratch.data(), scratch.size(), &result) == ERANGE) {
    scratch.resize(scratch.size() * 2);
  }
  if (!result || !entry.pw_name) return false;
  *name = entry.pw_name;
  return true;
}

bool AccountUid(const char* name, uid_t* uid) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 1024);
  passwd entry{};
  passwd* result = nullptr;
  while (getpwnam_r(name, &entry, scratch.data(), scratch.size(), &result) == ERANGE) {
    scratch.resize(scratch.size() * 2);
  }
  if (!result) return false;
  *uid = entry.pw_uid;
  return true;
}

void CopyName(const std::string& text, char* buffer) {
  if (text.size() >= kOsPeerNameSize) return;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
}

// The stand-in has one interactive session; its user owns it.
void FillSession(OsPeerIdentity* peer) {
  u32 sessionUid = 0;
  if (OsGetSessionUserId(nullptr, &sessionUid) && sessionUid == peer->userId) {
    PlatformProfile profile;
    PlatformReadProfile(&profile);
    if (!profile.winStation.empty()) {
      CopyName(profile.winStation, peer->winStation);
      peer->sessionId = kProfileSessionId;
      return;
    }
  }
  if (peer->administrator) {
    CopyName("Services", peer->winStation);
    peer->sessionId = kServicesSessionId;
  }
}

void Fill(pid_t pid, uid_t uid, gid_t gid, OsPeerIdentity* peer) {
  peer->processId = static_cast<u32>(pid);
  peer->userId = uid;
  peer->groupId = gid;
  peer->administrator = uid == 0;
  std::string name;
  if (AccountName(uid, &name)) CopyName(name, peer->account);
  FillSession(peer);
}

}  // namespace

bool OsGetPeerIdentity(int socket, OsPeerIdentity* peer) {
  if (!peer) return false;
  *peer = OsPeerIdentity{};
  if (!ContextGet()) return false;
  int domain = 0;
  socklen_t length = sizeof domain;
  if (getsockopt(socket, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) {
    OsSetLastError(kErrorInvalidHandle);
    return false;
  }
  if (domain != AF_UNIX) {
    OsSetLastError(kErrorNotSupported);
    return false;
  }
  ucred credentials{};
  length = sizeof credentials;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials || credentials.pid <= 0) {
    OsSetLastError(kErrorInvalidHandle);
    return false;
  }
  Fill(credentials.pid, credentials.uid, credentials.gid, peer);
  return true;
}

namespace {

// The user of the socket whose local end is `local` and remote end
// `remote`, asked of the kernel by its exact address (sock_diag).
bool DiagnoseUser(const sockaddr_in& local, const sockaddr_in& remote, u32* uid) {
  const int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (s < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = local.sin_port;
  message.request.id.idiag_dport = remote.sin_port;
  message.request.id.idiag_src[0] = local.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  if (sendto(s, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char answer[8192];
    const ssize_t n = recv(s, answer, sizeof answer, 0);
    const u32 total = n > 0 ? static_cast<u32>(n) : 0;
    for (u32 at = 0; !found && total - at >= sizeof(nlmsghdr);) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(answer + at);
      if (h->nlmsg_len > total - at || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        break;
      const auto* row = reinterpret_cast<const inet_diag_msg*>(answer + at + NLMSG_HDRLEN);
      if (row->id.idiag_sport == local.sin_port && row->id.idiag_dport == remote.sin_port &&
          row->id.idiag_src[0] == local.sin_addr.s_addr && row->id.idiag_dst[0] == remote.sin_addr.s_addr) {
        *uid = row->idiag_uid;
        found = true;
      }
      at += NLMSG_ALIGN(h->nlmsg_len);
    }
  }
  close(s);
  return found;
}

// The same from the text of the kernel's socket table, where sock_diag is
// not to be had. Rows: "sl local rem st queues timer retransmits uid ...",
// addresses as the raw 32-bit value and the port in host order, in hex.
bool TableUser(const sockaddr_in& local, const sockaddr_in& remote, u32* uid) {
  FILE* table = std::fopen("/proc/net/tcp", "r");
  if (!table) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, table)) {
    unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0, rowUid = 0;
    if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %u", &localAddress, &localPort,
                    &remoteAddress, &remotePort, &state, &rowUid) != 6)
      continue;
    if (localAddress == local.sin_addr.s_addr && localPort == ntohs(local.sin_port) &&
        remoteAddress == remote.sin_addr.s_addr && remotePort == ntohs(remote.sin_port)) {
      found = true;
      *uid = rowUid;
    }
  }
  std::fclose(table);
  return found;
}

}  // namespace

bool OsGetLoopbackPeerUser(int socket, u32* userId) {
  if (!userId) return false;
  sockaddr_in own{}, other{};
  socklen_t ownLength = sizeof own, otherLength = sizeof other;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
      getpeername(socket, reinterpret_cast<sockaddr*>(&other), &otherLength) != 0 || own.sin_family != AF_INET ||
      other.sin_family != AF_INET || (ntohl(other.sin_addr.s_addr) >> 24) != 127) {
    OsSetLastError(kErrorNotSupported);
    return false;
  }
  // The row of the peer's end of this connection: its local end is our
  // remote one.
  u32 uid = 0;
  if (!DiagnoseUser(other, own, &uid) && !TableUser(other, own, &uid)) {
    OsSetLastError(kErrorInvalidHandle);
    return false;
  }
  *userId = uid;
  return true;
}

bool OsGetLoopbackPeerIdentity(int socket, OsPeerIdentity* peer) {
  if (!peer) return false;
  *peer = OsPeerIdentity{};
  if (!ContextGet()) return false;
  u32 uid = 0;
  if (!OsGetLoopbackPeerUser(socket, &uid)) return false;
  const passwd* account = getpwuid(uid);
  Fill(0, uid, account ? account->pw_gid : 0, peer);
  return true;
}

bool OsGetSelfIdentity(OsPeerIdentity* peer) {
  if (!peer) return false;
  *peer = OsPeerIdentity{};
  if (!ContextGet()) return false;
  Fill(getpid(), geteuid(), getegid(), peer);
  return true;
}

bool OsGetIdentityOf(u32 processId, u32 userId, OsPeerIdentity* peer) {
  if (!peer) return false;
  *peer = OsPeerIdentity{};
  if (!ContextGet()) return false;
  Fill(static_cast<pid_t>(processId), userId, 0, peer);
  return true;
}

bool OsGetAccountUserId(const char* account, u32* userId) {
  uid_t uid = 0;
  if (!account || !account[0] || !userId || !AccountUid(account, &uid)) return false;
  *userId = uid;
  return true;
}

bool OsGetSessionUserId(const char* winStation, u32* userId) {
  char user[kOsPeerNameSize];
  return OsGetSessionUser(winStation, user, sizeof user) && OsGetAccountUserId(user, userId);
}

bool OsPeerOwnsSession(const OsPeerIdentity* peer, const char* winStation) {
  if (!peer || !winStation || !winStation[0]) return false;
  if (peer->administrator) return true;
  return peer->winStation[0] && std::strcmp(peer->winStation, winStation) == 0;
}
