"""Certificates for the secure port's tests, made with python3-cryptography: CAs, intermediates,
the board's certificate and masters' certificates with a role, valid or expired."""

import datetime
import ipaddress
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

ROLE_OID = x509.ObjectIdentifier("1.3.6.1.4.1.50316.802.1")


UTF8_STRING = 0x0C
PRINTABLE_STRING = 0x13


def der_string(text, tag=UTF8_STRING):
    """A short DER string: the tag, one length byte, the text."""
    data = text.encode()
    assert len(data) < 128
    return bytes([tag, len(data)]) + data


def role_extension(value_der):
    """A role extension whose value is the given DER."""
    return x509.Extension(ROLE_OID, False, x509.UnrecognizedExtension(ROLE_OID, value_der))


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


def issue(common_name, issuer=None, ca=False, role=None, server=False, days=30, expired=False, key_type="ec",
          role_values=()):
    """A certificate signed by `issuer` (itself when None), with a P-256 or an RSA key. `role` is the
    role as a UTF8String; `role_values` gives instead the DER value of each role extension to put in,
    as they are (one of another string type, or two extensions)."""
    key = rsa.generate_private_key(65537, 2048) if key_type == "rsa" else ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    if expired:
        not_before, not_after = now - datetime.timedelta(days=30), now - datetime.timedelta(days=1)
    else:
        not_before, not_after = now - datetime.timedelta(hours=1), now + datetime.timedelta(days=days)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    signer_key = issuer.key if issuer else key

    def extension(value, critical=False):
        return x509.Extension(value.oid, critical, value)

    extensions = [extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True),
                  extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()))]
    if issuer:
        extensions.append(extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer.key.public_key())))
    if ca:
        extensions.append(extension(
            x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                          encipher_only=False, decipher_only=False), critical=True))
    elif server:
        extensions.append(extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH])))
        extensions.append(extension(x509.SubjectAlternativeName(
            [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))])))
    else:
        extensions.append(extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH])))
    if role is not None:
        extensions.append(role_extension(der_string(role)))
    extensions += [role_extension(value) for value in role_values]
    # The builder's add_extension refuses an extension twice; its constructor takes the list as it is.
    builder = x509.CertificateBuilder(
        issuer_name=issuer.certificate.subject if issuer else name, subject_name=name,
        public_key=key.public_key(), serial_number=x509.random_serial_number(), not_valid_before=not_before,
        not_valid_after=not_after, extensions=extensions)
    certificate = builder.sign(signer_key, hashes.SHA256())
    # The board sends its certificate with every issuer but the root.
    chain = [issuer.certificate] + issuer.chain if server and issuer else []
    return Issued(key, certificate, chain)
