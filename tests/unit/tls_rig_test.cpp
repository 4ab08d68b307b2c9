#include "rigs/test_pki.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

class TlsRig : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_pki = new rigs::TestPki; }
    static void TearDownTestSuite()
    {
        delete s_pki;
        s_pki = nullptr;
    }

    static rigs::TestPki* s_pki;
};

rigs::TestPki* TlsRig::s_pki = nullptr;

TEST_F(TlsRig, LayoutResolvesTheStationPathsFromTheWorkingDirectory)
{
    const std::string before = std::filesystem::current_path().string();
    std::string base;
    {
        rigs::PkiLayout layout(*s_pki, "VSK0001234", true);
        base = layout.base();
        EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::current_path(), layout.workDir()));

        auto slurp = [](const std::string& path) {
            std::ifstream in(path, std::ios::binary);
            std::ostringstream ss;
            ss << in.rdbuf();
            return ss.str();
        };
        EXPECT_EQ(slurp(rigs::PkiLayout::caChainRelative()), s_pki->caChainPem());
        const std::string cert = slurp(rigs::PkiLayout::clientCertRelative("VSK0001234"));
        const std::string key = slurp(rigs::PkiLayout::clientKeyRelative("VSK0001234"));
        EXPECT_NE(cert.find("BEGIN CERTIFICATE"), std::string::npos);
        EXPECT_NE(key.find("PRIVATE KEY"), std::string::npos);

        // The files must load together as the station loads them.
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        EXPECT_EQ(SSL_CTX_use_certificate_file(ctx, rigs::PkiLayout::clientCertRelative("VSK0001234").c_str(),
                                               SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, rigs::PkiLayout::clientKeyRelative("VSK0001234").c_str(),
                                              SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
        SSL_CTX_free(ctx);

        struct stat st {};
        ASSERT_EQ(::stat(layout.clientKeyPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u) << "private key readable by others";
    }
    EXPECT_EQ(std::filesystem::current_path().string(), before);
    EXPECT_FALSE(std::filesystem::exists(base));
}

} // namespace
