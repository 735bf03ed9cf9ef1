"""Certificates for the secure port's tests, made with python3-cryptography: CAs, intermediates,
the board's certificate and masters' certificates with a role, valid or expired."""

import datetime
import ipaddress
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

ROLE_OID = x509.ObjectIdentifier("1.3.6.1.4.1.50316.802.1")


def _utf8_string_der(text):
    data = text.encode()
    assert len(data) < 128
    return bytes([0x0C, len(data)]) + data


class Issued:
    def __init__(self, key, certificate, chain=()):
        self.key = key
        self.certificate = certificate
        self.chain = list(chain)  # the issuers' certificates to send after it

    def write(self, folder, name):
        """Writes NAME.pem (the certificate, then its chain) and NAME.key (owner only)."""
        pem = self.certificate.public_bytes(serialization.Encoding.PEM)
        for issuer in self.chain:
            pem += issuer.public_bytes(serialization.Encoding.PEM)
        with open(os.path.join(folder, name + ".pem"), "wb") as f:
            f.write(pem)
        key_path = os.path.join(folder, name + ".key")
        fd = os.open(key_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(self.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
        os.chmod(key_path, 0o600)
        return os.path.join(folder, name + ".pem"), key_path


def issue(common_name, issuer=None, ca=False, role=None, server=False, days=30, expired=False):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    if expired:
        not_before, not_after = now - datetime.timedelta(days=30), now - datetime.timedelta(days=1)
    else:
        not_before, not_after = now - datetime.timedelta(hours=1), now + datetime.timedelta(days=days)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    signer_key = issuer.key if issuer else key
    builder = (x509.CertificateBuilder()
               .subject_name(name)
               .issuer_name(issuer.certificate.subject if issuer else name)
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(not_before)
               .not_valid_after(not_after)
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False))
    if issuer:
        builder = builder.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer.key.public_key()), critical=False)
    if ca:
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                          encipher_only=False, decipher_only=False), critical=True)
    elif server:
        builder = builder.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        builder = builder.add_extension(
            x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                         x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
    else:
        builder = builder.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
    if role is not None:
        builder = builder.add_extension(x509.UnrecognizedExtension(ROLE_OID, _utf8_string_der(role)),
                                        critical=False)
    certificate = builder.sign(signer_key, hashes.SHA256())
    # The board sends its certificate with every issuer but the root.
    chain = [issuer.certificate] + issuer.chain if server and issuer else []
    return Issued(key, certificate, chain)
