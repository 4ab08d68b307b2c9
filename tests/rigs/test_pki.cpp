/*
 * Builds throwaway EC certificates with OpenSSL. Keys come from makeKey, and makeCert fills in,
 * extends and signs one certificate for a Role. makeAuthority makes a self-signed root or a CA
 * under a parent, and issue signs leaves and returns them as PEM text. TestPki keeps its three
 * authorities in Impl so that client certificates can be issued later. PkiLayout writes the CA
 * chain and one client pair into its TempDir with owner-only permissions.
 */
#include "rigs/test_pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace rigs {

namespace {

// Deleters that let unique_ptr free OpenSSL objects on every return and throw path.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

void require(bool ok, const char* what)
{
    if (!ok) {
        throw std::runtime_error(std::string("test PKI: ") + what);
    }
}

KeyPtr makeKey()
{
    // A fresh P-256 key. A null result throws.
    KeyPtr key(EVP_EC_gen("P-256"));
    require(key != nullptr, "EC key generation failed");
    return key;
}

// In the context, the issuer is what keyid:always reads the authority key identifier from, and the
// certificate is what hash computes the subject key identifier from.
void addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
    require(ext != nullptr, "certificate extension rejected");
    const int added = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    require(added == 1, "certificate extension not added");
}

enum class Role { Ca, IssuingCa, Server, Client };

// issuer == nullptr makes a self-signed certificate (signed with `key`).
CertPtr makeCert(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, Role role)
{
    CertPtr cert(X509_new());
    require(cert != nullptr, "X509_new failed");
    require(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");

    // Random positive serials: two certificates from one issuer must never share one.
    unsigned char serialBytes[16];
    require(RAND_bytes(serialBytes, sizeof serialBytes) == 1, "random serial");
    // Clearing the top bit keeps the value below 2^127. Its DER encoding then needs no extra
    // leading zero and stays within 16 octets.
    serialBytes[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serialBytes, sizeof serialBytes, nullptr);
    require(bn != nullptr, "serial number");
    ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    require(serial != nullptr, "serial number");

    // Backdated by an hour so that a test machine whose clock lags slightly
    // behind still accepts the certificates.
    require(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "validity start");
    // Valid for 30 days from now.
    require(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) != nullptr, "validity end");

    X509_NAME* name = X509_get_subject_name(cert.get());
    require(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("Vesk test rig"), -1, -1, 0) == 1,
            "subject");
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
            "subject");
    // The subject is filled in before this line, so a self-signed certificate copies its complete
    // subject as its issuer name.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    require(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
    // The public key must be set before the extensions below, because the subject key identifier
    // is a hash of it.
    require(X509_set_pubkey(cert.get(), key) == 1, "public key");

    // The subject key identifier is added first. For a self-signed certificate the signer is the
    // certificate itself, so the authority key identifier refers to the certificate's own key.
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    switch (role) {
    case Role::Ca:
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        break;
    case Role::IssuingCa:
        // pathlen:0 lets the issuing CA sign leaf certificates only, not further CAs.
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        break;
    case Role::Server:
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        break;
    case Role::Client:
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, "clientAuth");
        break;
    }

    // The issuer's key signs, or for a self-signed certificate the certificate's own key.
    require(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "signing");
    return cert;
}

