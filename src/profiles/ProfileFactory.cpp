/*
 * Picks the profile class that will serve a card. ProfileFind first lets the type table decide
 * through ProfileCreateByType; only a card no row claims goes to Discover, which looks for known
 * application identifiers in EF(DIR) and, for index 0, tries selecting them. The index numbers the
 * profiles of one card: index 0 stores EF(DIR) in the ProfileDetection and later indexes reuse it,
 * so the caller must start at 0 and keep passing the same object. ProfileLoadSettings fills the
 * shared gSettings that steers discovery and has to run first for configured values to count.
 */
#include "profiles/ProfileFactory.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cards/Card.h"
#include "cards/CardSettings.h"
#include "cards/CardTlv.h"
#include "cards/Reader.h"
#include "core/Config.h"
#include "core/Encoding.h"
#include "core/StringUtil.h"
#include "core/Trace.h"
#include "pkcs11/Pkcs11Definitions.h"
#include "profiles/Profile.h"
#include "profiles/ProfileActivId.h"
#include "profiles/ProfileBuypass.h"
#include "profiles/ProfileDotNet.h"
#include "profiles/ProfileEstEID.h"
#include "profiles/ProfileGemSafe.h"
#include "profiles/ProfileISO7816.h"
#include "profiles/ProfileMD.h"
#include "profiles/ProfileMifare.h"
#include "profiles/ProfilePassport.h"
#include "profiles/ProfilePIV.h"
#include "profiles/ProfilePKCS15.h"
#include "profiles/ProfilePrimeMD.h"
#include "system/OsError.h"

namespace {

constexpr const char* kSection = "SmartCard";
constexpr const char* kPreIdentifySection = "SmartCard PreIdentify";
// Passport is missing here, so a passport application is looked for only when "ProfileOrder" names
// it.
constexpr const char* kDefaultOrder = "PKCS#15,ISO7816-15,GemSAFE,Buypass";
constexpr u32 kMaxKinds = 5;
// Longer entries of "ProfileOrder" name no kind.
constexpr u32 kKindNameMax = 12;
constexpr u32 kEfDirMax = 16384;
// Room for any short or extended answer and its status word.
constexpr u32 kPreIdentifyAnswerMax = 65538;
// A longer wait is a typing error, and would stall the reader's detection.
constexpr u32 kReconnectWaitMax = 10000;

const u8 kEfDirPath[] = {0x3F, 0x00, 0x2F, 0x00};

const u8 kAidPkcs15[] = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
const u8 kAidIso7816_15[] = {0xE8, 0x28, 0xBD, 0x08, 0x0F};
const u8 kAidGemSafe1[] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x0A, 0x00, 0x00, 0x01, 0x63, 0x42, 0x00};
const u8 kAidGemSafe2[] = {0xA0, 0x00, 0x00, 0x00, 0x18, 0x0F, 0x00, 0x00, 0x01, 0x63, 0x00, 0x01, 0x04};
const u8 kAidBuypass[] = {0xA0, 0x00, 0x00, 0x00, 0x88, 0x10, 0x22, 0x01};
const u8 kAidPassport[] = {0xA0, 0x00, 0x00, 0x02, 0x47, 0x10, 0x01};

// Named by "DefaultProfile" (variant 0) the profile starts without EF(DIR).
CProfile* CreatePkcs15ForKind(CCard* card, CCardCache* cache, const u8* record, u32 recordLength,
                              u32 variant) {
  if (variant == 0) return new (std::nothrow) CProfilePKCS15(card, cache);
  return CreatePkcs15Profile(true, card, cache, record, recordLength);
}

// Parallels the PKCS#15 function: what differs is the class started for variant 0 and the false
// passed to the shared creator.
CProfile* CreateIso7816ForKind(CCard* card, CCardCache* cache, const u8* record, u32 recordLength,
                               u32 variant) {
  if (variant == 0) return new (std::nothrow) CProfileISO7816(card, cache);
  return CreatePkcs15Profile(false, card, cache, record, recordLength);
}

