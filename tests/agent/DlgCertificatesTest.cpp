// The certificate list of the selecting dialogs: the sort by kind, the
// entries the page gets, and the answer found again by its thumbprint.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/dialogs/DlgWeb.h"
#include "common/RunProgram.h"
#include "core/ConfigTestRoot.h"
#include "pki/CertListEntry.h"
#include "pki/Certificate.h"

namespace {

using Der = std::vector<u8>;

// A self-signed certificate with the extensions, made by openssl.
Der MakeCertificate(const std::string& name, const std::string& extensions) {
  char folder[] = "/tmp/vemox-dlgcert-XXXXXX";
  // Returning an empty vector signals failure, which the caller turns into a skipped test. mkdtemp
  // replaces the XXXXXX in place, so the template has to be a writable array.
  if (access("/usr/bin/openssl", X_OK) != 0 || !mkdtemp(folder)) return {};
  const std::string dir = folder;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // openssl reads the file.
  std::ofstream(dir + "/req.cnf") << "[req]\ndistinguished_name=dn\nx509_extensions=ext\nprompt=no\n[dn]\nCN="
                                  << name << "\n[ext]\n" << extensions << "\n";
  // With -nodes here and prompt=no in the configuration, openssl asks for neither a passphrase nor
  // a name, so the run cannot stall on input.
  RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
              "-keyout", dir + "/key.pem", "-out", dir + "/cert.der", "-outform", "DER", "-config",
              dir + "/req.cnf", "-days", "30"});
  std::ifstream in(dir + "/cert.der", std::ios::binary);
  // If openssl wrote no certificate, the stream yields nothing and the vector stays empty. The
  // extra parentheses keep this line from being parsed as a function declaration.
  Der der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  RunProgram({"/bin/rm", "-rf", dir});
  return der;
}

class DlgCertificatesTest : public ConfigTestRoot {};

TEST_F(DlgCertificatesTest, SortEntriesAndAnswer) {
  const Der ca = MakeCertificate("CA", "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign");
  const Der sign = MakeCertificate("Sign", "keyUsage=critical,nonRepudiation");
  const Der auth1 = MakeCertificate("Auth1", "keyUsage=critical,digitalSignature");
  const Der auth2 = MakeCertificate("Auth2", "keyUsage=critical,digitalSignature");
  if (ca.empty() || sign.empty() || auth1.empty() || auth2.empty()) GTEST_SKIP() << "needs openssl";
  mkdir(Path("pages").c_str(), 0700);
  Write(Path("pages/select.html"), "<html/>");
  Write(MainPath(), "[Dialog]\nPathResource=file://" + Path("pages") + "/\nInfoSelect=select.html;0x1400100;0x01050A\n"
                    "[Dialog Field]\nText=dlg-Select:select\n1=select:Certificate\n"
                    "[Dialog Image]\n1=card.png\n");
  Write(Path("pages/card.png"), "png");
  ScopedVariable resource((std::string(ctx_->key) + "resource").c_str(), ("file://" + Path("pages") + "/").c_str());

  std::vector<CertListEntry> nodes(4);
  // The CA comes first and the signing certificate second, the reverse of where they must end up,
  // so a list left unsorted fails the check below.
  const Der* order[] = {&ca, &sign, &auth1, &auth2};
  for (u32 i = 0; i < 4; ++i) {
    nodes[i] = CertListEntry{};
    nodes[i].certificate = CertificateCreate(order[i]->data(), static_cast<u32>(order[i]->size()));
    ASSERT_NE(nodes[i].certificate, nullptr);
    // The vector is never resized after this, so the links between its elements stay valid.
    nodes[i].next = i + 1 < 4 ? &nodes[i + 1] : nullptr;
  }
  CertListEntry* list = &nodes[0];
  CDlgWeb dialog("Select");
  // The list goes in by address because sorting changes its head, here from nodes[0] to nodes[2].
  ASSERT_TRUE(dialog.LoadCertificates(0, &list));
  // Others in their order, then non-repudiation, then the CA.
  std::vector<CertListEntry*> sorted;
  for (CertListEntry* node = list; node; node = node->next) sorted.push_back(node);
  // Auth1 and Auth2 are of the same kind and keep their input order, so the sort must be stable.
  EXPECT_EQ(sorted, (std::vector<CertListEntry*>{&nodes[2], &nodes[3], &nodes[1], &nodes[0]}));
  EXPECT_EQ(dialog.CertificateCount(), 4u);
  // Three more than the base count of one, each 10 bytes higher.
  EXPECT_EQ(dialog.Size(), 0x1400100u + 30);

  char buffer[4096];
  ASSERT_TRUE(dialog.GetCertificateList(buffer, sizeof buffer));
  const std::string text = buffer;
  char thumbprint[41];
  ASSERT_TRUE(CertificateGetThumbprintText(auth1.data(), static_cast<u32>(auth1.size()), thumbprint, sizeof thumbprint));
  // Searching backwards from position 0 can match only at the start, so this tests a prefix: Auth1
  // leads the text. 128 is the digitalSignature bit (0x80), and 64 below is nonRepudiation (0x40).
  EXPECT_EQ(text.rfind(std::string(thumbprint) + ",128,Certificate,card%2Epng;", 0), 0u) << text;
  EXPECT_NE(text.find(",64,Certificate,card%2Epng;"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), ';'), 4);
  // Twenty bytes cannot hold even one 40-digit thumbprint, so the call must report failure.
  EXPECT_FALSE(dialog.GetCertificateList(buffer, 20));

  std::string lower = thumbprint;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The lower-case copy must still find the entry, and the result is the caller's own node, not a
  // copy.
  EXPECT_EQ(dialog.FindCertificate(lower.c_str()), &nodes[2]);
  EXPECT_EQ(dialog.FindCertificate("00"), nullptr);
  // The nodes are the test's own, so it frees their certificates, after the dialog's last lookup.
  for (auto& node : nodes) CertificateFree(node.certificate);
}

}  // namespace