std::string bioText(BIO* bio)
{
    char* data = nullptr;
    // The memory BIO's data is not NUL-terminated, so the returned length bounds the copy. The
    // bytes are copied before the BIO is freed.
    const long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

std::string certPem(X509* cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    require(bio != nullptr && PEM_write_bio_X509(bio.get(), cert) == 1, "writing a certificate");
    return bioText(bio.get());
}

std::string keyPem(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // With no cipher the key is written unencrypted, so readers need no passphrase.
    require(bio != nullptr
                && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "writing a key");
    return bioText(bio.get());
}

struct Authority {
    KeyPtr key;
    CertPtr cert;
};

// No parent makes a self-signed root (Role::Ca). With a parent, the parent's key signs an
// IssuingCa.
Authority makeAuthority(const std::string& name, const Authority* parent)
{
    Authority a;
    a.key = makeKey();
    a.cert = parent == nullptr
        ? makeCert(name, a.key.get(), nullptr, nullptr, Role::Ca)
        : makeCert(name, a.key.get(), parent->cert.get(), parent->key.get(), Role::IssuingCa);
    return a;
}

PemPair issue(const Authority& by, const std::string& commonName, Role role)
{
    // Each leaf gets a new key and a new random serial.
    KeyPtr key = makeKey();
    CertPtr cert = makeCert(commonName, key.get(), by.cert.get(), by.key.get(), role);
    return PemPair{certPem(cert.get()), keyPem(key.get())};
}

void writeFile(const std::string& path, const std::string& content, std::filesystem::perms perms)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // The stream is closed before it is checked, so a failed flush counts as a failed write.
    // Permissions are set only after the content is in place.
    out.close();
    require(static_cast<bool>(out), "writing a PEM file");
    std::filesystem::permissions(path, perms);
}

} // namespace

// Keeps the authorities' keys alive after construction, so client and foreignClient can still
// sign.
struct TestPki::Impl {
    Authority root;
    Authority issuing;
    Authority foreign;
};

TestPki::TestPki()
    : m_impl(new Impl)
{
    m_impl->root = makeAuthority("Vesk Test Root CA", nullptr);
    m_impl->issuing = makeAuthority("Vesk Test Issuing CA", &m_impl->root);
    m_impl->foreign = makeAuthority("Vesk Unrelated Test CA", nullptr);

    // The issuing CA comes first, then the root.
    m_caChain = certPem(m_impl->issuing.cert.get()) + certPem(m_impl->root.cert.get());
    m_foreignCa = certPem(m_impl->foreign.cert.get());

    m_server = issue(m_impl->issuing, "vesk-test-server", Role::Server);
    // The server's PEM becomes the leaf followed by the issuing CA. The foreign server gets no
    // chain appended, because its CA is the self-signed root itself.
    m_server.cert += certPem(m_impl->issuing.cert.get());
    m_foreignServer = issue(m_impl->foreign, "vesk-test-server", Role::Server);
}

TestPki::~TestPki() = default;

PemPair TestPki::client(const std::string& serial) const
{
    // Each call makes a new key and certificate, so two calls with one serial give different
    // pairs.
    return issue(m_impl->issuing, serial, Role::Client);
}

PemPair TestPki::foreignClient(const std::string& serial) const
{
    return issue(m_impl->foreign, serial, Role::Client);
}

// m_dir is a member and exists before this body runs. The absolute paths drop the "../" of the
// relative ones, so "../cert/ca/..." lands at <base>/cert/ca/....
PkiLayout::PkiLayout(const TestPki& pki, const std::string& serial, bool enterWork)
    : m_serial(serial)
{
    namespace fs = std::filesystem;
    fs::create_directories(m_dir.file("cert/ca"));
    fs::create_directories(m_dir.file("cert/client"));
    fs::create_directories(workDir());
    writeFile(caChainPath(), pki.caChainPem(), fs::perms::owner_read | fs::perms::owner_write);
    writeClient(pki.client(serial));
    if (enterWork) {
        m_previousCwd = fs::current_path().string();
        fs::current_path(workDir());
    }
}

// This body restores the old working directory before m_dir's destructor removes the tree.
PkiLayout::~PkiLayout()
{
    if (!m_previousCwd.empty()) {
        std::error_code ec;
        std::filesystem::current_path(m_previousCwd, ec);
    }
}

void PkiLayout::writeClient(const PemPair& client) const
{
    namespace fs = std::filesystem;
    writeFile(clientCertPath(), client.cert, fs::perms::owner_read | fs::perms::owner_write);
    // Both files are 0600, owner read and write only.
    writeFile(clientKeyPath(), client.key, fs::perms::owner_read | fs::perms::owner_write);
}

} // namespace rigs
