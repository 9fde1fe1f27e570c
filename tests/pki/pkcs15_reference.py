#!/usr/bin/env python3
"""An independent codec of the PKCS#15 (ISO/IEC 7816-15) structures, in
pyasn1, for checking the library's PKCS#15 readers and writers.

  pkcs15_reference.py generate OUT_DIR
      writes the realistic files (tests/data/pkcs15/<kind>-<name>.der)
  pkcs15_reference.py check DATA_DIR DUMP_DIR
      DATA_DIR holds the files; DUMP_DIR what the library made of them:
      <file>.fields (its reader's fields, "name value" lines) and <file>.out
      (its writer's bytes). Checks that the files are still what generate
      makes, that the library read every field as this codec decodes it, and
      that this codec decodes what the library wrote to the same fields.

The types follow the public ASN.1 module (tags, optional and default
fields). Where the library reads a form the module does not give, the form
it reads is modelled: the negation of a security condition as a primitive
[0] around the inner condition's encoding, and a TokenInfo description as a
[6] holding one UTF8String.
"""

import os
import sys

from pyasn1.codec.der import decoder, encoder
from pyasn1.type import char, namedtype, tag, univ, useful

NT = namedtype.NamedType
OPT = namedtype.OptionalNamedType
DEF = namedtype.DefaultedNamedType


def ctx(number, constructed=False):
    return tag.Tag(tag.tagClassContext, tag.tagFormatConstructed if constructed else tag.tagFormatSimple, number)


def app(number, constructed=False):
    return tag.Tag(tag.tagClassApplication, tag.tagFormatConstructed if constructed else tag.tagFormatSimple, number)


def implicit(spec, t):
    return spec.subtype(implicitTag=t)


def explicit(spec, number):
    return spec.subtype(explicitTag=ctx(number, True))


def seq(name, *components, tags=None):
    attributes = {"componentType": namedtype.NamedTypes(*components)}
    if tags is not None:
        attributes["tagSet"] = univ.Sequence.tagSet.tagImplicitly(tags)
    return type(name, (univ.Sequence,), attributes)


def seq_of(name, component, tags=None):
    attributes = {"componentType": component}
    if tags is not None:
        attributes["tagSet"] = univ.SequenceOf.tagSet.tagImplicitly(tags)
    return type(name, (univ.SequenceOf,), attributes)


def choice(name, *components):
    return type(name, (univ.Choice,), {"componentType": namedtype.NamedTypes(*components)})


# ---- The module's types ------------------------------------------------------

Identifier = univ.OctetString
Label = char.UTF8String
Reference = univ.Integer

Path = seq("Path", NT("path", univ.OctetString()), OPT("index", univ.Integer()),
           OPT("length", implicit(univ.Integer(), ctx(0))))

# Only indirect values by path are modelled (ReferencedValue's path).
ObjectValue = Path

AttributeTypeAndValue = seq("AttributeTypeAndValue", NT("type", univ.ObjectIdentifier()), NT("value", univ.Any()))
RelativeDistinguishedName = type("RelativeDistinguishedName", (univ.SetOf,),
                                 {"componentType": AttributeTypeAndValue()})
Name = seq_of("Name", RelativeDistinguishedName())

Condition3 = choice("Condition3", NT("authId", Identifier()))
Condition2 = choice("Condition2", NT("always", univ.Null()), NT("authId", Identifier()),
                    NT("not", implicit(univ.OctetString(), ctx(0))),
                    NT("and", seq_of("And3", Condition3(), ctx(1, True))()),
                    NT("or", seq_of("Or3", Condition3(), ctx(2, True))()))
Condition1 = choice("Condition1", NT("always", univ.Null()), NT("authId", Identifier()),
                    NT("not", implicit(univ.OctetString(), ctx(0))),
                    NT("and", seq_of("And2", Condition2(), ctx(1, True))()),
                    NT("or", seq_of("Or2", Condition2(), ctx(2, True))()))
NEXT_LEVEL = {"Condition1": Condition2, "Condition2": Condition3}

AccessControlRule = seq("AccessControlRule", NT("accessMode", univ.BitString()),
                        NT("securityCondition", Condition1()))
AccessControlRules = seq_of("AccessControlRules", AccessControlRule())

CommonObjectAttributes = seq(
    "CommonObjectAttributes", OPT("label", Label()), OPT("flags", univ.BitString()), OPT("authId", Identifier()),
    OPT("userConsent", univ.Integer()), OPT("accessControlRules", AccessControlRules()))

CommonKeyAttributes = seq(
    "CommonKeyAttributes", NT("iD", Identifier()), NT("usage", univ.BitString()),
    DEF("native", univ.Boolean(True)), OPT("accessFlags", univ.BitString()), OPT("keyReference", Reference()),
    OPT("startDate", useful.GeneralizedTime()), OPT("endDate", implicit(useful.GeneralizedTime(), ctx(0))),
    OPT("algReference", seq_of("AlgReferences", Reference(), ctx(1, True))()))