// The variant is ignored: a record from EF(DIR) and a successful selection take the same way, the
// latter with a null record.
CProfile* CreateBuypassForKind(CCard* card, CCardCache* cache, const u8* record, u32 recordLength, u32) {
  return CProfileBuypass::Create(card, cache, record, recordLength);
}

// Named "GemSAFE" (variant 0) the profile takes no layout from the card.
CProfile* CreateGemSafeForKind(CCard* card, CCardCache* cache, const u8*, u32, u32 variant) {
  if (variant == 0) return new (std::nothrow) CProfileGemSafe(card, cache, false);
  return CProfileGemSafe::Create(card, cache);
}

CProfile* CreateBase(CCard* card, CCardCache* cache) { return new (std::nothrow) CProfile(card, cache); }

// The MIFARE profile recognises a MIFARE card among the unknown ones by
// asking it.
bool MifareAcceptsUnknown(CCard* card) { return card && card->IsMifareCard(); }

// Each row holds the configuration name, the kind's code, up to two application identifiers and
// the creating function. The codes are a numbering of their own, apart from the card types in the
// next table: 12 means different things in the two. The row without a name ends every walk and
// must stay last.
const ProfileKindEntry kKindTable[] = {
    {"PKCS#15", 1, {{kAidPkcs15, sizeof kAidPkcs15}, {nullptr, 0}}, &CreatePkcs15ForKind},
    {"ISO7816-15", 2, {{kAidIso7816_15, sizeof kAidIso7816_15}, {nullptr, 0}}, &CreateIso7816ForKind},
    {"GemSAFE",
     3,
     {{kAidGemSafe1, sizeof kAidGemSafe1}, {kAidGemSafe2, sizeof kAidGemSafe2}},
     &CreateGemSafeForKind},
    {"Buypass", 4, {{kAidBuypass, sizeof kAidBuypass}, {nullptr, 0}}, &CreateBuypassForKind},
    {"Passport", 12, {{kAidPassport, sizeof kAidPassport}, {nullptr, 0}}, &CProfilePassport::CreateForKind},
    {nullptr, 0, {{nullptr, 0}, {nullptr, 0}}, nullptr},
};

// Tested in this order: the first row whose type the card has decides.
const ProfileTypeEntry kTypeTable[] = {
    {kCardTypeUnsupported, nullptr, &CreateBase},  // plain base on purpose
    {4, nullptr, &CProfileDotNet::Create},        // .NET
    {12, nullptr, &CProfileActivId::Create},       // ActivIdentity
    {6, nullptr, &CreateProfilePIV},               // PIV and its token variants
    {7, nullptr, &CreateProfilePIV},
    {14, nullptr, &CreateProfilePIV},
    {15, nullptr, &CreateProfilePIV},
    {16, nullptr, &CreateProfilePIV},
    {17, nullptr, &CreateProfilePIV},
    {11, nullptr, &CProfileEstEID::Create},
    {0x503, nullptr, &CProfilePrimeMD::Create},  // IDPrime MD and SIS
    {23, nullptr, &CProfileMD::Create},
    {kCardTypeMifare, nullptr, &CProfileMifare::Create},
    {kCardTypeUnknown, &MifareAcceptsUnknown, &CProfileMifare::Create},
    {0, nullptr, nullptr},
};

// "DefaultProfile" names: the kind and the variant handed to its row.
struct NamedProfile {
  const char* name;
  // Must equal the code of a row in the kind table, otherwise KindByCode finds nothing and the
  // base profile is used.
  u8 code;
  u32 variant;
};
// Variants 1 and 2 match what ProbeAids passes for the first and second identifier, and 0 means
// chosen by name alone. Buypass and Passport are not listed, so "DefaultProfile" can't start them.
const NamedProfile kNamedProfiles[] = {
    {"PKCS#15", 1, 0}, {"ISO7816-15", 2, 0}, {"GemSAFE v1", 3, 1}, {"GemSAFE v2", 3, 2}, {"GemSAFE", 3, 0},
};

// Each walk loads the pointer once and then stays within that table, even if another one is set
// meanwhile.
std::atomic<const ProfileTypeEntry*> gTypeTable{kTypeTable};
std::atomic<const ProfileKindEntry*> gKindTable{kKindTable};

