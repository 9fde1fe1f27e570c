// pkcs11-tool on the simulated PIV card behind pcscd, through whatever way
// the tool's module reaches the token: the card put into a reader of its
// own, the reader's slot as the tool lists it, and a signature with the PIV
// authentication key that openssl verifies with the card's certificate.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/RunProgram.h"
#include "pcsc/VpcdReaderSupport.h"
#include "sim/PivSim.h"
#include "sim/PivSimProvision.h"
#include "sim/SimReader.h"
#include "sim/VpcdClient.h"

// Claims a reader, provisions the card (its certificates into folder +
// "certs/", none written for an empty folder; the key reference
// freeReference, when given, left without key and certificate) and puts it
// in once pcscd shows the reader empty; the wait reads the configuration
// file mainConfig, which it writes.
inline void PutProvisionedPivCard(SimReader* reader, PivSim* card, std::unique_ptr<VpcdClient>* client,
                                  const std::string& folder, const std::string& mainConfig,
                                  u8 freeReference = 0) {
  ASSERT_TRUE(reader->Claim()) << reader->Error();
  if (!folder.empty()) std::filesystem::create_directories(folder + "certs");
  ASSERT_TRUE(ProvisionPivSim(card, folder.empty() ? "" : folder + "certs", freeReference));
  std::ofstream(mainConfig) << "[SmartCardReader PCSC]\nWaitService=yes\n";
  ASSERT_NO_FATAL_FAILURE(WaitForEmptyReader(reader->Name()));
  *client = std::make_unique<VpcdClient>(card, reader->Port());
  ASSERT_TRUE((*client)->Insert()) << "no vpcd on port " << reader->Port();
}

// Runs pkcs11-tool with the arguments on the module under test.
using PivTool = std::function<std::string(const std::vector<std::string>&)>;

// The reader's slot ("0x...") once a token shows in it; empty when none
// does within 20 seconds.
inline std::string PivToolSlot(const PivTool& tool, const std::string& readerName) {
  for (int i = 0; i < 80; ++i) {
    const std::string listing = tool({"-L"});
    const size_t at = listing.find(readerName);
    const size_t next = at == std::string::npos ? at : listing.find("Slot ", at);
    const size_t token = at == std::string::npos ? at : listing.find("token label", at);
    if (token != std::string::npos && token < next) {
      const size_t open = listing.rfind("(0x", at);
      if (open != std::string::npos) return listing.substr(open + 1, listing.find(')', open) - open - 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return "";
}

inline constexpr char kPkcs11ToolPath[] = "/usr/bin/pkcs11-tool";

// pkcs11-tool with the arguments on the module (in the slot, when one is
// given): what it wrote to either stream (its errors go to the standard
// error), then "exit " and its exit status. A sanitizer build's library
// needs its runtime loaded first.
inline std::string RunPkcs11Tool(const std::string& module, const std::string& slot,
                                 const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0"};
#ifdef VEMOX_SANITIZER_RUNTIME
  command.push_back(std::string("LD_PRELOAD=") + VEMOX_SANITIZER_RUNTIME);
#endif
  command.insert(command.end(), {kPkcs11ToolPath, "--module", module});
  if (!slot.empty()) command.insert(command.end(), {"--slot", slot});
  command.insert(command.end(), arguments.begin(), arguments.end());
  // The shell joins the streams; each word stays one argument.
  std::string line;
  for (const std::string& word : command) {
    line += '\'';
    for (char c : word) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += "' ";
  }
  return RunProgram({"/bin/sh", "-c", line + "2>&1; echo \"exit $?\""});
}

// The ID of the certificate whose subject names the key.
inline std::string PivToolCertificateId(const std::string& listing, const std::string& commonName) {
  std::istringstream in(listing);
  std::string line;
  bool cert = false;
  std::string subject;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
      cert = line.rfind("Certificate Object", 0) == 0;
      subject.clear();
    }
    if (cert && line.find("subject:") != std::string::npos) subject = line;
    const size_t id = line.find("ID:");
    if (cert && id != std::string::npos && subject.find("CN=" + commonName) != std::string::npos) {
      std::string value = line.substr(id + 3);
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
  }
  return "";
}

// folder: where the card's certificates were provisioned ("certs/9a.der")
// and the data and signature files go, with a trailing '/'.
inline void PivToolSignAndVerify(const PivTool& tool, const std::string& slot, const std::string& folder,
                                 const std::function<std::string()>& diagnostics = nullptr) {
  const std::string objects = tool({"--slot", slot, "--list-objects", "--type", "cert"});
  const std::string id = PivToolCertificateId(objects, "PIV Authentication");
  ASSERT_FALSE(id.empty()) << objects << (diagnostics ? diagnostics() : "");
  const std::string data = folder + "data.bin", signature = folder + "data.sig", key = folder + "9a.pem";
  std::ofstream(data) << std::string(1000, 'd');
  std::remove(signature.c_str());
  const std::string signing = tool({"--slot", slot, "--login", "--pin", "123456", "--sign", "-m", "SHA256-RSA-PKCS",
                                    "--id", id, "-i", data, "-o", signature});
  ASSERT_EQ(access(signature.c_str(), R_OK), 0) << signing << (diagnostics ? diagnostics() : "");
  RunProgram({"/usr/bin/openssl", "x509", "-inform", "DER", "-in", folder + "certs/9a.der", "-pubkey", "-noout",
              "-out", key});
  const std::string verify =
      RunProgram({"/usr/bin/openssl", "dgst", "-sha256", "-verify", key, "-signature", signature, data});
  EXPECT_NE(verify.find("Verified OK"), std::string::npos) << verify << signing;
}