CredentialIdentifier = seq("CredentialIdentifier", NT("idType", univ.Integer()), NT("idValue", univ.OctetString()))

CommonPrivateKeyAttributes = seq(
    "CommonPrivateKeyAttributes", OPT("subjectName", Name()),
    OPT("keyIdentifiers", seq_of("KeyIdentifiers", CredentialIdentifier(), ctx(0, True))()))
CommonPublicKeyAttributes = seq("CommonPublicKeyAttributes", OPT("subjectName", Name()))

ParamsAndOps = seq("ParamsAndOps", NT("parameters", univ.Any()), OPT("supportedOperations", univ.BitString()))
KeyInfo = choice("KeyInfo", NT("reference", Reference()), NT("paramsAndOps", ParamsAndOps()))

RsaKeyAttributes = seq("RsaKeyAttributes", NT("value", ObjectValue()), NT("modulusLength", univ.Integer()),
                       OPT("keyInfo", KeyInfo()))
EcKeyAttributes = seq("EcKeyAttributes", NT("value", ObjectValue()), OPT("keyInfo", KeyInfo()))


def pkcs15_object(name, class_spec, subclass_spec, type_spec, outer=None):
    # The tags on the parameters of PKCS15Object are explicit.
    components = [NT("commonObjectAttributes", CommonObjectAttributes()), NT("classAttributes", class_spec)]
    if subclass_spec is not None:
        components.append(OPT("subClassAttributes", explicit(subclass_spec, 0)))
    components.append(NT("typeAttributes", explicit(type_spec, 1)))
    return seq(name, *components, tags=outer)


PrivateRsaKey = pkcs15_object("PrivateRsaKey", CommonKeyAttributes(), CommonPrivateKeyAttributes(),
                              RsaKeyAttributes())
PrivateEcKey = pkcs15_object("PrivateEcKey", CommonKeyAttributes(), CommonPrivateKeyAttributes(),
                             EcKeyAttributes(), ctx(0, True))
PrivateKeyType = choice("PrivateKeyType", NT("rsa", PrivateRsaKey()), NT("ec", PrivateEcKey()))
PublicRsaKey = pkcs15_object("PublicRsaKey", CommonKeyAttributes(), CommonPublicKeyAttributes(), RsaKeyAttributes())
PublicEcKey = pkcs15_object("PublicEcKey", CommonKeyAttributes(), CommonPublicKeyAttributes(), EcKeyAttributes(),
                            ctx(0, True))
PublicKeyType = choice("PublicKeyType", NT("rsa", PublicRsaKey()), NT("ec", PublicEcKey()))

CommonSecretKeyAttributes = seq("CommonSecretKeyAttributes", OPT("keyLen", univ.Integer()))
SecretKeyAttributes = seq("SecretKeyAttributes", NT("value", ObjectValue()))
SECRET_KINDS = ["genericSecretKey", "rc2key", "rc4key", "desKey", "des2Key", "des3Key"]
SecretKeyType = choice("SecretKeyType", *[
    NT(n, pkcs15_object("SecretKey%d" % i, CommonKeyAttributes(), CommonSecretKeyAttributes(), SecretKeyAttributes(),
                        None if i == 0 else ctx(i - 1, True))()) for i, n in enumerate(SECRET_KINDS)])

CommonCertificateAttributes = seq(
    "CommonCertificateAttributes", NT("iD", Identifier()), DEF("authority", univ.Boolean(False)),
    OPT("identifier", CredentialIdentifier()))
X509CertificateAttributes = seq(
    "X509CertificateAttributes", NT("value", ObjectValue()), OPT("subject", Name()),
    OPT("issuer", implicit(Name(), ctx(0, True))), OPT("serialNumber", univ.Integer()))
CertificateType = pkcs15_object("CertificateType", CommonCertificateAttributes(), None, X509CertificateAttributes())

CommonDataObjectAttributes = seq("CommonDataObjectAttributes", OPT("applicationName", Label()),
                                 OPT("applicationOID", univ.ObjectIdentifier()))
OidDO = seq("OidDO", NT("id", univ.ObjectIdentifier()), NT("value", ObjectValue()))
OpaqueDO = pkcs15_object("OpaqueDO", CommonDataObjectAttributes(), None, ObjectValue())
ExternalIDO = pkcs15_object("ExternalIDO", CommonDataObjectAttributes(), None, ObjectValue(), ctx(0, True))
OidDataObject = pkcs15_object("OidDataObject", CommonDataObjectAttributes(), None, OidDO(), ctx(1, True))
DataType = choice("DataType", NT("opaqueDO", OpaqueDO()), NT("externalIDO", ExternalIDO()),
                  NT("oidDO", OidDataObject()))

CommonAuthenticationObjectAttributes = seq("CommonAuthenticationObjectAttributes", NT("authId", Identifier()))
PinAttributes = seq(
    "PinAttributes", NT("pinFlags", univ.BitString()), NT("pinType", univ.Enumerated()),
    NT("minLength", univ.Integer()), NT("storedLength", univ.Integer()), OPT("maxLength", univ.Integer()),
    DEF("pinReference", implicit(univ.Integer(0), ctx(0))), OPT("padChar", univ.OctetString()),
    OPT("lastPinChange", useful.GeneralizedTime()), OPT("path", Path()))
