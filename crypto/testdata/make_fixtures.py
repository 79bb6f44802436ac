#!/usr/bin/python3
"""Writes fixtures.json: known answers for the crypto, changelog, devices and sync
tests, computed here independently of the C++ code.

Primitives come from Debian packages: python3-nacl (libsodium's XChaCha20-Poly1305 and
Ed25519), python3-mnemonic (BIP-39), the argon2 command-line tool (package argon2), and
Python's own hashlib/hmac (SHA-256, HMAC for HKDF). The formats (sealed objects, wraps,
record signed bytes, chain hash, snapshot signed bytes, device ids, message UUIDs) are
written out below from their byte layouts.

Re-run from the repository root after changing an input:
    /usr/bin/python3 crypto/testdata/make_fixtures.py > crypto/testdata/fixtures.json
"""
import base64
import hashlib
import hmac
import json
import struct
import subprocess

from mnemonic import Mnemonic
from nacl import bindings as nacl


def hx(b):
    return b.hex()


def hkdf_sha256(ikm, info, salt=b"", length=32):
    if not salt:
        salt = b"\x00" * 32
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    okm, t, i = b"", b"", 1
    while len(okm) < length:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        okm += t
        i += 1
    return okm[:length]


def object_key(adk, kind, oid):
    info = kind + (b":" + oid if oid else b"")
    return hkdf_sha256(adk, info)


def seal(kind, oid, plaintext, adk, nonce):
    header = bytes([1, len(kind)]) + kind + bytes([len(oid)]) + oid
    ct = nacl.crypto_aead_xchacha20poly1305_ietf_encrypt(
        plaintext, header, nonce, object_key(adk, kind, oid))
    return header + nonce + ct


def wrap(adk, kek, tag, nonce):
    ad = b"wrap/v1\x00" + tag
    return b"\x01" + nonce + nacl.crypto_aead_xchacha20poly1305_ietf_encrypt(adk, ad, nonce, kek)


def lp(b):
    return struct.pack(">I", len(b)) + b


def record_signed_bytes(r):
    return (b"rec/v1\x00" + lp(r["record_uuid"]) + lp(r["op"]) + lp(r["prev_hash"]) +
            lp(r["payload_hash"]) + lp(r["created_device_id"]) + lp(r["payload_ciphertext"]))


def chain_hash(seq, signed, sig):
    return hashlib.sha256(b"chain/v1\x00" + struct.pack(">Q", seq) + lp(signed) + lp(sig)).digest()


def device_id(pub):
    return base64.urlsafe_b64encode(hashlib.sha256(pub).digest()[:12]).rstrip(b"=").decode()


def message_uuid(account, message_id):
    d = bytearray(hashlib.sha256(account + b"\x00" + message_id).digest()[:16])
    d[6] = (d[6] & 0x0F) | 0x40
    d[8] = (d[8] & 0x3F) | 0x80
    h = d.hex()
    return "-".join([h[0:8], h[8:12], h[12:16], h[16:20], h[20:32]])


def argon2_cli(password, salt, t, m_kib, p):
    out = subprocess.run(
        ["argon2", salt.decode(), "-id", "-t", str(t), "-k", str(m_kib), "-p", str(p),
         "-l", "32", "-r"], input=password, capture_output=True, check=True)
    return out.stdout.decode().strip()


def pattern(n, start):
    return bytes((start + i) % 256 for i in range(n))


