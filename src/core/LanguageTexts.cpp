#include "core/LanguageTexts.h"

#include <cstring>
#include <iterator>

#include "core/StringUtil.h"

namespace {

struct BuiltInText {
  const char* key;
  const char* text;
};

// Product and company names (102 to 106) match the defaults of the process
// context; 1254 and 1255 are the certificate expiry notices, which carry
// placeholders of their own; 1300 to 1314 explain the token's error codes.
const BuiltInText kEnglish[] = {
    {"id", "0x0409"},
    {"0101", "English"},
    {"0102", "Vemox"},
    {"0103", "Vemox"},
    {"0104", "Quenbridge AB"},
    {"0105", "Vemox"},
    {"0106", "Quenbridge"},
    {"1000", "Token"},
    {"1001", "Question"},
    {"1002", "Error"},
    {"1003", "About"},
    {"1004", "Enter PIN"},
    {"1005", "Enter PIN for a secure connection"},
    {"1006", "Enter PIN to sign"},
    {"1007", "Change PIN"},
    {"1008", "Unlock PIN"},
    {"1009", "Select certificate"},
    {"1010", "Insert token"},
    {"1011", "Insert the token of the certificate"},
    {"1012", "End session"},
    {"1100", "OK"},
    {"1101", "Cancel"},
    {"1102", "Close"},
    {"1103", "Yes"},
    {"1104", "No"},
    {"1105", "Install"},
    {"1106", "Uninstall"},
    {"1107", "Upgrade"},
    {"1130", "Trace"},
    {"1131", "Start trace"},
    {"1132", "Stop trace"},
    {"1133", "Open trace files"},
    {"1134", "Clear trace files"},
    {"1137", "Exit"},
    {"1138", "About"},
    {"1139", "Help"},
    {"1140", "Pause"},
    {"1141", "Continue"},
    {"1142", "Refresh"},
    {"1143", "Support"},
    {"1144", "Administration"},
    {"1145", "Certificates"},
    {"1205", "Enter the PIN of your token"},
    {"1206", "Enter the PIN to open the secure connection"},
    {"1207", "Enter the PIN to sign the data"},
    {"1214", "Insert a token into the reader"},
    {"1215", "Insert the token that holds the certificate"},
    {"1216", "Your token was removed"},
    {"1217", "Lock"},
    {"1218", "Lock the computer"},
    {"1219", "Log off"},
    {"1220", "End the session and close all programs"},
    {"1221", "Restart"},
    {"1222", "Restart the computer"},
    {"1223", "Shut down"},
    {"1224", "Turn the computer off"},
    {"1225", "Sleep"},
    {"1226", "Put the computer to sleep"},
    {"1227", "Hibernate"},
    {"1228", "Save the session and turn the computer off"},
    {"1229", "Disconnect"},
    {"1230", "Disconnect the remote session"},
    {"1231", "{action} follows when the time runs out"},
    {"1233", "Refreshing tokens"},
    {"1254", "The certificate expires in {expire:days} days"},
    {"1255", "The certificate has expired"},
    {"1300", "The operation failed"},
    {"1301", "The operation was cancelled"},
    {"1302", "The token refused the operation"},
    {"1303", "The version is not supported"},
    {"1304", "The token cannot be reached"},
    {"1305", "No token is inserted"},
    {"1306", "The new PIN and its confirmation differ"},
    {"1307", "The token could not carry out the operation"},
    {"1308", "A value is not valid"},
    {"1309", "The key may not be used for this"},
    {"1310", "The logon failed"},
    {"1311", "The PIN is incorrect"},
    {"1312", "The PIN contains characters that are not allowed"},
    {"1313", "The PIN is too short or too long"},
    {"1314", "The PIN is locked"},
    {"1315", "The unblocking code or response was not accepted"},
    {"1316", "The PIN is locked"},
    {"1333", "The new PIN must differ from the current PIN"},
    {"1400", "The PIN was changed"},
    {"1401", "The PIN was unlocked"},
};

const BuiltInText kSwedish[] = {
    {"id", "0x041D"},
    {"0101", "Svenska"},
    {"0102", "Vemox"},
    {"0103", "Vemox"},
    {"0104", "Quenbridge AB"},
    {"0105", "Vemox"},
    {"0106", "Quenbridge"},
    {"1000", "Token"},
    {"1001", "Fråga"},
    {"1002", "Fel"},
    {"1003", "Om"},
    {"1004", "Ange PIN"},
    {"1005", "Ange PIN för en säker anslutning"},
    {"1006", "Ange PIN för att skriva under"},
    {"1007", "Byt PIN"},
    {"1008", "Lås upp PIN"},
    {"1009", "Välj certifikat"},
    {"1010", "Sätt i token"},
    {"1011", "Sätt i certifikatets token"},
    {"1012", "Avsluta sessionen"},
    {"1100", "OK"},
    {"1101", "Avbryt"},
    {"1102", "Stäng"},
    {"1103", "Ja"},
    {"1104", "Nej"},
    {"1105", "Installera"},
    {"1106", "Avinstallera"},
    {"1107", "Uppgradera"},
    {"1130", "Spårning"},
    {"1131", "Starta spårning"},
    {"1132", "Stoppa spårning"},
    {"1133", "Öppna spårfiler"},
    {"1134", "Rensa spårfiler"},
    {"1137", "Avsluta"},
    {"1138", "Om"},
    {"1139", "Hjälp"},
    {"1140", "Pausa"},
    {"1141", "Fortsätt"},
    {"1142", "Uppdatera"},
    {"1143", "Support"},
    {"1144", "Administration"},
    {"1145", "Certifikat"},
    {"1205", "Ange din tokens PIN"},
    {"1206", "Ange PIN för att öppna den säkra anslutningen"},
    {"1207", "Ange PIN för att skriva under datan"},
    {"1214", "Sätt i en token i läsaren"},
    {"1215", "Sätt i den token som har certifikatet"},
    {"1216", "Din token har tagits ut"},
    {"1217", "Lås"},
    {"1218", "Lås datorn"},
    {"1219", "Logga ut"},
    {"1220", "Avsluta sessionen och stäng alla program"},
    {"1221", "Starta om"},
    {"1222", "Starta om datorn"},
    {"1223", "Stäng av"},
    {"1224", "Stäng av datorn"},
    {"1225", "Strömsparläge"},
    {"1226", "Försätt datorn i strömsparläge"},
    {"1227", "Viloläge"},
    {"1228", "Spara sessionen och stäng av datorn"},
    {"1229", "Koppla från"},
    {"1230", "Koppla från fjärrsessionen"},
    {"1231", "{action} sker när tiden tar slut"},
    {"1233", "Uppdaterar token"},
    {"1254", "Certifikatet går ut om {expire:days} dagar"},
    {"1255", "Certifikatet har gått ut"},
    {"1300", "Åtgärden misslyckades"},
    {"1301", "Åtgärden avbröts"},
    {"1302", "Token nekade åtgärden"},
    {"1303", "Versionen stöds inte"},
    {"1304", "Token kan inte nås"},
    {"1305", "Ingen token är isatt"},
    {"1306", "Den nya PIN-koden och bekräftelsen skiljer sig åt"},
    {"1307", "Token kunde inte utföra åtgärden"},
    {"1308", "Ett värde är ogiltigt"},
    {"1309", "Nyckeln får inte användas till detta"},
    {"1310", "Inloggningen misslyckades"},
    {"1311", "PIN-koden är fel"},
    {"1312", "PIN-koden innehåller otillåtna tecken"},
    {"1313", "PIN-koden är för kort eller för lång"},
    {"1314", "PIN-koden är låst"},
    {"1315", "Upplåsningskoden eller svaret godtogs inte"},
    {"1316", "PIN-koden är låst"},
    {"1333", "Den nya PIN-koden måste skilja sig från den nuvarande"},
    {"1400", "PIN-koden har ändrats"},
    {"1401", "PIN-koden har låsts upp"},
};

struct BuiltInLanguage {
  const char* code;
  const BuiltInText* texts;
  u32 count;
};

const BuiltInLanguage kLanguages[] = {
    {"en_US", kEnglish, static_cast<u32>(std::size(kEnglish))},
    {"sv_SE", kSwedish, static_cast<u32>(std::size(kSwedish))},
};

const BuiltInLanguage* Find(const char* code) {
  if (!code || !code[0]) return nullptr;
  for (const BuiltInLanguage& language : kLanguages) {
    if (StrCompareNoCase(language.code, code) == 0) return &language;
  }
  return nullptr;
}

}  // namespace

const char* LanguageBuiltInText(const char* code, const char* key) {
  const BuiltInLanguage* language = Find(code);
  if (!language || !key) return nullptr;
  for (u32 i = 0; i < language->count; ++i) {
    if (StrCompareNoCase(language->texts[i].key, key) == 0) return language->texts[i].text;
  }
  return nullptr;
}

bool LanguageIsBuiltIn(const char* code) { return Find(code) != nullptr; }

const char* LanguageBuiltInCode(u32 index) {
  return index < std::size(kLanguages) ? kLanguages[index].code : nullptr;
}
