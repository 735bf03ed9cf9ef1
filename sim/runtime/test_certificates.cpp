// A throwaway CA, the board's certificate and the role certificates, made with OpenSSL.
#include "sim/runtime/test_certificates.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *ROLE_OID = "1.3.6.1.4.1.50316.802.1";
constexpr long HOUR_S = 3600;
constexpr long DAY_S = 24 * HOUR_S;
constexpr long CA_DAYS = 3650;
constexpr long LEAF_DAYS = 825;

struct Issued {
    EVP_PKEY *key;
    X509 *certificate;
};

void issued_free(Issued &issued) {
    X509_free(issued.certificate);
    EVP_PKEY_free(issued.key);
    issued = {nullptr, nullptr};
}

bool add_extension(X509 *certificate, X509 *issuer, int nid, const char *value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// The role extension: its value is the DER of a UTF8String holding the role.
bool add_role(X509 *certificate, const char *role) {
    ASN1_UTF8STRING *text = ASN1_UTF8STRING_new();
    ASN1_OBJECT *oid = OBJ_txt2obj(ROLE_OID, 1);
    ASN1_OCTET_STRING *value = ASN1_OCTET_STRING_new();
    unsigned char *der = nullptr;
    bool added = false;
    if (text != nullptr && oid != nullptr && value != nullptr && ASN1_STRING_set(text, role, -1) == 1) {
        const int length = i2d_ASN1_UTF8STRING(text, &der);
        if (length > 0 && ASN1_OCTET_STRING_set(value, der, length) == 1) {
            X509_EXTENSION *extension = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
            added = extension != nullptr && X509_add_ext(certificate, extension, -1) == 1;
            X509_EXTENSION_free(extension);
        }
    }
    OPENSSL_free(der);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(oid);
    ASN1_UTF8STRING_free(text);
    return added;
}

// A new P-256 key and its certificate, signed by the issuer (itself when issuer is null).
Issued issue(const char *common_name, const Issued *issuer, long days, const char *role) {
    Issued made = {EVP_EC_gen("P-256"), X509_new()};
    if (made.key == nullptr || made.certificate == nullptr) {
        issued_free(made);
        return made;
    }
    X509 *certificate = made.certificate;
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7F; // a positive serial
    BIGNUM *number = BN_bin2bn(serial, sizeof serial, nullptr);
    bool ok = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr;
    BN_free(number);
    ok = ok && X509_set_version(certificate, X509_VERSION_3) == 1;
    // An hour back, so that a clock a little behind still takes it.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(certificate), -HOUR_S) != nullptr;
    ok = ok && X509_gmtime_adj(X509_getm_notAfter(certificate), days * DAY_S) != nullptr;
    X509_NAME *name = X509_get_subject_name(certificate);
    ok = ok && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char *>("ioboard-sim test only"),
                                          -1, -1, 0) == 1;
    ok = ok &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char *>(common_name), -1, -1, 0) == 1;
    X509 *signer = issuer != nullptr ? issuer->certificate : certificate;
    ok = ok && X509_set_issuer_name(certificate, X509_get_subject_name(signer)) == 1;
    ok = ok && X509_set_pubkey(certificate, made.key) == 1;
    ok = ok && add_extension(certificate, signer, NID_subject_key_identifier, "hash");
    ok = ok && add_extension(certificate, signer, NID_authority_key_identifier, "keyid:always");
    if (issuer == nullptr) {
        ok = ok && add_extension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        ok = ok && add_extension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && add_extension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && add_extension(certificate, signer, NID_key_usage, "critical,digitalSignature");
        ok = ok && add_extension(certificate, signer, NID_ext_key_usage,
                                 role != nullptr ? "clientAuth" : "serverAuth");
    }
    if (issuer != nullptr && role == nullptr)
        ok = ok &&
             add_extension(certificate, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    if (role != nullptr) ok = ok && add_role(certificate, role);
    EVP_PKEY *signing_key = issuer != nullptr ? issuer->key : made.key;
    ok = ok && X509_sign(certificate, signing_key, EVP_sha256()) > 0;
    if (!ok) issued_free(made);
    return made;
}

// Who may read what: the folder and the client pairs are the group's to read as the umask allows
// (members of an instance's group test with them); the board's key stays its owner's alone.
constexpr mode_t FOLDER_MODE = 0750;
constexpr mode_t CERTIFICATE_MODE = 0644;
constexpr mode_t CLIENT_KEY_MODE = 0640;
constexpr mode_t BOARD_KEY_MODE = 0600;

