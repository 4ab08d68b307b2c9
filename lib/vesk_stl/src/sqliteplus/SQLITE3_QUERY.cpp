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
    const Marks marks = scan_marks(query_template);
    if (marks.other) {
        throw std::invalid_argument("query_template uses a parameter form other than ?");
    }
    if (marks.plain > binding.size()) {
        throw std::out_of_range("query_template have more argument than binding provided");
    }
    return *this;
}

namespace {

// SQLite's identifier characters: '$' continues a name (it only starts a
// parameter), and every byte of a multi-byte character belongs to it.
bool isNameCharacter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c >= 0x80;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

SQLITE3_QUERY::Marks SQLITE3_QUERY::scan_marks(const std::string& sql)
{
    // Follows SQLite's tokenizer as far as needed to tell where a parameter
    // stands: quoted texts and names, comments, and the names and numbers
    // whose characters could otherwise be taken for one.
    Marks marks;
    const std::size_t nul = sql.find('\0');
    const std::size_t size = nul == std::string::npos ? sql.size() : nul;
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
            i = close == std::string::npos || close >= size ? size : close + 2;
        } else if (c == '?') {
            ++i;
            if (i < size && isDigit(sql[i])) {
                marks.other = true;
                while (i < size && isDigit(sql[i])) {
                    ++i;
                }
            } else {
                ++marks.plain;
            }
        } else if (c == ':' || c == '@' || c == '$' || c == '#') {
            // A parameter, or a character SQLite refuses anyway.
            marks.other = true;
            ++i;
        } else if (isNameCharacter(static_cast<unsigned char>(c))) {
            while (i < size && isNameCharacter(static_cast<unsigned char>(sql[i]))) {
                ++i;
            }
        } else {
            ++i;
        }
    }
    return marks;
}

std::size_t SQLITE3_QUERY::count_marks(const std::string& sql)
{
    return scan_marks(sql).plain;
}