PinObject = pkcs15_object("PinObject", CommonAuthenticationObjectAttributes(), None, PinAttributes())

# EF(ODF): PKCS15Objects, each a [n] around PathOrObjects (explicit: a CHOICE).
PathOrObjects = choice("PathOrObjects", NT("path", Path()),
                       NT("objects", implicit(univ.SequenceOf(componentType=univ.Any()), ctx(0, True))))
ODF_KINDS = ["privateKeys", "publicKeys", "trustedPublicKeys", "secretKeys", "certificates", "trustedCertificates",
             "usefulCertificates", "dataObjects", "authObjects"]
Pkcs15Objects = choice("Pkcs15Objects", *[NT(n, explicit(PathOrObjects(), i)) for i, n in enumerate(ODF_KINDS)])

SecurityEnvironmentInfo = seq("SecurityEnvironmentInfo", NT("se", univ.Integer()),
                              NT("owner", univ.ObjectIdentifier()))
RecordInfo = seq("RecordInfo", OPT("oDFRecordLength", implicit(univ.Integer(), ctx(0))),
                 OPT("prKDFRecordLength", implicit(univ.Integer(), ctx(1))), tags=ctx(1, True))
AlgorithmInfo = seq("AlgorithmInfo", NT("reference", Reference()), NT("algorithm", univ.Integer()),
                    NT("parameters", univ.Null()), NT("supportedOperations", univ.BitString()),
                    OPT("algId", univ.ObjectIdentifier()), OPT("algRef", Reference()))
LastUpdate = choice("LastUpdate", NT("generalizedTime", useful.GeneralizedTime()), NT("referencedTime", Path()))
TokenInfo = seq(
    "TokenInfo", NT("version", univ.Integer()), NT("serialNumber", univ.OctetString()),
    OPT("manufacturerID", Label()), OPT("label", implicit(Label(), ctx(0))), NT("tokenflags", univ.BitString()),
    OPT("seInfo", univ.SequenceOf(componentType=SecurityEnvironmentInfo())), OPT("recordInfo", RecordInfo()),
    OPT("supportedAlgorithms", seq_of("Algorithms", AlgorithmInfo(), ctx(2, True))()),
    OPT("issuerId", implicit(Label(), ctx(3))), OPT("holderId", implicit(Label(), ctx(4))),
    OPT("lastUpdate", explicit(LastUpdate(), 5)), OPT("preferredLanguage", char.PrintableString()),
    OPT("description", explicit(Label(), 6)))

Ddo = seq("Ddo", NT("oid", univ.ObjectIdentifier()), OPT("odfPath", Path()),
          OPT("tokenInfoPath", implicit(Path(), ctx(0, True))), OPT("unusedPath", implicit(Path(), ctx(1, True))),
          tags=app(19, True))
DirRecord = seq("DirRecord", NT("aid", implicit(univ.OctetString(), app(15))),
                OPT("label", implicit(Label(), app(16))), OPT("path", implicit(univ.OctetString(), app(17))),
                OPT("ddo", Ddo()), tags=app(1, True))

UnusedSpace = seq("UnusedSpace", NT("path", Path()), OPT("authId", Identifier()),
                  OPT("accessControlRules", AccessControlRules()))

# ---- Building values from plain Python data --------------------------------


def build(spec, value):
    """A pyasn1 value of spec from dicts (SEQUENCE), (name, value) pairs
    (CHOICE), lists (SEQUENCE OF) and plain values; bit strings are given as
    the list of their set bits."""
    if isinstance(spec, univ.Choice):
        name, inner = value
        obj = spec.clone()
        position = spec.componentType.getPositionByName(name)
        component = spec.componentType.getTypeByPosition(position)
        if name == "not":
            inner = encoder.encode(build(NEXT_LEVEL[type(spec).__name__](), inner))
        obj.setComponentByPosition(position, build(component, inner))
        return obj
    if isinstance(spec, (univ.Sequence, univ.Set)):
        obj = spec.clone()
        for name, inner in value.items():
            position = spec.componentType.getPositionByName(name)
            obj.setComponentByPosition(position, build(spec.componentType.getTypeByPosition(position), inner))
        return obj
    if isinstance(spec, (univ.SequenceOf, univ.SetOf)):
        obj = spec.clone()
        for i, inner in enumerate(value):
            obj.setComponentByPosition(i, build(spec.componentType, inner))
        return obj
    if isinstance(spec, univ.BitString):
        bits = [0] * (max(value) + 1 if value else 0)
        for b in value:
            bits[b] = 1
        return spec.clone(tuple(bits))
    if isinstance(spec, univ.Null):
        return spec.clone(b"")
    return spec.clone(value)


