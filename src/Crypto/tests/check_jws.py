"""Reads and writes detached, unencoded-payload JWS texts (RFC 7797) with python3-cryptography.

Usage: check_jws.py <folder>. Verifies ours.jws over payload with public.pem, then
signs payload with a fresh P-521 key and writes their.jws and their.jwk (public).
"""
import base64
import json
import pathlib
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils
from cryptography.hazmat.primitives.serialization import load_pem_public_key


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


folder = pathlib.Path(sys.argv[1])
payload = (folder / "payload").read_bytes()

header_text, signature_text = (folder / "ours.jws").read_text().split("..")
header = json.loads(unb64url(header_text))
if header.get("b64") is not False or header.get("crit") != ["b64"] or header.get("alg") != "ES512":
    sys.exit(f"unexpected header {header}")
signature = unb64url(signature_text)
if len(signature) != 132:
    sys.exit(f"signature of {len(signature)} bytes")
public = load_pem_public_key((folder / "public.pem").read_bytes())
signing_input = header_text.encode() + b"." + payload
public.verify(utils.encode_dss_signature(int.from_bytes(signature[:66], "big"), int.from_bytes(signature[66:], "big")),
              signing_input, ec.ECDSA(hashes.SHA512()))

key = ec.generate_private_key(ec.SECP521R1())
header = {"cty": "application/json", "kid": "their-key", "b64": False, "crit": ["b64"], "alg": "ES512"}
encoded = b64url(json.dumps(header, separators=(",", ":")).encode())
r, s = utils.decode_dss_signature(key.sign(encoded.encode() + b"." + payload, ec.ECDSA(hashes.SHA512())))
(folder / "their.jws").write_text(encoded + ".." + b64url(r.to_bytes(66, "big") + s.to_bytes(66, "big")))
numbers = key.public_key().public_numbers()
(folder / "their.jwk").write_text(json.dumps({"kty": "EC", "crv": "P-521", "kid": "their-key",
                                              "x": b64url(numbers.x.to_bytes(66, "big")),
                                              "y": b64url(numbers.y.to_bytes(66, "big"))}))