ProfileSettings gSettings;

const ProfileKindEntry* KindByCode(u8 code) {
  for (const ProfileKindEntry* row = gKindTable.load(); row->name; ++row) {
    if (row->code == code) return row;
  }
  return nullptr;
}

const ProfileKindEntry* KindByName(const std::string& name) {
  for (const ProfileKindEntry* row = gKindTable.load(); row->name; ++row) {
    if (name == row->name) return row;
  }
  return nullptr;
}

// The first count entries are valid and keep the configured order, which is also the order of the
// search. They point into the kind table, so that must outlive the list.
struct KindList {
  const ProfileKindEntry* kinds[kMaxKinds] = {};
  u32 count = 0;
};

// A kind named twice would serve one application with two profiles.
KindList ParseKindList(const char* order) {
  KindList list;
  const std::string text = order;
  size_t at = 0;
  // The test includes the end of the text, where substr still works and gives an empty entry;
  // after the last name, at is one past the end and the loop stops.
  while (at <= text.size() && list.count < kMaxKinds) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    // Blanks are not trimmed: in "PKCS#15, GemSAFE" the second name starts with a blank and
    // matches no kind.
    const std::string entry = text.substr(at, end - at);
    at = end + 1;
    // An empty entry ends the list instead of being skipped: "GemSAFE,,Buypass" yields GemSAFE
    // only.
    if (entry.empty()) break;
    if (entry.size() >= kKindNameMax) continue;
    const ProfileKindEntry* kind = KindByName(entry);
    if (!kind) continue;
    bool twice = false;
    for (u32 i = 0; i < list.count; ++i) twice = twice || list.kinds[i] == kind;
    if (!twice) list.kinds[list.count++] = kind;
  }
  return list;
}

bool IsDecimal(const std::string& text) {
  // Nine digits reach at most 999999999, which fits a u32, so the std::stoul calls on checked text
  // can neither throw nor lose digits.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void Reconnect(CCard* card, const std::string& wait) {
  CReader* reader = card->GetReader();
  if (!reader) return;
  reader->Disconnect();
  // An empty wait reconnects at once, and one of 20000 is cut to 10000.
  if (!wait.empty()) OsSleep(std::min(static_cast<u32>(std::stoul(wait)), kReconnectWaitMax));
  reader->Connect();
}

void SendPreIdentifyApdu(CCard* card, const std::string& hex, u32 answerSize) {
  std::vector<u8> command(hex.size() / 2 + 1);
  const int n =
      HexDecode(hex.c_str(), static_cast<u32>(hex.size()), command.data(), static_cast<u32>(command.size()));
  // A command APDU has at least the four header bytes CLA, INS, P1 and P2; anything shorter, or a
  // failed decoding, is not sent.
  if (n < 4) return;
  // The answer room is kept between 2 bytes, enough for the status word, and the limit above: 0
  // becomes 2 and 100000 becomes 65538.
  std::vector<u8> answer(std::min(std::max<u32>(answerSize, 2), kPreIdentifyAnswerMax));
  ByteString out{static_cast<u32>(answer.size()), answer.data()};
  ByteString in{static_cast<u32>(n), command.data()};
  // The answer is not looked at: the command is sent for its effect on the card, and
  // identification goes on either way.
  card->TransmitTraced(&in, &out);
}

