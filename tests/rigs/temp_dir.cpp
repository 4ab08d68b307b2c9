/*
 * Creates a unique directory under /tmp and optionally makes it the working directory. The
 * destructor returns to the old directory and then removes the tree.
 */
#include "rigs/temp_dir.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace rigs {

TempDir::TempDir(bool enter)
{
    std::string tmpl = "/tmp/vesk_test_XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = buf.data();
    if (enter) {
        m_previousCwd = std::filesystem::current_path().string();
        std::filesystem::current_path(m_path);
    }
}

TempDir::~TempDir()
{
    std::error_code ec;
    // An empty m_previousCwd means the directory was never entered.
    if (!m_previousCwd.empty()) {
        // The error_code overloads keep the destructor from throwing.
        std::filesystem::current_path(m_previousCwd, ec);
    }
    std::filesystem::remove_all(m_path, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const
{
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out << content;
}

std::string TempDir::read(const std::string& name) const
{
    std::ifstream in(file(name), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool TempDir::exists(const std::string& name) const
{
    return std::filesystem::exists(file(name));
}

} // namespace rigs
