"""Checks and makes signed content texts with python3-jwcrypto, independently of our code.

check_signed_content.py verify <folder>
    Reads <folder>/cases.json, {"jwk": public JWK, "texts": [signed text, ...]}; each text is
    <protected>..<signature>@<payload>. Writes <folder>/results.json: one "ok" or "refused" per
    text, verified as the JWS JSON serialisation {"protected", "payload", "signature"}.
check_signed_content.py sign <folder> <cty> <kid>
    Signs <folder>/payload with a fresh P-521 key under the header
    {"cty", "kid", "b64": false, "crit": ["b64"], "alg": "ES512"} and writes <folder>/their.txt
    (the signed text) and <folder>/their.jwk (the public key).
"""
import json
import pathlib
import sys

from jwcrypto import jwk, jws
from jwcrypto.common import json_encode

folder = pathlib.Path(sys.argv[2])

if sys.argv[1] == "verify":
    cases = json.loads((folder / "cases.json").read_text())
    key = jwk.JWK(**cases["jwk"])
    results = []
    for text in cases["texts"]:
        try:
            signature, payload = text.split("@", 1)
            protected, sig = signature.split("..")
            message = jws.JWS()
            message.deserialize(json.dumps({"protected": protected, "payload": payload, "signature": sig}))
            message.verify(key)
            results.append("ok")
        except Exception:  # every refusal counts the same
            results.append("refused")
    (folder / "results.json").write_text(json.dumps(results))
else:
    cty, kid = sys.argv[3], sys.argv[4]
    key = jwk.JWK.generate(kty="EC", crv="P-521", kid=kid)
    payload = (folder / "payload").read_text()
    message = jws.JWS(payload)
    message.add_signature(key, None, json_encode({"cty": cty, "kid": kid, "b64": False, "crit": ["b64"],
                                                  "alg": "ES512"}))
    signed = json.loads(message.serialize())
    (folder / "their.txt").write_text(signed["protected"] + ".." + signed["signature"] + "@" + payload)
    (folder / "their.jwk").write_text(key.export_public())
