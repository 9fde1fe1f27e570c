#include "sim/MyEidSimFineid.h"

bool MyEidSimIssueFineid(MyEidSim* card, const std::function<std::vector<u8>(const std::string& name)>& file,
                         const std::string& pin, const std::string& puk) {
  static const std::vector<u8> kAid = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
  card->SetPin(0x01, pin, puk);
  if (!card->AddFile({0x2F00}, file("dir")) || !card->AddDirectory({0x5015}, kAid)) return false;
  const struct {
    u16 id;
    const char* name;
  } files[] = {{0x5031, "odf"}, {0x5032, "tokeninfo"}, {0x4401, "aodf"}, {0x4402, "prkdf"}, {0x4404, "pukdf"},
               {0x4403, "cdf"}};
  for (const auto& f : files) {
    std::vector<u8> content = file(f.name);
    if (content.empty() || !card->AddFile({0x5015, f.id}, std::move(content))) return false;
  }
  for (u16 id : {0x4405, 0x4406, 0x4407}) {
    if (!card->AddFile({0x5015, id}, std::vector<u8>(64, 0))) return false;
  }
  return card->AddEcKey({0x5015, 0x4B02}, "prime256v1", 0x02, 0x01) &&
         card->AddFile({0x5015, 0x5502}, card->PublicKeyDer({0x5015, 0x4B02}));
}
