/*
 * Lowers the process's soft file-size limit to one file's current size while the object lives,
 * then restores the saved limit and the SIGXFSZ handler.
 */
#include "rigs/files_cannot_grow.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

namespace rigs {

FilesCannotGrow::FilesCannotGrow(const std::string& file)
{
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &m_before), 0);
    m_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = m_before;
    // Only the soft limit drops; the hard limit keeps the value saved in m_before.
    limit.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(file));
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
}

FilesCannotGrow::~FilesCannotGrow()
{
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &m_before), 0);
    std::signal(SIGXFSZ, m_handler);
}

} // namespace rigs
