#!/usr/bin/python3
"""Verifies an answer of "vemox -webauthn" as a relying party's server does
with python3-fido2 (0.9.1): the client data is a creation for the origin
and challenge given, the attestation object's packed self-attestation
signs the authenticator data and the client data hash, and the relying
party hash, the user-present and user-verified flags hold.

Usage: webauthn-verify.py ANSWER RP_ID ORIGIN CHALLENGE [base64]
With "base64" the answer file is the standard Base64 of the JSON.
Prints "verified" and exits 0, or prints why and exits 1."""
import base64
import json
import sys

from fido2.attestation import PackedAttestation
from fido2.attestation.base import AttestationType
from fido2.client import ClientData
from fido2.ctap2 import AttestationObject
from fido2.server import Fido2Server
from fido2.utils import websafe_decode


def main():
    path, rp_id, origin, challenge = sys.argv[1:5]
    text = open(path, "rb").read()
    if len(sys.argv) > 5 and sys.argv[5] == "base64":
        text = base64.b64decode(text, validate=True)
    answer = json.loads(text)
    credential = answer["publicKeyCredential"]
    client_data = ClientData(websafe_decode(credential["response"]["clientDataJSON"]))
    attestation = AttestationObject(websafe_decode(credential["response"]["attestationObject"]))
    if client_data.get("origin") != origin:
        raise ValueError("origin %r" % client_data.get("origin"))
    if client_data.get("crossOrigin") is not False:
        raise ValueError("crossOrigin %r" % client_data.get("crossOrigin"))
    server = Fido2Server({"id": rp_id, "name": "test"}, attestation="direct",
                         verify_origin=lambda o: o == origin)
    state = {"challenge": challenge, "user_verification": "required"}
    auth_data = server.register_complete(state, client_data, attestation)
    if attestation.fmt != "packed":
        raise ValueError("format %r" % attestation.fmt)
    result = PackedAttestation().verify(attestation.att_statement, attestation.auth_data, client_data.hash)
    if result.attestation_type != AttestationType.SELF:
        raise ValueError("attestation type %r" % result.attestation_type)
    credential_id = websafe_decode(credential["id"])
    if credential_id != auth_data.credential_data.credential_id:
        raise ValueError("the id is not the attested credential's")
    print("verified")


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # every failure is the test's
        print("not verified: %s: %s" % (type(error).__name__, error))
        sys.exit(1)