bool IsHexText(const std::string& text) {
  // An odd number of digits is refused, since two digits make one byte.
  if (text.empty() || text.size() % 2) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// One line: pattern, command, argument, separated by blanks.
void RunPreIdentifyLine(CCard* card, const std::string& line) {
  // Runs of blanks count as one separator, so "*  reconnect 500" gives the words "*", "reconnect"
  // and "500".
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    const size_t start = line.find_first_not_of(' ', at);
    if (start == std::string::npos) break;
    size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  if (line.find(' ') == std::string::npos || words.size() < 2) return;
  // The pattern is compared with the card's ATR, and "*" stands for every card.
  if (words[0] != "*" && !card->AtrMatches(words[0].c_str())) return;
  const std::string argument = words.size() > 2 ? words[2] : std::string();
  // Tested before the command is looked at, so a malformed wait also stops a reconnect rather than
  // being taken as none.
  if (!argument.empty() && !IsDecimal(argument)) {
    TraceMessage("Profile - Bad pre-identification argument '%s'", line.c_str());
    return;
  }
  if (words[1] == "reconnect") {
    Reconnect(card, argument);
    return;
  }
  // For an APDU the third word is the room for the answer and is required; a line without it is
  // passed over silently.
  if (argument.empty()) return;
  if (!IsHexText(words[1])) {
    TraceMessage("Profile - Bad pre-identification command '%s'", line.c_str());
    return;
  }
  SendPreIdentifyApdu(card, words[1], static_cast<u32>(std::stoul(argument)));
}

void RunPreIdentify(CCard* card) {
  // The configured lines arrive joined by semicolons, as ReadPreIdentify stored them, and run in
  // that order.
  const CBuffer& joined = gSettings.preIdentify;
  if (!joined.GetLength()) return;
  const std::string list(reinterpret_cast<const char*>(joined.GetData()), joined.GetLength());
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(';', at);
    if (end == std::string::npos) end = list.size();
    const std::string line = list.substr(at, end - at);
    at = end + 1;
    if (!line.empty()) RunPreIdentifyLine(card, line);
  }
}

void ReadEfDir(CCard* card, CBuffer* efDir) {
  std::vector<u8> content(kEfDirMax);
  CardPath path{};
  CardPathSet(&path, kEfDirPath, sizeof kEfDirPath);
  ByteString out{kEfDirMax, content.data()};
  PinRef none{};
  // On failure efDir is left untouched. Discover clears it beforehand, so an unreadable file looks
  // like an empty one and the scan is skipped.
  if (card->ReadFile(&path, &out, &none, 0) == CKR_OK && out.length <= kEfDirMax) {
    efDir->SetData(content.data(), out.length);
  }
}

bool RecordHolds(const u8* record, u32 length, const ProfileAid& aid) {
  if (aid.length > length) return false;
  // Looks for the identifier at every offset without parsing the record, so nested or reordered
  // elements don't matter. The test above keeps the range valid, and callers rule out empty
  // identifiers, which would match anything.
  for (u32 i = 0; i + aid.length <= length; ++i) {
    if (std::memcmp(record + i, aid.bytes, aid.length) == 0) return true;
  }
  return false;
}

// The index-th match, counted kind by kind and within a kind record by
// record; a malformed record ends the walk of that kind only.
CProfile* ScanEfDir(CCard* card, CCardCache* cache, const KindList& kinds, u32 index, const CBuffer& efDir) {
  const u8* data = efDir.GetData();
  const u32 length = efDir.GetLength();
  u32 seen = 0;
  for (u32 k = 0; k < kinds.count; ++k) {
    const ProfileKindEntry& kind = *kinds.kinds[k];
    // Only a kind's first identifier is searched for here; the second GemSAFE one is tried by
    // ProbeAids alone.
    const ProfileAid& aid = kind.aids[0];
    // A record needs a header besides the identifier, so a file no longer than the identifier
    // can't hold it.
    if (!aid.length || aid.length >= length) continue;
    u32 at = 0;
    while (at < length) {
      u32 header = 0;
      u32 value = 0;
      if (!CardParseTlvLength(data + at, length - at, &header, &value)) break;
      // A header of 2 bytes and a value of 16 make a record of 18, which is also the step to the
      // next one.
      const u32 recordLength = header + value;
      if (RecordHolds(data + at, recordLength, aid)) {
        // The count runs on across kinds: if the first kind matches two records and the second
        // kind one, index 2 is the second kind's record.
        if (seen == index) {
          TraceMessage("Profile - EF(DIR) element %u bytes (%u)", recordLength, kind.code);
          // A null from the creator is returned as it is, without trying the next match; for index
          // 0 Discover then goes on to probing.
          return kind.create(card, cache, data + at, recordLength, 1);
        }
        ++seen;
      }
      at += recordLength;
    }
  }
  return nullptr;
}

