# The floors of the library, lowest first. Each floor is a static library of
# one folder's files and may use only the floors it names and theirs: the
# floor check (cmake/CheckFloors.cmake) fails the build on an include that
# no declared dependency allows. A floor with FILES holds those modules (a
# module is X.h with X.cpp; a trailing * matches a prefix); the folder's
# last floor, without FILES, holds the rest of it.
#
# A new card family, profile family or token kind is a file pair in cards/,
# profiles/ or tokens/ and a row of that folder's table: no floor changes.

vemox_floor(core_base core
  FILES Types Memory StringUtil Buffer Encoding Base64 CodePage HexText UrlText TextList TextHelper
        NumberText Guid List PathUtil Option ConfigText ConfigSource ContextVariables Context
        ErrorName MdNames DnText LanguageTexts HelperRunClient ServiceRequest XmlText
        JsonText SanitizerLock)
vemox_floor(pkcs11_defs pkcs11 FILES Pkcs11Definitions DEPENDS core_base)
vemox_floor(platform_base platform FILES MessageTable PlatformDirectory DEPENDS core_base)
vemox_floor(system_os system FILES Os* PcscTypes EXCEPT OsTrust OsPeer OsProcess OsKernelObject OsSession OsWindow OsPinentry
  DEPENDS platform_base)
# The trace front and what else needs the facade but no configuration; the
# trace targets above it become its sink when the context is created.
vemox_floor(core_trace core FILES Trace CallTrace ErrorText ContextKey DEPENDS system_os)
vemox_floor(crypto_base crypto
  FILES Aes AesGcm BigInt BlockCipher CpuFeatures Des EccArith Random RandomText Rc2 Rc4 Rsa
        SoftDigest SecretMechanism
  DEPENDS core_trace pkcs11_defs)
vemox_floor(pki_der pki FILES Der DEPENDS crypto_base)
vemox_floor(crypto_ecc crypto FILES Ecc DEPENDS pki_der)
# Files, paths, locks and the configuration object, for the system floors.
vemox_floor(core_os core
  FILES FileUtil PathMacro SafeLocation Thread ThreadSignal Mutex GlobalLockTable Config HelperText
  DEPENDS crypto_ecc)
vemox_floor(platform platform DEPENDS core_os)
vemox_floor(system system DEPENDS platform)
vemox_floor(core core EXCEPT Startup DEPENDS system)
vemox_floor(pkcs11_base pkcs11
  FILES Attributes AttributeTypes NameTables MechanismPolicy Store FunctionTable FunctionListLayout HelperPkcs11
        HelperPkcs11Variables
  DEPENDS core)
vemox_floor(crypto crypto DEPENDS pkcs11_base)
# The certificates sit below the PKCS#11 objects, which derive their values
# from them; the rest of pki stands on the objects.
vemox_floor(pki_base pki
  FILES CapiNames Certificate CertificateName CertificatePlaceholders CertListEntry DerCertificate DerKeyPair
        SignatureAlgorithm
  DEPENDS crypto)
vemox_floor(pkcs11_objects pkcs11 FILES AttributeRules Object StoreObject DEPENDS pki_base)
vemox_floor(pki pki EXCEPT Pkcs7 CertificateChain CapiStores CertListFilters CertStores DEPENDS pkcs11_objects)
vemox_floor(cards cards DEPENDS pki)
# The card profiles: the base, discovery and the families, on the cards.
vemox_floor(profiles profiles DEPENDS cards)
vemox_floor(tokens tokens DEPENDS profiles)
vemox_floor(pkcs11 pkcs11 DEPENDS tokens)
# What the serializers answer for the Windows providers without a round
# trip: the CryptoAPI provider's settings, its algorithm table and error
# codes; and the credential wrapping list.
vemox_floor(winprov_base winprov FILES CspErrorMap CspSettings CspAlgorithms DEPENDS core)
vemox_floor(logon_base logon FILES CredentialWrapList QISearch DEPENDS tokens)
# CMS messages and certificate chains with token keys, on the convenience layer.
vemox_floor(pki_messages pki FILES Pkcs7 CertificateChain CapiStores CertListFilters CertStores
  DEPENDS pkcs11 winprov_base logon_base)
# The remote calls: transports and the serializers, on the PKCS#11 layer.
vemox_floor(rpc rpc DEPENDS pki_messages winprov_base logon_base)
# The Windows providers (certificates, CryptoAPI, key storage, minidriver),
# which the face wrappers call.
vemox_floor(winprov winprov DEPENDS rpc)
vemox_floor(faces faces DEPENDS winprov)
vemox_floor(agent agent DEPENDS faces)
# The logon code: settings, field table, token monitor and token session,
# on the agents (dialogs, services).
vemox_floor(logon logon DEPENDS agent)
# The plug-in object and the embedding interface, on the logon code.
vemox_floor(browser browser DEPENDS logon)
# The administration tools and setup, on the whole library.
vemox_floor(admin admin DEPENDS browser)

# The load-time entry of vemox.so and the programs beside it stand on all.
vemox_floor(module core FILES Startup NOLIB DEPENDS admin)
vemox_floor(tools tools NOLIB DEPENDS module)