def main():
    adk = pattern(32, 0x10)
    fx = {"adk": hx(adk)}

    # Sealed objects.
    sealed = []
    for kind, oid, pt, nonce_start in [
        (b"log", b"0b7e5c1a-3f2d-4c8e-9a61-2d5f0e4b7c39", b'{"subject":"Ce mai faci?","n":1}', 0x40),
        (b"imapcreds", b"", b"app-password-\xc8\x99", 0x60),
        (b"msg", b"5e0c7a2b-9d41-4f3e-8b6a-1c2d3e4f5a6b", b"", 0x80),
    ]:
        nonce = pattern(24, nonce_start)
        sealed.append({
            "kind": kind.decode(), "id": oid.decode(), "plaintext": hx(pt), "nonce": hx(nonce),
            "object_key": hx(object_key(adk, kind, oid)),
            "blob": hx(seal(kind, oid, pt, adk, nonce)),
        })
    fx["sealed"] = sealed

    # Wraps.
    wraps = []
    for tag, kek_start, nonce_start in [(b"password", 0xA0, 0x30), (b"device:q1w2e3r4t5y6u7i8", 0xC0, 0x50)]:
        kek, nonce = pattern(32, kek_start), pattern(24, nonce_start)
        wraps.append({"tag": tag.decode(), "kek": hx(kek), "nonce": hx(nonce),
                      "blob": hx(wrap(adk, kek, tag, nonce))})
    fx["wraps"] = wraps

    # Master key (argon2 CLI), auth secret.
    salt = b"vellumark-test-salt-0123456789ab"
    assert len(salt) == 32
    kdf = []
    for password, t, m, p in [(b"correct horse battery staple", 1, 8192, 4),
                              ("parolă secretă".encode(), 2, 8192, 1),
                              (b"correct horse battery staple", 3, 262144, 4)]:
        mk = bytes.fromhex(argon2_cli(password, salt, t, m, p))
        kdf.append({"password": hx(password), "salt": hx(salt), "time_cost": t, "memory_kib": m,
                    "parallelism": p, "master_key": hx(mk),
                    "auth_secret": hx(hkdf_sha256(mk, b"vellumark-archive/v1/auth_secret"))})
    fx["kdf"] = kdf

    # BIP-39 and the phrase KEK.
    m = Mnemonic("english")
    bip39 = []
    for entropy in [bytes(16), b"\x7f" * 16, b"\x80" * 16, b"\xff" * 16, pattern(16, 0x9e),
                    pattern(20, 0x01), pattern(24, 0x33), pattern(28, 0x77), b"\xff" * 32,
                    bytes.fromhex("9e885d952ad362caeb4efe34a8e91bd2")]:
        bip39.append({"entropy": hx(entropy), "mnemonic": m.to_mnemonic(entropy),
                      "kek": hx(hkdf_sha256(entropy, b"vellumark-archive/v1/phrase_kek"))})
    fx["bip39"] = bip39

    # Device identity and records.
    seed = pattern(32, 0x21)
    pub, priv = nacl.crypto_sign_seed_keypair(seed)
    dev = device_id(pub).encode()
    fx["device"] = {"seed": hx(seed), "pub": hx(pub), "priv": hx(priv), "id": dev.decode()}
    fx["device_ids"] = [{"pub": hx(pattern(32, s)), "id": device_id(pattern(32, s))}
                        for s in (0x00, 0x5a, 0xf0)]

    genesis = hashlib.sha256(b"chain/v1" + b"/genesis").digest()
    fx["genesis"] = hx(genesis)
    records = []
    prev = genesis
    for seq, uuid, op, payload, nonce_start in [
        (1, b"3c9a1f0e-7b2d-4e5a-8c6f-0a1b2c3d4e5f", b"msg_added",
         b'{"msg_uuid":"5e0c7a2b-9d41-4f3e-8b6a-1c2d3e4f5a6b","subject":"Salut"}', 0x11),
        (2, b"8d2e4f60-1a3b-4c5d-9e7f-8091a2b3c4d5", b"folder_created",
         b'{"folder_uuid":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d","name":"Arhiv\xc4\x83"}', 0x22),
    ]:
        ct = seal(b"log", uuid, payload, adk, pattern(24, nonce_start))
        r = {"record_uuid": uuid, "op": op, "prev_hash": prev,
             "payload_hash": hashlib.sha256(payload).digest(), "created_device_id": dev,
             "payload_ciphertext": ct}
        signed = record_signed_bytes(r)
        sig = nacl.crypto_sign(signed, priv)[:64]
        ch = chain_hash(seq, signed, sig)
        records.append({
            "seq": seq, "record_uuid": uuid.decode(), "op": op.decode(), "payload": hx(payload),
            "nonce": hx(pattern(24, nonce_start)), "prev_hash": hx(prev),
            "payload_hash": hx(r["payload_hash"]), "payload_ciphertext": hx(ct),
            "signed_bytes": hx(signed), "device_signature": hx(sig), "chain_hash": hx(ch),
            "chain_hash_at_seq_9": hx(chain_hash(9, signed, sig)),
        })
        prev = ch
    fx["records"] = records

    # Snapshot envelope.
    body = seal(b"metadb", b"f00dbabe-0000-4000-8000-000000000001", b'{"seq":2}', adk, pattern(24, 0x33))
    snap_uuid = b"f00dbabe-0000-4000-8000-000000000001"
    body_hash = hashlib.sha256(body).digest()
    snap_signed = (b"snap/v1\x00" + lp(snap_uuid) + struct.pack(">Q", 2) + lp(prev) +
                   lp(body_hash) + lp(dev))
    fx["snapshot"] = {"uuid": snap_uuid.decode(), "seq": 2, "last_log_hash": hx(prev),
                      "body": hx(body), "body_hash": hx(body_hash), "signed_bytes": hx(snap_signed),
                      "device_signature": hx(nacl.crypto_sign(snap_signed, priv)[:64])}

    # Message UUIDs.
    fx["message_uuids"] = [
        {"account": a, "message_id": mid, "uuid": message_uuid(a.encode(), mid.encode())}
        for a, mid in [("acct-1", "<CAF=abc@mail.example>"), ("acct-2", "<CAF=abc@mail.example>"),
                       ("8f14e45f-ceea-4e7a-9d2b-1c3d5e7f9a0b", "<ăîș@exemplu.ro>")]]

    json.dump(fx, __import__("sys").stdout, indent=1, ensure_ascii=False)
    print()


if __name__ == "__main__":
    main()