CProfile* ProbeAids(CCard* card, CCardCache* cache, const KindList& kinds) {
  for (u32 k = 0; k < kinds.count; ++k) {
    const ProfileKindEntry& kind = *kinds.kinds[k];
    for (u32 i = 0; i < kProfileKindAids; ++i) {
      const ProfileAid& aid = kind.aids[i];
      if (!aid.length || card->SelectApplication(aid.bytes, aid.length, nullptr) != CKR_OK) continue;
      // Passing i + 1 keeps the variant above 0, which the creators take as named by
      // configuration. If creation fails although the selection worked, the search continues with
      // the next identifier.
      if (CProfile* profile = kind.create(card, cache, nullptr, 0, i + 1)) return profile;
    }
  }
  return nullptr;
}

CProfile* Discover(CCard* card, CCardCache* cache, u32 index, ProfileDetection* detection) {
  // Bounds the caller's walk over indexes; with a maximum of 0 nothing is discovered at all.
  if (index >= gSettings.maxProfiles) return nullptr;
  const KindList kinds = ParseKindList(gSettings.profileOrder[0] ? gSettings.profileOrder : kDefaultOrder);
  if (!kinds.count) return nullptr;
  if (index == 0) {
    // Runs before EF(DIR) is read because a line may reconnect the card or change its state, and
    // only once per detection, at index 0.
    RunPreIdentify(card);
    detection->efDir.Clear();
    if (!gSettings.ignoreEfDir) ReadEfDir(card, &detection->efDir);
  }
  CProfile* profile = nullptr;
  if (detection->efDir.GetLength()) profile = ScanEfDir(card, cache, kinds, index, detection->efDir);
  // Probing has no notion of an index and would find the same application again for each later
  // one, so it serves index 0 only.
  if (!profile && index == 0) profile = ProbeAids(card, cache, kinds);
  return profile;
}

void ReadText(CConfig* config, const char* key, char* field, u32 size) {
  const char* value = nullptr;
  // A missing key leaves the field as the caller prepared it.
  if (!config->GetString(kSection, key, &value, nullptr) || !value) return;
  std::memset(field, 0, size);
  // One byte less than the field is copied over zeroed memory, so a value that is too long is cut
  // but still terminated.
  std::strncpy(field, value, size - 1);
}

void ReadBool(CConfig* config, const char* key, bool* value) {
  *value = CardConfigBool(config, kSection, key, *value);
}

void ReadNumber(CConfig* config, const char* key, u32* value) {
  *value = config->GetDwordDefault(kSection, key, *value);
}

void ReadPreIdentify(CConfig* config, CBuffer* joined) {
  joined->Clear();
  u32 cursor = 0;
  const char* value = nullptr;
  while (config->EnumValues(kPreIdentifySection, &value, &cursor)) {
    // A semicolon separates lines in the joined text, so a value containing one would fall apart
    // into two lines and is left out.
    if (!value || !value[0] || std::strchr(value, ';')) continue;
    if (joined->GetLength()) joined->AppendByte(';');
    joined->AppendText(value);
  }
}

}  // namespace

ProfileSettings& ProfileGetSettings() { return gSettings; }

