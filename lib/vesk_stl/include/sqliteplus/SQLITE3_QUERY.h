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
// they appear across every statement of the text.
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

    // Checks that every mark has a value; throws std::out_of_range with the
    // text "query_template have more argument than binding provided" when it
    // has not. Values beyond the last mark are ignored.
    SQLITE3_QUERY& bind();

    const std::string& get_template() const { return query_template; }
    const std::vector<std::string>& get_binding() const { return binding; }

    // The marks that SQLite sees: a `?` inside a quoted text, a quoted name or
    // a comment is none.
    static std::size_t count_marks(const std::string& sql);

private:
    std::string query_template;
    std::vector<std::string> binding;
};

#endif
