#include "host/certificates/key.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamo::certificates {

namespace {

/* Reads `size` bytes of a descriptor; false when there are fewer. */
bool readWhole(int file, char *data, size_t size) {
    size_t at = 0;
    while (at < size) {
        const ssize_t got = read(file, data + at, size - at);
        if (got <= 0) {
            return false;
        }
        at += static_cast<size_t>(got);
    }
    return true;
}

int givePassphrase(char *buffer, int size, int, void *phrase) {
    const size_t length = strlen(static_cast<const char *>(phrase));
    if (length == 0 || length > static_cast<size_t>(size)) {
        return -1;
    }
    memcpy(buffer, phrase, length);
    return static_cast<int>(length);
}

/* Takes a text up to the end of its line. */
bool takeLine(const char *text, Passphrase *phrase) {
    const size_t length = strcspn(text, "\r\n");
    if (length >= sizeof(phrase->text)) {
        return false;
    }
    memcpy(phrase->text, text, length);
    return true;
}

}  // namespace

int readSecretFile(int directory, const char *name, SecretFile *content) {
    const int file = openat(directory, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (file < 0) {
        return errno;
    }
    struct stat status;
    int error = fstat(file, &status) != 0 ? errno : 0;
    if (error == 0 && !S_ISREG(status.st_mode)) {
        error = EINVAL;
    } else if (error == 0 && status.st_size > off_t{kMaxCertSize}) {
        error = EFBIG;
    }
    if (error == 0) {
        content->size = static_cast<size_t>(status.st_size);
        content->data = static_cast<char *>(OPENSSL_malloc(content->size + 1));
        if (content->data == nullptr || !readWhole(file, content->data, content->size)) {
            error = content->data == nullptr ? ENOMEM : EIO;
        } else {
            content->data[content->size] = '\0';
            content->bio.reset(BIO_new_mem_buf(content->data, static_cast<int>(content->size)));
        }
    }
    close(file);
    return error == 0 && content->bio == nullptr ? ENOMEM : error;
}

int readPassphrase(int directory, const char *name, Passphrase *phrase) {
    SecretFile content;
    const int error = readSecretFile(directory, name, &content);
    if (error != 0) {
        return error == ENOENT ? 0 : error;
    }
    return takeLine(content.data, phrase) ? 0 : EMSGSIZE;
}

bool readPassphraseLine(const SecretFile &key, Passphrase *phrase) {
    const size_t begin = sizeof(kPassphraseLine) - 1;
    return strncmp(key.data, kPassphraseLine, begin) != 0 || takeLine(key.data + begin, phrase);
}

bool isEncrypted(std::string_view pem) {
    return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != pem.npos ||
           pem.find("Proc-Type: 4,ENCRYPTED") != pem.npos;
}

CertificateOwner readCertificate(BIO *pem) {
    return CertificateOwner(PEM_read_bio_X509(pem, nullptr, nullptr, noPassPhrase()));
}

KeyOwner readPrivateKey(BIO *pem, Passphrase *phrase) {
    return KeyOwner(PEM_read_bio_PrivateKey(pem, nullptr, givePassphrase, phrase->text));
}

bool identifyKey(EVP_PKEY *key, KeyIdentifier *identifier) {
    unsigned char *encoded = nullptr;
    const int length = key == nullptr ? -1 : i2d_PUBKEY(key, &encoded);
    unsigned char digest[KeyIdentifier::kLength / 2];
    const bool made = length > 0 && EVP_Digest(encoded, static_cast<size_t>(length), digest,
                                               nullptr, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(encoded);
    for (size_t at = 0; made && at < sizeof(digest); at++) {
        constexpr char kDigits[] = "0123456789abcdef";
        identifier->text[2 * at] = kDigits[digest[at] >> 4];
        identifier->text[2 * at + 1] = kDigits[digest[at] & 15];
    }
    return made;
}

bool isKeyIdentifier(const char *text) {
    return text != nullptr && strlen(text) == KeyIdentifier::kLength &&
           strspn(text, "0123456789abcdef") == KeyIdentifier::kLength;
}

bool isEngineType(const EVP_PKEY *key) {
    for (const char *type : {"RSA", "RSA-PSS", "EC", "ED25519", "ED448"}) {
        if (EVP_PKEY_is_a(key, type) == 1) {
            return true;
        }
    }
    return false;
}

}  // namespace tamo::certificates