def name(common_name, organisation=None):
    rdns = []
    if organisation:
        rdns.append([{"type": "2.5.4.10", "value": encoder.encode(char.UTF8String(organisation))}])
    rdns.append([{"type": "2.5.4.3", "value": encoder.encode(char.UTF8String(common_name))}])
    return rdns


def path(hex_path, index=None, length=None):
    value = {"path": bytes.fromhex(hex_path)}
    if index is not None:
        value["index"] = index
    if length is not None:
        value["length"] = length
    return value


def rule(mode, condition):
    return {"accessMode": mode, "securityCondition": condition}


READ, UPDATE, EXECUTE = 0, 1, 2
PIN1, PIN2, SO = ("authId", b"\x01"), ("authId", b"\x02"), ("authId", b"\x03")
ALWAYS = ("always", None)

# ---- The realistic files -------------------------------------------------------


def key_common(label, auth, flags=(0,), rules=None):
    common = {"label": label, "flags": list(flags), "authId": auth}
    if rules is not None:
        common["accessControlRules"] = rules
    return common


def vectors():
    """(file name, type, value) of every file; "readonly" in a name marks a
    file whose access rules the writers can't express."""
    rsa_sign = {
        "commonObjectAttributes": key_common("Signature key", b"\x02", rules=[
            rule([EXECUTE], ("and", [PIN2, ("not", ("authId", b"\x04"))])), rule([READ], ALWAYS)]),
        "classAttributes": {"iD": bytes.fromhex("45a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3"), "usage": [2, 9],
                            "accessFlags": [0, 2, 3, 4], "keyReference": 2},
        "subClassAttributes": {"subjectName": name("Alice Example", "Example Org"),
                               "keyIdentifiers": [{"idType": 4, "idValue": bytes.fromhex("a1b2c3d4")}]},
        "typeAttributes": {"value": path("3f0050154402"), "modulusLength": 2048,
                           "keyInfo": ("paramsAndOps", {"parameters": encoder.encode(univ.Null(b"")),
                                                        "supportedOperations": [1, 2]})},
    }
    rsa_decrypt = {
        "commonObjectAttributes": key_common("Decryption key", b"\x01", flags=(0, 1)),
        "classAttributes": {"iD": bytes.fromhex("46"), "usage": [0, 1, 4, 5], "native": False,
                            "accessFlags": [0, 1], "keyReference": 1,
                            "startDate": "20260101000000Z", "endDate": "20310101000000Z", "algReference": [1, 3]},
        "typeAttributes": {"value": path("3f0050154401", 0, 1190), "modulusLength": 4096,
                           "keyInfo": ("reference", 5)},
    }
    ec_sign = {
        "commonObjectAttributes": key_common("EC key", b"\x01", rules=[rule([EXECUTE], PIN1)]),
        "classAttributes": {"iD": bytes.fromhex("47"), "usage": [2, 6], "accessFlags": [0, 2, 3, 4],
                            "keyReference": 3, "endDate": "20300101000000Z"},
        "typeAttributes": {"value": path("3f0050154403"),
                           "keyInfo": ("paramsAndOps", {"parameters": encoder.encode(univ.ObjectIdentifier(
                               "1.2.840.10045.3.1.7"))})},
    }
    ec_derive = {
        "commonObjectAttributes": key_common("ECDH key", b"\x01"),
        "classAttributes": {"iD": bytes.fromhex("48"), "usage": [8], "accessFlags": [0, 3],
                            "startDate": "20260601120000Z"},
        "subClassAttributes": {"subjectName": name("Alice Example")},
        "typeAttributes": {"value": path("3f0050154404")},
    }
    rsa_public = {
        "commonObjectAttributes": {"label": "Signature key", "flags": [1]},
        "classAttributes": {"iD": bytes.fromhex("45a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3"), "usage": [6, 7]},
        "subClassAttributes": {"subjectName": name("Alice Example", "Example Org")},
        "typeAttributes": {"value": path("3f0050155502"), "modulusLength": 2048},
    }
    ec_public = {
        "commonObjectAttributes": {"label": "EC key", "accessControlRules": [rule([READ], ALWAYS),
                                                                            rule([UPDATE], SO)]},
        "classAttributes": {"iD": bytes.fromhex("47"), "usage": [6], "native": False},
        "typeAttributes": {"value": path("3f0050155503"), "keyInfo": ("reference", 1)},
    }
    certificate = {
        "commonObjectAttributes": {"label": "Alice signing certificate", "flags": [1]},
        "classAttributes": {"iD": bytes.fromhex("45a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3"),
                            "identifier": {"idType": 1, "idValue": bytes.fromhex("0123456789")}},
        "typeAttributes": {"value": path("3f0050154331", 0, 1342), "subject": name("Alice Example", "Example Org"),
                           "issuer": name("Example CA", "Example Org"), "serialNumber": 0x1A2B3C4D5E6F},
    }
    ca_certificate = {
        "commonObjectAttributes": {"label": "Example CA"},
        "classAttributes": {"iD": bytes.fromhex("c0"), "authority": True},
        "typeAttributes": {"value": path("3f0050154332"), "subject": name("Example CA", "Example Org")},
    }
    opaque = {
        "commonObjectAttributes": {"label": "Card holder data", "flags": [1], "authId": b"\x01",
                                   "accessControlRules": [rule([READ], ALWAYS),
                                                          rule([UPDATE], ("or", [PIN1, SO]))]},
        "classAttributes": {"applicationName": "Example application", "applicationOID": "1.3.6.1.4.1.99999.1"},
        "typeAttributes": path("3f0050155001"),
    }
    external = {
        "commonObjectAttributes": {"label": "Container map"},
        "classAttributes": {"applicationName": "Container map"},
        "typeAttributes": path("3f0050155002", 16, 64),
    }
    oid_object = {
        "commonObjectAttributes": {"label": "Extension"},
        "classAttributes": {"applicationOID": "1.2.840.113549.1.15.4"},
        "typeAttributes": {"id": "1.2.840.113549.1.15.4.1", "value": path("3f0050155003")},
    }
    user_pin = {
        "commonObjectAttributes": {"label": "User PIN", "flags": [0, 1]},
        "classAttributes": {"authId": b"\x01"},
        "typeAttributes": {"pinFlags": [0, 1, 4, 5], "pinType": 1, "minLength": 4, "storedLength": 8,
                           "maxLength": 8, "pinReference": 0x81, "padChar": b"\xff",
                           "lastPinChange": "20261201093000Z", "path": path("3f005015")},
    }
    so_pin = {
        "commonObjectAttributes": {"label": "Security officer PIN", "flags": [0],
                                   "accessControlRules": [rule([EXECUTE], ("or", [
                                       ("and", [PIN1, ("authId", b"\x04")]), ("not", PIN2)]))]},
        "classAttributes": {"authId": b"\x03"},
        "typeAttributes": {"pinFlags": [1, 4, 5, 6, 7], "pinType": 0, "minLength": 6, "storedLength": 8},
    }
    generic_secret = {
        "commonObjectAttributes": key_common("MAC key", b"\x01"),
        "classAttributes": {"iD": bytes.fromhex("51"), "usage": [2, 6], "accessFlags": [0, 2, 3],
                            "keyReference": 7},
        "subClassAttributes": {"keyLen": 256},
        "typeAttributes": {"value": path("3f0050154a01")},
    }
    des3_secret = {
        "commonObjectAttributes": {"label": "Triple DES key"},
        "classAttributes": {"iD": bytes.fromhex("52"), "usage": [0, 1]},
        "typeAttributes": {"value": path("3f0050154a02", 0, 24)},
    }
    token_info = {
        "version": 0, "serialNumber": bytes.fromhex("1234567890abcdef"), "manufacturerID": "Example Cards",
        "label": "Alice's card", "tokenflags": [1, 2], "seInfo": [{"se": 1, "owner": "1.2.840.113549.1.15.4"}],
        "recordInfo": {"oDFRecordLength": 0}, "supportedAlgorithms": [
            {"reference": 1, "algorithm": 0, "parameters": None, "supportedOperations": [1, 2]}],
        "issuerId": "Example CA", "holderId": "Alice Example",
        "lastUpdate": ("generalizedTime", "20261216153000Z"), "preferredLanguage": "en",
    }
    token_info_referenced = {
        "version": 1, "serialNumber": bytes.fromhex("0a0b"), "tokenflags": [0],
        "lastUpdate": ("referencedTime", path("3f0050155010", 0, 15)), "description": "Signing card",
    }
    token_info_plain = {"version": 0, "serialNumber": b"", "label": "Card", "tokenflags": [1]}
    dir_record = {
        "aid": bytes.fromhex("a000000063504b43532d3135"), "label": "Example PKCS#15", "path": bytes.fromhex("3f005015"),
        "ddo": {"oid": "1.2.840.113549.1.15.4.5", "odfPath": path("3f0050155031"),
                "tokenInfoPath": path("3f0050155032"), "unusedPath": path("3f0050155033")},
    }
    dir_plain = {"aid": bytes.fromhex("a000000063504b43532d3135"), "label": "PKCS15 application"}
    unused = {"path": path("3f0050154401", 0, 1190), "authId": b"\x01",
              "accessControlRules": [rule([READ, UPDATE], PIN1), rule([EXECUTE], ALWAYS)]}
    unused_conditions = {"path": path("3f0050154410", 0, 512),
                         "accessControlRules": [rule([UPDATE], ("and", [PIN1, ("or", [SO, PIN2])]))]}

    odf = b"".join(encoder.encode(build(Pkcs15Objects(), (kind, ("path", path(p))))) for kind, p in [
        ("privateKeys", "3f0050154400"), ("publicKeys", "3f0050154500"), ("certificates", "3f0050154600"),
        ("trustedCertificates", "3f0050154700"), ("dataObjects", "3f0050154800"), ("authObjects", "3f0050154900")])
    odf_objects = encoder.encode(build(Pkcs15Objects(), ("certificates", ("objects", [
        encoder.encode(build(CertificateType(), ca_certificate))])))) + encoder.encode(
            build(Pkcs15Objects(), ("authObjects", ("path", path("3f0050154900")))))

    return [
        ("prkey-rsa-sign", PrivateKeyType, ("rsa", rsa_sign)),
        ("prkey-rsa-decrypt", PrivateKeyType, ("rsa", rsa_decrypt)),
        ("prkey-ec-sign", PrivateKeyType, ("ec", ec_sign)),
        ("prkey-ec-derive", PrivateKeyType, ("ec", ec_derive)),
        ("pubkey-rsa", PublicKeyType, ("rsa", rsa_public)),
        ("pubkey-ec", PublicKeyType, ("ec", ec_public)),
        ("skey-generic", SecretKeyType, ("genericSecretKey", generic_secret)),
        ("skey-des3", SecretKeyType, ("des3Key", des3_secret)),
        ("cert-x509", CertificateType, certificate),
        ("cert-ca", CertificateType, ca_certificate),
        ("data-opaque", DataType, ("opaqueDO", opaque)),
        ("data-external", DataType, ("externalIDO", external)),
        ("data-oid", DataType, ("oidDO", oid_object)),
        ("pin-user", PinObject, user_pin),
        ("pin-so", PinObject, so_pin),
        ("tokeninfo-full", TokenInfo, token_info),
        ("tokeninfo-referenced", TokenInfo, token_info_referenced),
        ("tokeninfo-plain", TokenInfo, token_info_plain),
        ("dir-ddo", DirRecord, dir_record),
        ("dir-plain", DirRecord, dir_plain),
        ("unused-rules", UnusedSpace, unused),
        ("unused-readonly-conditions", UnusedSpace, unused_conditions),
        ("odf-paths", None, odf),
        ("odf-objects", None, odf_objects),
    ]


