"""Independent checks of signed RIFF files and host state blocks, with the
standard library's struct and zlib and with python3-cryptography.

Usage:
  plugin_chunk.py walk <file>             prints "<id> <size>" per chunk
  plugin_chunk.py verify <file> <jwk>     exits 0 when the "Sign" chunk verifies
  plugin_chunk.py tamper <file> <jwk>     exits 0 when every one-byte change is refused
  plugin_chunk.py inflate <file> <dir>    writes the inflated UIJS, UISt and INST chunks
  plugin_chunk.py write <dir>             signs a block of its own: block.pcnk, public.jwk
"""
import base64
import json
import pathlib
import struct
import sys
import zlib

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def walk(data):
    """The chunks as (id, size, offset of the id); raises ValueError on any flaw."""
    magic, size, form = struct.unpack_from("<4sI4s", data, 0)
    if magic != b"RIFF" or size != len(data) - 8:
        raise ValueError(f"header {magic} {size} for {len(data)} bytes")
    chunks, offset = [], 12
    while offset < len(data):
        chunk_id, chunk_size = struct.unpack_from("<4sI", data, offset)
        end = offset + 8 + chunk_size
        if chunk_size % 2:
            if data[end] != 0:
                raise ValueError(f"pad byte of {chunk_id} is {data[end]}")
            end += 1
        if end > len(data):
            raise ValueError(f"{chunk_id} runs past the end")
        chunks.append((chunk_id.decode("latin-1"), chunk_size, offset))
        offset = end
    if not chunks or chunks[-1][0] != "Sign" or [c[0] for c in chunks].count("Sign") != 1:
        raise ValueError("Sign is not the one last chunk")
    return form, chunks


def public_key(jwk):
    numbers = ec.EllipticCurvePublicNumbers(int.from_bytes(unb64url(jwk["x"]), "big"),
                                            int.from_bytes(unb64url(jwk["y"]), "big"), ec.SECP521R1())
    return numbers.public_key()


def verifies(data, key):
    try:
        _, chunks = walk(data)
        _, size, offset = chunks[-1]
        header_text, signature_text = data[offset + 8:offset + 8 + size].decode("ascii").split("..")
        header = json.loads(unb64url(header_text))
        if (header.get("cty") != "application/vnd.morvel-plugin-chunk" or header.get("alg") != "ES512"
                or header.get("b64") is not False or "b64" not in header.get("crit", [])):
            return False
        signature = unb64url(signature_text)
        if len(signature) != 132:
            return False
        der = utils.encode_dss_signature(int.from_bytes(signature[:66], "big"), int.from_bytes(signature[66:], "big"))
        key.verify(der, header_text.encode() + b"." + data[:offset], ec.ECDSA(hashes.SHA512()))
        return True
    except (ValueError, UnicodeDecodeError, InvalidSignature, struct.error, IndexError):
        return False


def write(folder):
    key = ec.generate_private_key(ec.SECP521R1())
    chunks = [(b"VERS", b'{"format_version":1}'), (b"META", b"null"),
              (b"PtcM", json.dumps({"objectVersion": 1, "patchId": "p-1", "patchName": "Theirs", "isFactory": False,
                                    "creator": {"uid": "u-7", "nickname": "py"}}).encode()),
              (b"UIJS", zlib.compress(b'{"page":"python"}', 9)), (b"UISt", zlib.compress(b'{"zoom":2}', 9)),
              (b"INST", zlib.compress(json.dumps([{"domain": "content", "version": 2, "state": {"version": 2}}]).encode(), 9))]
    body = b"".join(cid + struct.pack("<I", len(p)) + p + b"\0" * (len(p) % 2) for cid, p in chunks)
    header = {"cty": "application/vnd.morvel-plugin-chunk", "kid": "plugin-chunk-1", "b64": False,
              "crit": ["b64"], "alg": "ES512"}
    encoded = b64url(json.dumps(header, separators=(",", ":")).encode())
    jws_length = len(encoded) + 178
    size = 4 + len(body) + 8 + jws_length + jws_length % 2
    signed = b"RIFF" + struct.pack("<I", size) + b"PCnk" + body
    r, s = utils.decode_dss_signature(key.sign(encoded.encode() + b"." + signed, ec.ECDSA(hashes.SHA512())))
    jws = (encoded + ".." + b64url(r.to_bytes(66, "big") + s.to_bytes(66, "big"))).encode()
    assert len(jws) == jws_length
    (folder / "block.pcnk").write_bytes(signed + b"Sign" + struct.pack("<I", len(jws)) + jws + b"\0" * (len(jws) % 2))
    numbers = key.public_key().public_numbers()
    (folder / "public.jwk").write_text(json.dumps({"kty": "EC", "crv": "P-521", "kid": "plugin-chunk-1",
                                                   "x": b64url(numbers.x.to_bytes(66, "big")),
                                                   "y": b64url(numbers.y.to_bytes(66, "big"))}))


def main():
    command, path = sys.argv[1], pathlib.Path(sys.argv[2])
    if command == "write":
        return write(path)
    data = path.read_bytes()
    if command == "walk":
        form, chunks = walk(data)
        print(form.decode("latin-1"))
        for chunk_id, size, _ in chunks:
            print(chunk_id, size)
    elif command == "inflate":
        _, chunks = walk(data)
        for chunk_id, size, offset in chunks:
            if chunk_id in ("UIJS", "UISt", "INST"):
                packed = data[offset + 8:offset + 8 + size]
                if packed[:2] != b"\x78\xda":
                    sys.exit(f"{chunk_id} starts with {packed[:2].hex()}")
                (pathlib.Path(sys.argv[3]) / chunk_id).write_bytes(zlib.decompress(packed))
    else:
        key = public_key(json.loads(pathlib.Path(sys.argv[3]).read_text()))
        if command == "verify":
            sys.exit(0 if verifies(data, key) else 1)
        if not verifies(data, key):
            sys.exit("the untouched block does not verify")
        # Every byte but the pad byte after the signature, which nothing covers.
        _, chunks = walk(data)
        for index in range(12 + sum(8 + size + size % 2 for _, size, _ in chunks[:-1]) + 8 + chunks[-1][1]):
            changed = bytearray(data)
            changed[index] ^= 0x01
            if verifies(bytes(changed), key):
                sys.exit(f"a change at byte {index} verifies")


if __name__ == "__main__":
    main()
