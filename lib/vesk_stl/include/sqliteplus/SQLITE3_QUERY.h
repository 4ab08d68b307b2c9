#ifndef SQLITEPLUS_SQLITE3_QUERY_H
#define SQLITEPLUS_SQLITE3_QUERY_H

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

// An SQL text whose `?` marks stand for values supplied apart from it.
//
// The values never become part of the SQL text: the connection hands them to
// SQLite's own parameter binding, so no value, whatever it holds, can change
// what a statement does. Each value is bound as text; the column's type
// affinity stores a number's text in an INTEGER or REAL column as a number
// and compares it with numbers as a number.
//
// Only plain `?` marks are supported; the marks take the values in the order
// they appear across every statement of the text. A text with a numbered
// (`?1`) or named (`:a`, `@a`, `$a`, `#a`) parameter is refused as a whole,
// since its values could not be checked before the first statement runs.
class SQLITE3_QUERY {
public:
    explicit SQLITE3_QUERY(std::string query_template);

    // A null pointer is a broken contract (assertion).
    void add_binding(const char* str);
    void add_binding(const std::string& str);

    template <class First, class Second, class... Rest>
    void add_binding(const First& first, const Second& second, const Rest&... rest)
    {
        add_binding(first);
        add_binding(second);
        (add_binding(rest), ...);
    }

    // Checks that the text uses plain marks only, or throws
    // std::invalid_argument with the text "query_template uses a parameter
    // form other than ?"; then that every mark has a value, or throws
    // std::out_of_range with the text "query_template have more argument
    // than binding provided". Values beyond the last mark are ignored.
    SQLITE3_QUERY& bind();

    const std::string& get_template() const { return query_template; }
    const std::vector<std::string>& get_binding() const { return binding; }

    // The parameters that SQLite sees, read with its own token rules: a `?`
    // or `:` inside a quoted text, a quoted name or a comment is none, and
    // the text ends at a NUL byte as it does for SQLite.
    struct Marks {
        std::size_t plain = 0; // `?` alone
        bool other = false;    // any numbered or named parameter
    };
    static Marks scan_marks(const std::string& sql);
    // scan_marks(sql).plain
    static std::size_t count_marks(const std::string& sql);

private:
    std::string query_template;
    std::vector<std::string> binding;
};

#endif