def generate_all():
    files = {}
    for file_name, spec, value in vectors():
        files[file_name + ".der"] = value if spec is None else encoder.encode(build(spec(), value))
    return files


# ---- Fields as the library's reader dumps them -------------------------------


def content(der):
    """The value of one DER element."""
    length = der[1]
    header = 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(der[2:2 + count], "big")
        header += count
    return der[header:header + length]


def bits(value):
    return ",".join(str(i) for i, b in enumerate(value) if b) or "-"


def hexof(value):
    return bytes(value).hex()


def path_text(p):
    text = hexof(p["path"])
    if has(p, "index"):
        text += ";i=%d" % int(p["index"])
    if has(p, "length"):
        text += ";l=%d" % int(p["length"])
    return text


def condition_text(c):
    kind = c.getName()
    inner = c.getComponent()
    if kind == "authId":
        return "id:" + hexof(inner)
    if kind == "always":
        return "always"
    if kind == "not":
        spec = NEXT_LEVEL[type(c).__name__]()
        decoded, rest = decoder.decode(bytes(inner), asn1Spec=spec)
        assert not rest
        return "not(%s)" % condition_text(decoded)
    return "%s(%s)" % (kind, ",".join(condition_text(x) for x in inner))


def rules_text(rules):
    return "|".join("%s=%s" % (bits(r["accessMode"]), condition_text(r["securityCondition"])) for r in rules)


