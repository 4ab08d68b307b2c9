#include "sqliteplus/SQLITE3_QUERY.h"

#include "stl/error.h"

#include <stdexcept>
#include <utility>

SQLITE3_QUERY::SQLITE3_QUERY(std::string query_template) : query_template(std::move(query_template)) {}

void SQLITE3_QUERY::add_binding(const char* str)
{
    STL_ASSERT(str != nullptr);
    binding.emplace_back(str);
}

void SQLITE3_QUERY::add_binding(const std::string& str)
{
    binding.push_back(str);
}

SQLITE3_QUERY& SQLITE3_QUERY::bind()
{
    if (count_marks(query_template) > binding.size()) {
        throw std::out_of_range("query_template have more argument than binding provided");
    }
    return *this;
}

std::size_t SQLITE3_QUERY::count_marks(const std::string& sql)
{
    // Follows SQLite's tokenizer only as far as needed to tell a mark from a
    // question mark that is part of a quoted text, a quoted name or a comment.
    std::size_t marks = 0;
    const std::size_t size = sql.size();
    std::size_t i = 0;
    const auto skipQuoted = [&](char close, bool doubledEscapes) {
        ++i;
        while (i < size) {
            if (sql[i] == close) {
                if (doubledEscapes && i + 1 < size && sql[i + 1] == close) {
                    i += 2;
                    continue;
                }
                ++i;
                return;
            }
            ++i;
        }
    };
    while (i < size) {
        const char c = sql[i];
        if (c == '\'' || c == '"' || c == '`') {
            skipQuoted(c, true);
        } else if (c == '[') {
            skipQuoted(']', false);
        } else if (c == '-' && i + 1 < size && sql[i + 1] == '-') {
            while (i < size && sql[i] != '\n') {
                ++i;
            }
        } else if (c == '/' && i + 1 < size && sql[i + 1] == '*') {
            const std::size_t close = sql.find("*/", i + 2);
            i = close == std::string::npos ? size : close + 2;
        } else {
            if (c == '?') {
                ++marks;
            }
            ++i;
        }
    }
    return marks;
}
