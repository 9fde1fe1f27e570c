#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs them side by side, each
# for a bounded time over its committed seed corpus: the seconds given, or
# the share of them its row names.
#   fuzz/run-fuzz.sh [seconds] [target...]    (default 30 s, every target)
#   fuzz/run-fuzz.sh --sources                 (the instrumented sources, one a line)
# Only the decoder a target examines is compiled here, instrumented; the rest
# of the library comes from the floors' static libraries of the normal build
# (VEMOX_FUZZ_LIBRARY_BUILD, default build), which is built when missing.
# VEMOX_FUZZ_BUILD names the folder for objects, binaries, new inputs and
# logs (default build-fuzz); only fuzz/corpus is committed.
# VEMOX_FUZZ_OBJECTS_BUILD names a sanitizer build whose objects of these
# sources carry the fuzzer's coverage (-DVEMOX_FUZZ_COVERAGE=ON): they are
# linked as they are, and nothing is compiled here.
# VEMOX_FUZZ_TOOLS_BUILD names the build whose vemox-remove-locks clears the
# targets' state (default the library build).
set -euo pipefail

seconds="${1:-30}"
shift || true
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${VEMOX_FUZZ_BUILD:-$root/build-fuzz}"
library_build="${VEMOX_FUZZ_LIBRARY_BUILD:-$root/build}"
cxx="${CLANGXX:-clang++}"
tools_build="$(cd "${VEMOX_FUZZ_TOOLS_BUILD:-$library_build}" 2>/dev/null && pwd || echo "${VEMOX_FUZZ_TOOLS_BUILD:-$library_build}")"
jobs="${VEMOX_JOBS:-$(nproc)}"