def has(obj, field):
    """Whether the decoded structure holds the field (an absent optional
    SEQUENCE of optional fields would still count as a value)."""
    value = obj.getComponentByName(field, instantiate=False)
    return value is not univ.noValue and value is not None and value.isValue


def present(value):
    return value.isValue and not (isinstance(value, (univ.OctetString, char.UTF8String)) and len(value) == 0)


def common_fields(fields, common):
    if present(common["label"]):
        fields["label"] = hexof(bytes(str(common["label"]), "utf-8"))
    if has(common, "flags") and len(common["flags"]):
        fields["flags"] = bits(common["flags"])
    if present(common["authId"]):
        fields["authId"] = hexof(common["authId"])
    if has(common, "userConsent"):
        fields["userConsent"] = str(int(common["userConsent"]))
    if has(common, "accessControlRules"):
        fields["accessControlRules"] = rules_text(common["accessControlRules"])


def kept(value):
    """The value of a field the library keeps as its element's value."""
    return hexof(content(encoder.encode(value)))


def key_fields(fields, entry, private):
    common_fields(fields, entry["commonObjectAttributes"])
    key = entry["classAttributes"]
    fields["iD"] = hexof(key["iD"])
    fields["usage"] = bits(key["usage"])
    fields["native"] = "1" if key["native"] else "0"
    if has(key, "accessFlags"):
        fields["accessFlags"] = bits(key["accessFlags"])
    if has(key, "keyReference"):
        fields["keyReference"] = str(int(key["keyReference"]))
    if has(key, "startDate"):
        fields["startDate"] = hexof(bytes(key["startDate"]))
    if has(key, "endDate"):
        fields["endDate"] = hexof(bytes(key["endDate"]))
    if has(key, "algReference"):
        fields["algReference"] = kept(key["algReference"])
    if has(entry, "subClassAttributes"):
        sub = entry["subClassAttributes"]
        if has(sub, "subjectName"):
            fields["subjectName"] = kept(sub["subjectName"])
        if private and has(sub, "keyIdentifiers"):
            fields["keyIdentifiers"] = kept(sub["keyIdentifiers"])
    attributes = entry["typeAttributes"]
    fields["value"] = path_text(attributes["value"])
    if "modulusLength" in attributes:
        fields["modulusLength"] = str(int(attributes["modulusLength"]))
    if has(attributes, "keyInfo"):
        fields["keyInfo"] = hexof(encoder.encode(attributes["keyInfo"].getComponent()))


