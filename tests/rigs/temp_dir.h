#ifndef VESK_TEST_RIGS_TEMP_DIR_H
#define VESK_TEST_RIGS_TEMP_DIR_H

#include <string>

namespace rigs {

// A fresh directory under /tmp, removed with everything in it on destruction.
// With enter=true the process works inside it until destruction (the product
// reads and writes its files relative to the working directory).
class TempDir {
public:
    explicit TempDir(bool enter = false);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

    void write(const std::string& name, const std::string& content) const;
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;

private:
    std::string m_path;
    std::string m_previousCwd;
};

} // namespace rigs

#endif