# name, entry file in fuzz/, instrumented sources under src/ (globs). A name
# may carry ":P", its run time as P per cent of the seconds given: small
# parsers reach their depth in a part of it, the slowest target needs more.
targets=(
  "der DerFuzz.cpp pki/Der.cpp"
  "certificate CertificateFuzz.cpp pki/*.cpp"
  "cardanswer CardAnswerFuzz.cpp cards/*.cpp"
  "pivanswer PivAnswerFuzz.cpp cards/*.cpp"
  "pivprofile PivProfileFuzz.cpp profiles/*.cpp cards/CardPIV*.cpp"
  "pkcs15 Pkcs15Fuzz.cpp pki/Der.cpp pki/DerPkcs15*.cpp"
  "cmsparams CmsParamsFuzz.cpp pkcs11/HelperPkcs11Cms.cpp"
  "pkcs10 Pkcs10Fuzz.cpp pki/Der.cpp pki/DerCertificate.cpp pki/DerPkcs10.cpp pki/DerCMC.cpp"
  "pkcs12 Pkcs12Fuzz.cpp pki/Der.cpp pki/Pkcs12*.cpp"
  "pbes2 Pbes2Fuzz.cpp pki/Der.cpp pki/Pkcs12*.cpp"
  "pkcs12import Pkcs12ImportFuzz.cpp pkcs11/SessionPkcs12.cpp pki/Pkcs12*.cpp pki/DerKeyPair.cpp"
  "oberthur OberthurFuzz.cpp pki/Der.cpp pki/OberthurContainerList.cpp"
  "pkcs15load:300 Pkcs15LoadFuzz.cpp profiles/*.cpp pki/Der.cpp pki/DerPkcs15*.cpp"
  "rpcframe RpcFrameFuzz.cpp rpc/Serialize*.cpp"
  "rpcpkcs11 RpcPkcs11Fuzz.cpp rpc/Serialize*.cpp"
  "rpcprotect RpcProtectFuzz.cpp rpc/Serialize*.cpp"
  "rpcrtk RpcRtkFuzz.cpp rpc/Serialize*.cpp"
  "rpccache RpcCacheFuzz.cpp rpc/Serialize*.cpp rpc/CacheStore.cpp"
  "rpcevent RpcEventFuzz.cpp rpc/Serialize*.cpp"
  "rpctrace RpcTraceFuzz.cpp rpc/Serialize*.cpp"
  "rpcplugin RpcPluginFuzz.cpp rpc/Serialize*.cpp"
  "rpccsp RpcCspFuzz.cpp rpc/Serialize*.cpp rpc/ExternContextTable.cpp"
  "rpcksp RpcKspFuzz.cpp rpc/Serialize*.cpp rpc/KspMemory.cpp rpc/ExternContextTable.cpp"
  "kspunpack KspUnpackFuzz.cpp rpc/SerializeKSP.cpp rpc/KspMemory.cpp"
  "certstoretext CertStoreTextFuzz.cpp rpc/CertStoreText.cpp pki/CertStores.cpp platform/CertStore.cpp"
  "envelope:34 RecipientEnvelopeFuzz.cpp pki/CapiStores.cpp pki/DerPkcs7.cpp platform/CertStore.cpp"
  "certlisttext CertListTextFuzz.cpp tokens/CertList.cpp"
  "rtktokenlist RtkTokenListFuzz.cpp tokens/RtkTokenList.cpp"
  "csptokenblobs:34 CspTokenBlobsFuzz.cpp tokens/TokenCSP.cpp"
  "tpmcardfiles:34 TpmCardFilesFuzz.cpp tokens/TokenTPM.cpp tokens/TokenTPMObjects.cpp"
  "kspkeyinfo KspCustomKeyInfoFuzz.cpp winprov/ksp/KspCustomKeyInfo.cpp"
  "kspcertsource:34 KspCertSourceFuzz.cpp winprov/certs/CertListSources.cpp winprov/ksp/KspCustomKeyInfo.cpp"
  "mdstorage MiniDriverStorageFuzz.cpp winprov/minidriver/MiniDriverContext*.cpp winprov/minidriver/MiniDriverElement.cpp"
  "mdmap MiniDriverMapFuzz.cpp winprov/minidriver/MiniDriverContext*.cpp winprov/minidriver/MiniDriverElement.cpp profiles/MinidriverFiles.cpp"
  "mdpadding:34 MiniDriverPaddingFuzz.cpp winprov/minidriver/MiniDriverKeyCalls.cpp crypto/EnginePadding.cpp"
  "mdsessionpin:20 MiniDriverSessionPinFuzz.cpp winprov/minidriver/MiniDriverContextPins.cpp"
  "keyblob:34 KeyBlobFuzz.cpp winprov/certs/KeyBlob.cpp"
  "platformkey:20 PlatformKeyFuzz.cpp platform/PlatformKey.cpp"
  "cardguid:20 CardGuidFuzz.cpp winprov/csp/CspProvParams.cpp"
  "setupatr:10 SetupAtrFuzz.cpp admin/SetupProviders.cpp"
  "kspimport:34 KspImportFuzz.cpp winprov/ksp/KspKeyTransfer.cpp winprov/certs/KeyBlob.cpp"
  "kspkdf:34 KspKdfFuzz.cpp winprov/ksp/KspSecret.cpp"
  "combined CombinedFuzz.cpp faces/WrapperCombined.cpp rpc/Serialize.cpp rpc/SerializeConnection.cpp"
  "proxyhello:34 ProxyHelloFuzz.cpp faces/WrapperProxy.cpp rpc/SerializeItems.cpp"
  "ctapi CtapiFuzz.cpp cards/ReaderCTAPI.cpp"
  "mifare MifareFuzz.cpp profiles/ProfileMifare.cpp"
  "familyanswer CardFamilyAnswerFuzz.cpp cards/*.cpp"
  "cardosanswer CardOsAnswerFuzz.cpp cards/CardSiemens*.cpp cards/CardCardOs5.cpp"
  "esteidjcop EstEidJcopFuzz.cpp cards/CardEstEID.cpp cards/CardJcop.cpp"
  "dotnetanswer DotNetAnswerFuzz.cpp cards/CardDotNet*.cpp"
  "dotnetfiles DotNetFilesFuzz.cpp profiles/ProfileDotNet*.cpp profiles/MinidriverFiles.cpp"
  "iasecc IasEccFuzz.cpp cards/*.cpp"
  "pluginmessage PluginMessageFuzz.cpp core/PluginMessage.cpp core/XmlKeyValue.cpp core/JsonText.cpp core/XmlText.cpp"
  "json:50 JsonFuzz.cpp core/JsonText.cpp core/CodePage.cpp"
  "imagefile ImageFileFuzz.cpp platform/ImageFile.cpp"
  "windowchannel:33 WindowChannelFuzz.cpp platform/WindowChannel.cpp"
  "iaseccsm IasEccSmFuzz.cpp cards/*.cpp"
  "iaseccauth IasEccAuthFuzz.cpp cards/*.cpp"
  "myeid MyEidFuzz.cpp cards/*.cpp"
  "appletcards AppletCardsFuzz.cpp profiles/ProfileActivId*.cpp profiles/ProfileBuypass*.cpp cards/CardActivId.cpp cards/CardBuypass.cpp"
  "gemplus GemplusFuzz.cpp cards/*.cpp"
  "gempluskeys GemplusKeysFuzz.cpp cards/*.cpp"
  "gemplusauth GemplusAuthFuzz.cpp cards/*.cpp"
  "seteckey SetecKeyFuzz.cpp cards/*.cpp"
  "pkcs7 Pkcs7Fuzz.cpp pki/Der.cpp pki/DerPkcs7.cpp"
  "rdonlyprofile ReadOnlyProfileFuzz.cpp cards/CardPassport.cpp cards/CardEstEID.cpp profiles/ProfilePassport.cpp profiles/ProfileEstEID.cpp"
  "gemsafe GemSafeFuzz.cpp profiles/ProfileGemSafe.cpp"
  "carddatacache CardDataCacheFuzz.cpp agent/Cache.cpp"
  "volumedriver:20 VolumeDriverFuzz.cpp agent/crypt/VolumeDriver.cpp"
  "primemd PrimeMdFuzz.cpp profiles/ProfilePrimeMD*.cpp profiles/PrimeMdFiles.cpp profiles/MinidriverFiles.cpp"
  "channel ChannelFuzz.cpp rpc/CommunicationWTS.cpp rpc/ChannelClientInfo.cpp"
  "wtsaddin:34 WtsAddinFuzz.cpp faces/WtsAddin.cpp rpc/ChannelClientInfo.cpp"
  "tlsrecord TlsRecordFuzz.cpp rpc/Tls*.cpp"
  "config:50 ConfigFuzz.cpp core/ConfigText.cpp core/ConfigFile.cpp"
  "datastore:50 DataStoreFuzz.cpp system/DataStore.cpp core/StorageDb.cpp core/ConfigText.cpp core/ConfigFile.cpp"
  "inflate:34 InflateFuzz.cpp core/Compress.cpp"
  "softtoken:34 SoftTokenFuzz.cpp tokens/SoftTokenBlob.cpp pkcs11/Object.cpp pkcs11/Attributes.cpp"
  "platformstate:50 PlatformStateFuzz.cpp platform/DataProtection.cpp platform/Registry.cpp system/Registry.cpp core/ConfigRegistry.cpp"
  "texts:34 TextsFuzz.cpp core/DnText.cpp core/UrlText.cpp"
  "logon:34 LogonFuzz.cpp core/LogonRecord.cpp logon/CredentialWrapList.cpp"
  "logonsettings:20 LogonSettingsFuzz.cpp logon/CredentialSettings.cpp logon/LogonHelpers.cpp platform/Rpcrt4.cpp"
  "kerberoslogon:34 KerberosLogonFuzz.cpp logon/KerberosLogon.cpp"
  "resourcefiles:34 ResourceFilesFuzz.cpp system/OsResourceFile.cpp system/OsIconFile.cpp"
  "readers:34 ReadersFuzz.cpp cards/ReaderPinPad.cpp cards/ReaderExtern.cpp cards/Reader.cpp"
  "netframe NetworkFrameFuzz.cpp rpc/CommunicationNetwork.cpp rpc/Communication.cpp"
  "memframe MemoryFrameFuzz.cpp rpc/CommunicationMemory.cpp rpc/Communication.cpp"
  "cardfamilies CardFamiliesFuzz.cpp cards/*.cpp"
  "dlgresponse:34 DlgResponseFuzz.cpp agent/dialogs/DlgDisplay.cpp"
  "pinentryline:34 PinentryLineFuzz.cpp system/OsPinentry.cpp"
  "creduianswer:20 CredUiAnswerFuzz.cpp platform/Credui.cpp logon/PromptPin.cpp"
  "updatecounter:20 UpdateCounterFuzz.cpp admin/UpdateCounter.cpp"
  "profilesini:20 ProfilesIniFuzz.cpp admin/SetupNss.cpp"
  "pluginscript:20 PluginScriptFuzz.cpp admin/TestPluginScript.cpp"
  "plgaccess:34 PlgAccessFuzz.cpp browser/PlgAccess.cpp browser/Plugin.cpp"
  "plgobject:20 PlgObjectFuzz.cpp browser/PlgObject.cpp browser/PlgSigner.cpp"
  "pluginctlinvoke:20 PluginCtlInvokeFuzz.cpp browser/PluginCtl.cpp"
  "npobject:20 NpObjectFuzz.cpp browser/NpPlugin.cpp browser/NpPluginObject.cpp"
  "webauthnjson:20 WebAuthnJsonFuzz.cpp core/WebAuthn.cpp core/Base64.cpp"
  "wininetreplies:20 WinInetRepliesFuzz.cpp admin/WinInet.cpp"
  "vdpstream:20 VdpStreamFuzz.cpp faces/ChannelObjectVDPServer.cpp"
  "scsrequest:34 ScsRequestFuzz.cpp browser/ScsRequest.cpp browser/ServiceSCS.cpp browser/ScsJson.cpp"
  "scsjson:20 ScsJsonFuzz.cpp browser/ScsJson.cpp core/JsonText.cpp"
  "scsquery:20 ScsQueryFuzz.cpp browser/ScsRequest.cpp core/UrlText.cpp"
  "plgregutil:20 PlgRegUtilValueFuzz.cpp browser/PlgRegUtil.cpp core/HexText.cpp core/Base64.cpp core/UrlText.cpp"
)