void ProfileLoadSettings(CConfig* config) {
  // A caller's configuration is used directly; otherwise the shared one is taken through the hold,
  // which stays in scope until every value is read.
  CardConfigHold hold(config ? nullptr : GetConfig());
  if (!config) config = hold.config;
  // Each setting goes back to its default before reading, so a key removed from the configuration
  // does not keep its old value on a reload. Without a configuration the defaults remain in force.
  ProfileSettings defaults;
  gSettings.pinType = defaults.pinType;
  gSettings.maxProfiles = defaults.maxProfiles;
  std::memset(gSettings.defaultProfile, 0, sizeof gSettings.defaultProfile);
  std::memset(gSettings.profileOrder, 0, sizeof gSettings.profileOrder);
  gSettings.createUpdateCounter = defaults.createUpdateCounter;
  gSettings.objectSortMode = defaults.objectSortMode;
  gSettings.labelFromEfDir = defaults.labelFromEfDir;
  gSettings.ignoreEfDir = defaults.ignoreEfDir;
  gSettings.useLastUpdate = defaults.useLastUpdate;
  gSettings.validateUpdateCounter = defaults.validateUpdateCounter;
  gSettings.autoUpdateKeyId = defaults.autoUpdateKeyId;
  gSettings.preIdentify.Clear();
  if (!config) return;
  ReadNumber(config, "PinType", &gSettings.pinType);
  ReadNumber(config, "MaxProfiles", &gSettings.maxProfiles);
  ReadText(config, "DefaultProfile", gSettings.defaultProfile, sizeof gSettings.defaultProfile);
  ReadText(config, "ProfileOrder", gSettings.profileOrder, sizeof gSettings.profileOrder);
  ReadBool(config, "CreateUpdateCounter", &gSettings.createUpdateCounter);
  ReadNumber(config, "ValidateUpdateCounter", &gSettings.validateUpdateCounter);
  ReadNumber(config, "ObjectSortMode", &gSettings.objectSortMode);
  ReadBool(config, "AutoUpdateKeyId", &gSettings.autoUpdateKeyId);
  ReadBool(config, "LabelFromEFDIR", &gSettings.labelFromEfDir);
  ReadBool(config, "IgnoreEFDIR", &gSettings.ignoreEfDir);
  ReadBool(config, "UseLastUpdate", &gSettings.useLastUpdate);
  ReadPreIdentify(config, &gSettings.preIdentify);
}

CProfile* ProfileFind(CCard* card, CCardCache* cache, u32 index, ProfileDetection* detection) {
  if (!card) return nullptr;
  // Stands in when the caller passes no detection. It starts empty on each call, so discovery then
  // finds a profile for index 0 only.
  ProfileDetection single;
  if (!detection) detection = &single;
  CProfile* profile = nullptr;
  // A claimed card never reaches Discover, even when its row produced no profile, so a card known
  // by type has one profile at most.
  if (!ProfileCreateByType(card, cache, index, &profile)) profile = Discover(card, cache, index, detection);
  if (!profile) return nullptr;
  profile->SetIndex(index);
  TraceMessage("Profile - Found %u (%u)", profile->GetProfileId(), index);
  return profile;
}

// The return value tells whether a row claims the card, not whether a profile was made: it is also
// true for an index above 0 and for a failed creation. With a null profile pointer it serves as a
// pure test.
bool ProfileCreateByType(CCard* card, CCardCache* cache, u32 index, CProfile** profile) {
  if (profile) *profile = nullptr;
  if (!card) return false;
  for (const ProfileTypeEntry* row = gTypeTable.load(); row->create; ++row) {
    // A row whose extra check refuses the card does not decide; the walk goes on, so an unknown
    // card that isn't MIFARE ends up in discovery.
    if (!card->IsType(row->type) || (row->accepts && !row->accepts(card))) continue;
    if (index == 0 && profile) *profile = row->create(card, cache);
    return true;
  }
  return false;
}

// Gives a profile without searching the card's applications. An empty or unlisted name, a missing
// kind and a failed creation all lead to the plain base profile, so null comes back only when
// memory runs out.
CProfile* ProfileCreateByName(CCard* card, CCardCache* cache) {
  const char* name = gSettings.defaultProfile;
  for (const NamedProfile& named : kNamedProfiles) {
    if (std::strcmp(name, named.name) != 0) continue;
    const ProfileKindEntry* kind = KindByCode(named.code);
    if (!kind) break;
    if (CProfile* profile = kind->create(card, cache, nullptr, 0, named.variant)) return profile;
    break;
  }
  return new (std::nothrow) CProfile(card, cache);
}

// Null brings back the built-in table. Only the pointer is stored, so another table must stay
// alive while in use and end with a row that has no create function.
void profile_factory_internal::SetTypeTable(const ProfileTypeEntry* table) {
  gTypeTable.store(table ? table : kTypeTable);
}

// Works the same way for the kinds, except that the walks stop at the row without a name.
void profile_factory_internal::SetKindTable(const ProfileKindEntry* table) {
  gKindTable.store(table ? table : kKindTable);
}