def fields_of(kind, der):
    """The fields of one file as this codec decodes it, in the names and
    forms of the library's dump."""
    fields = {}
    if kind in ("prkey", "pubkey"):
        decoded = strict(der, PrivateKeyType() if kind == "prkey" else PublicKeyType())
        fields["kind"] = "1" if decoded.getName() == "rsa" else "2"
        key_fields(fields, decoded.getComponent(), kind == "prkey")
    elif kind == "skey":
        decoded = strict(der, SecretKeyType())
        fields["kind"] = str(SECRET_KINDS.index(decoded.getName()) + 1)
        entry = decoded.getComponent()
        common_fields(fields, entry["commonObjectAttributes"])
        key = entry["classAttributes"]
        fields["iD"] = hexof(key["iD"])
        fields["usage"] = bits(key["usage"])
        if has(key, "accessFlags"):
            fields["accessFlags"] = bits(key["accessFlags"])
        if has(key, "keyReference"):
            fields["keyReference"] = str(int(key["keyReference"]))
        if has(entry, "subClassAttributes") and has(entry["subClassAttributes"], "keyLen"):
            fields["keyLen"] = str(int(entry["subClassAttributes"]["keyLen"]))
        fields["value"] = path_text(entry["typeAttributes"]["value"])
    elif kind == "cert":
        entry = strict(der, CertificateType())
        common_fields(fields, entry["commonObjectAttributes"])
        cls = entry["classAttributes"]
        fields["iD"] = hexof(cls["iD"])
        fields["authority"] = "1" if cls["authority"] else "0"
        if has(cls, "identifier"):
            fields["identifier"] = kept(cls["identifier"])
        attributes = entry["typeAttributes"]
        fields["value"] = path_text(attributes["value"])
        for name_ in ("subject", "issuer", "serialNumber"):
            if has(attributes, name_):
                fields[name_] = kept(attributes[name_])
    elif kind == "data":
        decoded = strict(der, DataType())
        fields["kind"] = str(["opaqueDO", "externalIDO", "oidDO"].index(decoded.getName()) + 1)
        entry = decoded.getComponent()
        common_fields(fields, entry["commonObjectAttributes"])
        cls = entry["classAttributes"]
        if present(cls["applicationName"]):
            fields["applicationName"] = hexof(bytes(str(cls["applicationName"]), "utf-8"))
        if has(cls, "applicationOID"):
            fields["applicationOID"] = str(cls["applicationOID"])
        attributes = entry["typeAttributes"]
        if decoded.getName() == "oidDO":
            fields["id"] = str(attributes["id"])
            fields["value"] = path_text(attributes["value"])
        else:
            fields["value"] = path_text(attributes)
    elif kind == "pin":
        entry = strict(der, PinObject())
        common_fields(fields, entry["commonObjectAttributes"])
        fields["authId"] = hexof(entry["classAttributes"]["authId"])
        pin = entry["typeAttributes"]
        fields["pinFlags"] = bits(pin["pinFlags"])
        for name_ in ("pinType", "minLength", "storedLength", "pinReference"):
            fields[name_] = str(int(pin[name_]))
        if has(pin, "maxLength"):
            fields["maxLength"] = str(int(pin["maxLength"]))
        if has(pin, "padChar"):
            fields["padChar"] = hexof(pin["padChar"])
        if has(pin, "lastPinChange"):
            fields["lastPinChange"] = hexof(bytes(pin["lastPinChange"]))
        if has(pin, "path"):
            fields["path"] = path_text(pin["path"])
    elif kind == "tokeninfo":
        info = strict(der, TokenInfo())
        fields["version"] = str(int(info["version"]))
        if present(info["serialNumber"]):
            fields["serialNumber"] = hexof(info["serialNumber"])
        for name_ in ("manufacturerID", "label", "issuerId", "holderId", "preferredLanguage", "description"):
            if present(info[name_]):
                fields[name_] = hexof(bytes(str(info[name_]), "utf-8"))
        fields["tokenFlags"] = bits(info["tokenflags"])
        for name_ in ("seInfo", "recordInfo", "supportedAlgorithms"):
            if has(info, name_):
                fields[name_] = kept(info[name_])
        if has(info, "lastUpdate"):
            update = info["lastUpdate"]
            if update.getName() == "generalizedTime":
                fields["lastUpdate"] = "time:" + hexof(encoder.encode(update.getComponent()))
            else:
                fields["lastUpdate"] = "path:" + path_text(update.getComponent())
    elif kind == "dir":
        record = strict(der, DirRecord())
        fields["aid"] = hexof(record["aid"])
        if present(record["label"]):
            fields["label"] = hexof(bytes(str(record["label"]), "utf-8"))
        if present(record["path"]):
            fields["path"] = hexof(record["path"])
        if has(record, "ddo"):
            ddo = record["ddo"]
            fields["ddo.oid"] = str(ddo["oid"])
            for name_ in ("odfPath", "tokenInfoPath", "unusedPath"):
                if has(ddo, name_):
                    fields["ddo." + name_] = path_text(ddo[name_])
    elif kind == "unused":
        space = strict(der, UnusedSpace())
        fields["path"] = path_text(space["path"])
        if present(space["authId"]):
            fields["authId"] = hexof(space["authId"])
        if has(space, "accessControlRules"):
            fields["accessControlRules"] = rules_text(space["accessControlRules"])
    elif kind == "odf":
        rest = der
        index = 0
        while rest:
            entry, rest = decoder.decode(rest, asn1Spec=Pkcs15Objects())
            which = entry.getComponent()
            text = "%d " % ODF_KINDS.index(entry.getName())
            if which.getName() == "path":
                text += "path " + path_text(which.getComponent())
            else:
                text += "objects " + hexof(encoder.encode(which.getComponent()))
            fields["entry.%d" % index] = text
            index += 1
        fields["count"] = str(index)
    return fields