sources_of() {
  local row pattern
  for row in "$@"; do
    read -r _ _ patterns <<<"$row"
    for pattern in $patterns; do (cd "$root/src" && ls $pattern); done
  done | sort -u
}
if [ "$seconds" = "--sources" ]; then
  sources_of "${targets[@]}"
  exit 0
fi

flags="-std=c++20 -g1 -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"

if [ ! -f "$library_build/CMakeCache.txt" ]; then
  "$root/scripts/setup.sh" "$library_build" -DVEMOX_TESTS=ON -DVEMOX_UNIT_TESTS=OFF
else
  # vemox.so stands on every floor, so this builds them all.
  cmake --build "$library_build" --target vemox -j "$jobs" >/dev/null
fi
cmake --build "$tools_build" --target vemox_remove_locks -j "$jobs" >/dev/null
libraries=("$library_build"/src/libvemox_*.a)
[ -f "${libraries[0]}" ] || { echo "fuzz: no floor libraries in $library_build/src" >&2; exit 1; }

mkdir -p "$out/objects"
# A changed header may change any object: start over.
stamp="$out/objects/.stamp"
if [ -f "$stamp" ] && [ -n "$(find "$root/src" -name '*.h' -newer "$stamp" | head -n 1)" ]; then
  rm -f "$out/objects"/*.o
fi
touch "$stamp"

selected=("$@")
chosen=()
for row in "${targets[@]}"; do
  read -r name _ _ <<<"$row"
  name="${name%%:*}"
  if [ ${#selected[@]} -eq 0 ] || printf '%s\n' "${selected[@]}" | grep -qx "$name"; then chosen+=("$row"); fi
done
[ ${#chosen[@]} -gt 0 ] || { echo "fuzz: no target among: ${selected[*]}" >&2; exit 1; }

# The instrumented objects: the sanitizer build's, or compiled here, each
# once, in parallel (an object newer than its source is kept).
objects_build="${VEMOX_FUZZ_OBJECTS_BUILD:-}"
[ -z "$objects_build" ] || objects_build="$(cd "$objects_build" && pwd)"
object_of() {
  if [ -n "$objects_build" ]; then
    local found=("$objects_build"/src/CMakeFiles/vemox_*.dir/"$1".o)
    [ -f "${found[0]}" ] || { echo "fuzz: no object of $1 in $objects_build" >&2; return 1; }
    echo "${found[0]}"
  else
    echo "$out/objects/$(echo "$1" | tr / _).o"
  fi
}
if [ -n "$objects_build" ]; then
  grep -q '^VEMOX_FUZZ_COVERAGE:BOOL=ON$' "$objects_build/CMakeCache.txt" ||
    { echo "fuzz: $objects_build is no build with VEMOX_FUZZ_COVERAGE=ON" >&2; exit 1; }
fi
[ -n "$objects_build" ] || sources_of "${chosen[@]}" | while read -r source; do
  object="$out/objects/$(echo "$source" | tr / _).o"
  if [ ! -f "$object" ] || [ "$root/src/$source" -nt "$object" ]; then echo "$root/src/$source $object"; fi
done | FUZZ_CXX="$cxx" FUZZ_FLAGS="$flags" FUZZ_INCLUDE="$root/src" xargs -r -n 2 -P "$jobs" \
  sh -c 'exec $FUZZ_CXX $FUZZ_FLAGS -fsanitize=fuzzer-no-link -I "$FUZZ_INCLUDE" -c "$0" -o "$1"' \
  || { echo "fuzz: compiling the decoders failed" >&2; exit 1; }

# Every target is linked first, $jobs at a time: fuzzers already running
# would take the processors from the links. lld, where there is one, links
# each several times faster.
link_flags=""
if command -v ld.lld >/dev/null; then link_flags="-fuse-ld=lld"; fi
link() {
  local name=$1 entry=$2 patterns=$3 objects=() source pattern object
  for pattern in $patterns; do
    for source in $(cd "$root/src" && ls $pattern); do
      object="$(object_of "$source")" || return 1
      objects+=("$object")
    done
  done
  # shellcheck disable=SC2086
  "$cxx" $flags $link_flags -fsanitize=fuzzer -I "$root/src" "$root/fuzz/$entry" "${objects[@]}" \
    -Wl,--start-group "${libraries[@]}" -Wl,--end-group -ldl -lpthread \
    -o "$out/$name-fuzz"
}
running=0
for row in "${chosen[@]}"; do
  read -r name entry patterns <<<"$row"
  name="${name%%:*}"
  if [ "$running" -ge "$jobs" ]; then
    wait -n || { echo "fuzz: linking a target failed" >&2; exit 1; }
    running=$((running - 1))
  fi
  link "$name" "$entry" "$patterns" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || { echo "fuzz: linking a target failed" >&2; exit 1; }
  running=$((running - 1))
done

# The state the targets read and write (registry hives, key files) lies in
# memory where it can: their writes flush every file.
state="$(mktemp -d /dev/shm/vemox-fuzz-XXXXXX 2>/dev/null || mktemp -d "$out/state-XXXXXX")"
remove_state() {
  "$tools_build/tests/vemox-remove-locks" "$state"/* 2>/dev/null || true
  rm -rf "$state"
}
trap remove_state EXIT

pids=()
for row in "${chosen[@]}"; do
  read -r name _ _ <<<"$row"
  share=100
  [ "$name" = "${name%%:*}" ] || share="${name#*:}"
  name="${name%%:*}"
  run=$((seconds * share / 100))
  [ "$run" -ge 1 ] || run=1
  mkdir -p "$out/$name-corpus" "$state/$name"
  # New inputs go to the build folder; the seeds are read only.
  VEMOX_ROOT="$state/$name" "$out/$name-fuzz" -max_total_time="$run" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/$name-" \
    -print_final_stats=1 "$out/$name-corpus" "$root/fuzz/corpus/$name" >"$out/$name.log" 2>&1 &
  pids+=("$!:$name")
done

status=0
for entry in "${pids[@]}"; do
  if wait "${entry%%:*}"; then
    echo "fuzz ${entry#*:}: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$out/${entry#*:}.log" | grep -o '[0-9]*$') runs, no failure"
  else
    status=1
    echo "fuzz ${entry#*:}: FAILED (log $out/${entry#*:}.log)"
    tail -n 60 "$out/${entry#*:}.log"
  fi
done
exit "$status"
