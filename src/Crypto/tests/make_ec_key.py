"""Writes a fresh key pair made by python3-cryptography, for the tests to load.

Usage: make_ec_key.py <folder> <P-256|P-384|P-521>. Writes private.b64 (PKCS #8
DER in Base64, 64 characters a line), public.b64 (SubjectPublicKeyInfo DER in
Base64, one line) and private.jwk (the JWK of RFC 7518 with "d", members at
their full width).
"""
import base64
import json
import pathlib
import sys

from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.serialization import Encoding, NoEncryption, PrivateFormat, PublicFormat


def b64url(number, width):
    return base64.urlsafe_b64encode(number.to_bytes(width, "big")).rstrip(b"=").decode()


folder, name = pathlib.Path(sys.argv[1]), sys.argv[2]
curve, width = {"P-256": (ec.SECP256R1, 32), "P-384": (ec.SECP384R1, 48), "P-521": (ec.SECP521R1, 66)}[name]
key = ec.generate_private_key(curve())
der = key.private_bytes(Encoding.DER, PrivateFormat.PKCS8, NoEncryption())
text = base64.b64encode(der).decode()
(folder / "private.b64").write_text("\n".join(text[i:i + 64] for i in range(0, len(text), 64)) + "\n")
(folder / "public.b64").write_text(
    base64.b64encode(key.public_key().public_bytes(Encoding.DER, PublicFormat.SubjectPublicKeyInfo)).decode())
numbers = key.private_numbers()
(folder / "private.jwk").write_text(json.dumps({
    "kty": "EC", "crv": name, "x": b64url(numbers.public_numbers.x, width),
    "y": b64url(numbers.public_numbers.y, width), "d": b64url(numbers.private_value, width)},
    separators=(",", ":")))