// Opens a file of the folder for writing, anew; never through a symbolic link, which someone who
// may write the board root could have put there.
int open_new(int folder, const char *name) {
    if (unlinkat(folder, name, 0) != 0 && errno != ENOENT) return -1;
    return openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Writes a file of the folder anew; `write` fills it. Its mode is set afterwards (set_modes).
template <typename Write>
bool write_file(int folder, const std::string &folder_path, const std::string &name, Write write) {
    const int fd = open_new(folder, name.c_str());
    if (fd < 0) {
        fprintf(stderr, "ioboard-sim: cannot write %s/%s: %s\n", folder_path.c_str(), name.c_str(),
                strerror(errno));
        return false;
    }
    FILE *file = fdopen(fd, "w");
    if (file == nullptr) {
        close(fd);
        return false;
    }
    const bool written = write(file);
    return fclose(file) == 0 && written;
}

bool write_pair(int folder, const std::string &folder_path, const char *name, const Issued &issued,
                const Issued *chain) {
    const std::string base = name;
    return write_file(folder, folder_path, base + ".key",
                      [&](FILE *file) {
                          return PEM_write_PrivateKey(file, issued.key, nullptr, nullptr, 0, nullptr,
                                                      nullptr) == 1;
                      }) &&
           write_file(folder, folder_path, base + ".pem", [&](FILE *file) {
               return PEM_write_X509(file, issued.certificate) == 1 &&
                      (chain == nullptr || PEM_write_X509(file, chain->certificate) == 1);
           });
}

// Gives a file of the folder its mode, when it is a regular file of this user's (a link or
// anything else is left alone). False with errno when it cannot.
bool set_mode(int folder, const char *name, mode_t mode) {
    const int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    struct stat status;
    bool ok = fstat(fd, &status) == 0;
    if (ok && S_ISREG(status.st_mode) && status.st_uid == geteuid()) ok = fchmod(fd, mode) == 0;
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

// The modes of the whole set, applied at every start, so that a set made by an older sim (a
// folder for its owner alone) becomes readable by the group too.
bool set_modes(int folder, mode_t umask_bits) {
    struct stat status;
    bool ok = fstat(folder, &status) == 0;
    // The set-group-ID bit of a folder in an instance's root stays: new files keep its group.
    if (ok && status.st_uid == geteuid())
        ok = fchmod(folder, (status.st_mode & S_ISGID) | (FOLDER_MODE & ~umask_bits)) == 0;
    ok = ok && set_mode(folder, "ca.pem", CERTIFICATE_MODE & ~umask_bits);
    ok = ok && set_mode(folder, "board.pem", CERTIFICATE_MODE & ~umask_bits);
    ok = ok && set_mode(folder, "board.key", BOARD_KEY_MODE);
    for (const char *role : sim_test_certificate_roles) {
        const std::string base = role;
        ok = ok && set_mode(folder, (base + ".pem").c_str(), CERTIFICATE_MODE & ~umask_bits);
        ok = ok && set_mode(folder, (base + ".key").c_str(), CLIENT_KEY_MODE & ~umask_bits);
    }
    return ok;
}

// The process's umask; read (and put back) before any thread exists.
mode_t current_umask() {
    const mode_t bits = umask(0);
    umask(bits);
    return bits;
}

bool make_set(int folder, const std::string &folder_path) {
    Issued ca = issue("ioboard-sim test CA", nullptr, CA_DAYS, nullptr);
    Issued board = ca.key != nullptr ? issue("ioboard-sim", &ca, LEAF_DAYS, nullptr) : Issued{};
    bool ok = board.key != nullptr && write_pair(folder, folder_path, "board", board, &ca);
    for (const char *role : sim_test_certificate_roles) {
        if (!ok) break;
        Issued client = issue(role, &ca, LEAF_DAYS, role);
        ok = client.key != nullptr && write_pair(folder, folder_path, role, client, nullptr);
        issued_free(client);
    }
    // The CA goes last: its presence marks a complete set.
    ok = ok && write_file(folder, folder_path, "ca.pem",
                          [&](FILE *file) { return PEM_write_X509(file, ca.certificate) == 1; });
    issued_free(board);
    issued_free(ca);
    if (!ok) {
        const unsigned long code = ERR_get_error();
        fprintf(stderr, "ioboard-sim: cannot make the test certificates in %s%s%s\n", folder_path.c_str(),
                code != 0 ? ": " : "", code != 0 ? ERR_error_string(code, nullptr) : "");
    }
    return ok;
}

} // namespace

bool sim_test_certificates_ensure(const std::string &folder_path) {
    const mode_t umask_bits = current_umask();
    if (mkdir(folder_path.c_str(), FOLDER_MODE) != 0 && errno != EEXIST) {
        fprintf(stderr, "ioboard-sim: cannot make %s: %s\n", folder_path.c_str(), strerror(errno));
        return false;
    }
    // The folder itself, never a link in its place.
    const int folder = open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        const int failure = errno;
        struct stat link;
        const bool is_link = lstat(folder_path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
        fprintf(stderr, "ioboard-sim: cannot open %s: %s\n", folder_path.c_str(),
                is_link ? "it is a symbolic link, not a folder" : strerror(failure));
        return false;
    }
    bool ok = faccessat(folder, "ca.pem", F_OK, AT_SYMLINK_NOFOLLOW) == 0 || make_set(folder, folder_path);
    if (ok && !set_modes(folder, umask_bits)) {
        fprintf(stderr, "ioboard-sim: cannot set the modes of the test certificates in %s: %s\n",
                folder_path.c_str(), strerror(errno));
        ok = false;
    }
    close(folder);
    return ok;
}
