"""Checks a key pair and a signature written by the tests with python3-cryptography.

Usage: check_ec_key.py <folder> <P-256|P-521>. The folder holds public.pem,
private.b64 (a PEM body without marker lines), public.jwk, message and
signature (base64url r||s). Exits non-zero with a reason on any mismatch.
"""
import base64
import json
import pathlib
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils
from cryptography.hazmat.primitives.serialization import (Encoding, PublicFormat, load_der_private_key,
                                                          load_pem_public_key)


def b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


folder, name = pathlib.Path(sys.argv[1]), sys.argv[2]
curve, hash_, width = {"P-256": (ec.SECP256R1, hashes.SHA256, 32), "P-521": (ec.SECP521R1, hashes.SHA512, 66)}[name]

public = load_pem_public_key((folder / "public.pem").read_bytes())
private = load_der_private_key(base64.b64decode((folder / "private.b64").read_text()), password=None)
for key in (public, private):
    if not isinstance(key.curve, curve):
        sys.exit(f"wrong curve {key.curve.name}")
if private.public_key().public_numbers() != public.public_numbers():
    sys.exit("private and public key do not match")
if public.public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)[0] != 4:
    sys.exit("not an uncompressed point")

jwk = json.loads((folder / "public.jwk").read_text())
numbers = public.public_numbers()
if (int.from_bytes(b64url(jwk["x"]), "big"), int.from_bytes(b64url(jwk["y"]), "big")) != (numbers.x, numbers.y):
    sys.exit("JWK point differs from the DER point")

signature = b64url((folder / "signature").read_text())
if len(signature) != 2 * width:
    sys.exit(f"signature of {len(signature)} bytes")
r, s = int.from_bytes(signature[:width], "big"), int.from_bytes(signature[width:], "big")
public.verify(utils.encode_dss_signature(r, s), (folder / "message").read_bytes(), ec.ECDSA(hash_()))
