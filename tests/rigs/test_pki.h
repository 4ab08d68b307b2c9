#ifndef VESK_TEST_RIGS_TEST_PKI_H
#define VESK_TEST_RIGS_TEST_PKI_H

#include "rigs/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace rigs {

// A certificate and its private key, both PEM.
struct PemPair {
    std::string cert;
    std::string key;
};

// Certificates made fresh for each test run, so no private key ever sits in
// the repository. Two trust worlds:
//   ours:    a root CA, an issuing CA under it, and the server and client
//            certificates that the issuing CA signs;
//   foreign: an unrelated self-signed CA with its own server and client
//            certificates, for peers that must be refused.
// Keys are EC P-256: quick to make, and the station's client accepts ECDSA
// server certificates with TLS 1.3 and with TLS 1.2 alike.
class TestPki {
public:
    TestPki();
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    // The trust file the station loads: the issuing CA, then the root.
    const std::string& caChainPem() const { return m_caChain; }
    const std::string& foreignCaPem() const { return m_foreignCa; }

    // The server's leaf certificate followed by the issuing CA (the chain a
    // server sends), with the leaf's key. Subject alternative names cover
    // 127.0.0.1 and localhost.
    const PemPair& server() const { return m_server; }
    // A server certificate from the unrelated CA.
    const PemPair& foreignServer() const { return m_foreignServer; }

    // A client certificate whose common name is the device serial number,
    // signed by the issuing CA (or by the unrelated CA). Only the leaf, as the
    // station's certificate file holds it.
    PemPair client(const std::string& serial) const;
    PemPair foreignClient(const std::string& serial) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::string m_caChain;
    std::string m_foreignCa;
    PemPair m_server;
    PemPair m_foreignServer;
};

// The station's certificate files on disk, laid out so that the paths it
// uses, relative to its working directory, resolve:
//   <base>/cert/ca/Calvorin_DS.ca-chain.cert.pem
//   <base>/cert/client/<serial>.cert.pem and <serial>.key.pem
//   <base>/work   (the working directory; "../cert/..." leads from it)
// With enterWork=true the process works inside <base>/work until destruction.
// Everything is removed on destruction.
class PkiLayout {
public:
    PkiLayout(const TestPki& pki, const std::string& serial, bool enterWork = false);
    ~PkiLayout();
    PkiLayout(const PkiLayout&) = delete;
    PkiLayout& operator=(const PkiLayout&) = delete;

    const std::string& serial() const { return m_serial; }
    const std::string& base() const { return m_dir.path(); }
    std::string workDir() const { return m_dir.file("work"); }

    // Absolute paths of the three files.
    std::string caChainPath() const { return m_dir.file(caChainRelative().substr(3)); }
    std::string clientCertPath() const { return m_dir.file(clientCertRelative(m_serial).substr(3)); }
    std::string clientKeyPath() const { return m_dir.file(clientKeyRelative(m_serial).substr(3)); }

    // The same paths as the station names them, relative to workDir().
    static std::string caChainRelative() { return "../cert/ca/Calvorin_DS.ca-chain.cert.pem"; }
    static std::string clientCertRelative(const std::string& serial) { return "../cert/client/" + serial + ".cert.pem"; }
    static std::string clientKeyRelative(const std::string& serial) { return "../cert/client/" + serial + ".key.pem"; }

    // Replaces the client's certificate and key, for instance with
    // foreignClient() or with a key that does not belong to the certificate.
    void writeClient(const PemPair& client) const;

private:
    TempDir m_dir;
    std::string m_serial;
    std::string m_previousCwd;
};

// A suite whose tests share one set of certificates, made once for the
// suite: making them is the slow part of a TLS test.
class SharedPkiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_pki = new TestPki; }
    static void TearDownTestSuite()
    {
        delete s_pki;
        s_pki = nullptr;
    }

    static inline TestPki* s_pki = nullptr;
};

} // namespace rigs

#endif