def strict(der, spec):
    decoded, rest = decoder.decode(der, asn1Spec=spec)
    if rest:
        raise ValueError("%d bytes after the element" % len(rest))
    # Encoding fills in absent optional structures, so a second copy is
    # encoded.
    again, _ = decoder.decode(der, asn1Spec=spec)
    if encoder.encode(again) != der:
        raise ValueError("not DER: re-encoding differs")
    return decoded


def read_dump(file_name):
    fields = {}
    with open(file_name, encoding="utf-8") as dump:
        for line in dump:
            line = line.rstrip("\n")
            if line:
                key, _, value = line.partition(" ")
                fields[key] = value
    return fields


def compare(what, expected, actual, problems):
    for key in sorted(set(expected) | set(actual)):
        if expected.get(key) != actual.get(key):
            problems.append("%s: %s: reference %r, library %r" % (what, key, expected.get(key), actual.get(key)))


WRITABLE = ("prkey", "pubkey", "cert", "data", "tokeninfo", "unused")


def check(data_dir, dump_dir):
    problems = []
    generated = generate_all()
    on_disk = sorted(f for f in os.listdir(data_dir) if f.endswith(".der"))
    if on_disk != sorted(generated):
        problems.append("files differ from the generator: %s vs %s" % (on_disk, sorted(generated)))
    for file_name in on_disk:
        with open(os.path.join(data_dir, file_name), "rb") as f:
            der = f.read()
        if generated.get(file_name) != der:
            problems.append("%s: not what the generator makes" % file_name)
        kind = file_name.split("-")[0]
        expected = fields_of(kind, der)
        dump = os.path.join(dump_dir, file_name + ".fields")
        if not os.path.exists(dump):
            problems.append("%s: no dump of the library's reader" % file_name)
            continue
        compare(file_name + " read", expected, read_dump(dump), problems)
        written = os.path.join(dump_dir, file_name + ".out")
        if kind not in WRITABLE or "readonly" in file_name:
            if os.path.exists(written):
                problems.append("%s: written, though the writer can't express it" % file_name)
            continue
        if not os.path.exists(written):
            problems.append("%s: the library wrote nothing" % file_name)
            continue
        with open(written, "rb") as f:
            out = f.read()
        try:
            compare(file_name + " written", expected, fields_of(kind, out), problems)
        except Exception as error:  # a decoding failure is a finding, not a crash
            problems.append("%s: the written bytes don't decode: %s" % (file_name, error))
        if out != der:
            problems.append("%s: written back %s, read %s" % (file_name, out.hex(), der.hex()))
    lines = problems + ["%d files, %d problems" % (len(on_disk), len(problems))]
    # Also kept beside the dumps: a caller that sees only the exit status
    # can still show why.
    with open(os.path.join(dump_dir, "report.txt"), "w", encoding="utf-8") as report:
        report.write("\n".join(lines) + "\n")
    print("\n".join(lines))
    return 0 if not problems else 1


def main(argv):
    if len(argv) == 3 and argv[1] == "generate":
        os.makedirs(argv[2], exist_ok=True)
        for file_name, der in generate_all().items():
            with open(os.path.join(argv[2], file_name), "wb") as f:
                f.write(der)
        return 0
    if len(argv) == 4 and argv[1] == "check":
        return check(argv[2], argv[3])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
